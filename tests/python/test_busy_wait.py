"""A write that finds the file's write lock held waits the busy timeout of wall time.

A loaded machine stretches every sleep; a wait that added up the sleeps it asked for
(a thousand of them for five seconds) lasted two or three times the timeout. So the wait
is measured here where sleeps stretch: busy loops on one core, the waiting processes on
that core at a lower priority, and beside korvane's write a plain sqlite3 connection with
the engine's own busy_timeout, waiting on the same lock at the same time.

The priority is low enough to stretch each 5 ms sleep by about as much again, and high
enough to leave the waiters a tenth of the core: starved further (nice 19 beside the
loops gets under one percent), a process takes hundreds of milliseconds to seconds just
to hand a refusal back, whatever its handler does, and no bound on the caller's wait
would hold.
"""

import json
import os
import select
import subprocess
import sys
import time

import korvane

TIMEOUT = 5.0  # the store's busy timeout, seconds
SPINNERS = 3    # busy loops on the waiters' core
NICENESS = 5    # the waiters' priority below theirs

HOLD = """
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1], isolation_level=None)
conn.execute("BEGIN IMMEDIATE")
print("held", flush=True)
sys.stdin.read()  # until the test lets go
"""

# argv: path, "korvane" or "sqlite", the core to wait on, the niceness. Pinned and niced
# before any thread starts, so the store's threads are too (new threads inherit both).
WAIT = """
import json, os, sqlite3, sys, time
os.sched_setaffinity(0, {int(sys.argv[3])})
os.nice(int(sys.argv[4]))
if sys.argv[2] == "korvane":
    import korvane
    db = korvane.Database.open(sys.argv[1], snapshot_every_entries=None)
    write, refused = lambda: db.kv_put("k", "v"), korvane.EngineError
else:
    conn = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=5.0)
    write, refused = lambda: conn.execute("BEGIN IMMEDIATE"), sqlite3.OperationalError
print("ready", flush=True)
sys.stdin.readline()
start = time.monotonic()
try:
    write()
    outcome = "written"
except refused as e:
    outcome = str(e)
print(json.dumps([time.monotonic() - start, outcome]), flush=True)
sys.stdin.read()
if sys.argv[2] == "korvane":
    db.close()
"""

# A spinner ends with its parent, or after a minute, so an interrupted run leaves none.
SPIN = """
import os, sys, time
os.sched_setaffinity(0, {int(sys.argv[1])})
parent, end, n = os.getppid(), time.monotonic() + 60, 0
while True:
    n += 1
    if n % 1000000 == 0 and (os.getppid() != parent or time.monotonic() > end):
        break
"""


def _start(script, *args):
    return subprocess.Popen([sys.executable, "-c", script, *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def _line(process, seconds=60):
    ready, _, _ = select.select([process.stdout], [], [], seconds)
    assert ready, "a helper process went silent"
    return process.stdout.readline().strip()


def test_a_write_waits_the_busy_timeout_of_wall_time_under_load(db_path):
    korvane.Database.open(db_path, snapshot_every_entries=None).close()
    core = max(os.sched_getaffinity(0))
    # The waiters open first: opening a store takes the write lock for a moment.
    waiters = {side: _start(WAIT, db_path, side, core, NICENESS) for side in ("korvane", "sqlite")}
    helpers, spinners = list(waiters.values()), []
    try:
        assert [_line(w) for w in waiters.values()] == ["ready", "ready"]
        holder = _start(HOLD, db_path)
        helpers.append(holder)
        assert _line(holder) == "held"
        spinners = [_start(SPIN, core) for _ in range(SPINNERS)]
        time.sleep(0.3)  # the spinners take the core
        for waiter in waiters.values():
            waiter.stdin.write("go\n")
            waiter.stdin.flush()
        waited = {side: json.loads(_line(w)) for side, w in waiters.items()}
    finally:
        for process in spinners:
            process.kill()
        for process in reversed(helpers):
            process.stdin.close()  # the holder lets go, then the waiters close
        for process in [*spinners, *helpers]:
            process.wait(timeout=60)
    assert [process.returncode for process in helpers] == [0] * len(helpers)
    (ours, refusal), (engine, engine_refusal) = waited["korvane"], waited["sqlite"]
    assert "database is locked" in refusal and "whole busy timeout" in refusal, refusal
    assert "database is locked" in engine_refusal, engine_refusal
    # Never shorter than the timeout; longer only by the turns a loaded core takes to
    # run the last ask and hand the refusal back, and no longer than the engine's own.
    assert TIMEOUT <= ours < TIMEOUT + 0.5, waited
    assert ours < engine + 0.2, waited
