"""Many Python threads on one handle, the interpreter lock released while the store
works, and a fork child that must fail at once instead of hanging on the parent's
threads."""

import gc
import os
import subprocess
import sys
import threading
import time
import warnings

import pytest

import _korvane
import korvane
from conftest import concept, edge, run_threads
from multiproc import SPAWN, run_processes

FORK_MESSAGE = (
    "this process is a fork() child, and the Korvane runtime did not survive the fork \u2014 "
    "its worker threads exist only in the parent, so this call would hang rather than fail. "
    "Use the 'spawn' start method (multiprocessing.set_start_method('spawn'), already the "
    "default on Windows and macOS), or open the database after forking rather than before.")


def test_fork_message_is_the_fixed_text():
    assert len(FORK_MESSAGE.encode()) == 342


def test_ten_threads_write_and_read_through_one_handle(db):
    per_thread = 30

    def body(n):
        ids = [f"t{n}-{i}" for i in range(per_thread)]
        for i, cid in enumerate(ids):
            db.upsert_concept(concept(cid))
            if i:
                db.assert_edge(edge(ids[i - 1], cid))
            if i % 10 == 0:
                db.reconstruct(None)
                db.metrics()

    run_threads(10, body)
    state = db.reconstruct(None)
    assert len(state.concepts) == 10 * per_thread
    assert len(state.edges) == 10 * (per_thread - 1)
    assert db.in_flight == 0
    upserts = {r.kind: r.turns for r in db.metrics().kinds}["upsert_concept"]
    assert upserts == 10 * per_thread


def test_in_flight_counts_calls_and_returns_to_zero_after_failures(db):
    db.upsert_concept(concept("a"))
    seen = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            seen.append(db.in_flight)

    sampler = threading.Thread(target=sample)
    sampler.start()

    def body(n):
        for _ in range(20):
            db.reconstruct(None)
            with pytest.raises(korvane.NotFoundError):
                db.assert_edge(edge("a", f"missing{n}"))

    run_threads(4, body)
    stop.set()
    sampler.join()
    assert max(seen) >= 1
    assert db.in_flight == 0


def test_block_for_testing_releases_the_interpreter_lock():
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.01)
    before = len(ticks)
    assert _korvane._block_for_testing(0.2) is None
    stop.set()
    spinner.join()
    assert len(ticks) - before > 20


@pytest.mark.parametrize("seconds,error", [(-1, ValueError), (float("nan"), ValueError),
                                           ("1", TypeError)])
def test_block_for_testing_refusals(seconds, error):
    with pytest.raises(error, match="seconds"):
        _korvane._block_for_testing(seconds)


def test_calls_run_while_another_thread_holds_a_long_write(db):
    for i in range(100):
        db.upsert_concept(concept(f"c{i}"))
    batch = [edge(f"c{i}", f"c{j}") for i in range(100) for j in range(100) if i != j][:5000]
    thread = threading.Thread(target=db.write_bulk_atomic, args=(batch,))
    thread.start()
    reads = 0
    while thread.is_alive():
        db.reconstruct(None)  # reads never wait for the writer
        db.metrics()
        reads += 1
    thread.join()
    assert reads > 1


# ---- fork ----

def in_fork_child(check, seconds=60):
    """Runs `check` in a fork child; fails if it raises, crashes or does not finish."""
    pid = os.fork()
    if pid == 0:  # the child: report through the exit status only
        code = 1
        try:
            check()
            code = 0
        except BaseException:  # noqa: BLE001
            import traceback
            traceback.print_exc()
        finally:
            os._exit(code)
    deadline = time.monotonic() + seconds
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the fork child hung")
        time.sleep(0.01)
    assert os.waitstatus_to_exitcode(status) == 0


def fork_refusal(call):
    try:
        call()
    except korvane.KorvaneError as e:
        assert type(e) is korvane.KorvaneError, type(e)
        assert str(e) == FORK_MESSAGE
        assert not hasattr(e, "written")
        return
    raise AssertionError("no fork error")


def test_a_fork_child_gets_the_fork_error_and_never_hangs(db, db_path, tmp_path):
    db.upsert_concept(concept("a"))
    closed = korvane.Database.open(str(tmp_path / "closed.db"))
    closed.close()
    # A call in flight in the parent holds a handle's lock when the fork happens.
    busy = korvane.Database.open(str(tmp_path / "busy.db"), snapshot_every_entries=None)
    spare = [korvane.Database.open(str(tmp_path / "spare.db"))]
    for i in range(150):
        busy.upsert_concept(concept(f"c{i}"))
    batch = [edge(f"c{i}", f"c{j}") for i in range(150) for j in range(150) if i != j][:20000]
    writer = threading.Thread(target=busy.write_bulk_atomic, args=(batch,))
    writer.start()
    while busy.in_flight == 0:
        time.sleep(0.0005)

    def child():
        calls = [
            lambda: db.upsert_concept(concept("b")),
            lambda: db.reconstruct(None),
            db.metrics,
            db.verify_last_link,
            lambda: db.schema_version,
            lambda: busy.metrics(),
            lambda: closed.metrics(),  # the fork check comes before the closed check
            lambda: closed.close(),
            db.close,
            lambda: db.close(timeout=0),
            lambda: busy.close(timeout=0),
            lambda: korvane.Database.open(db_path),
            lambda: korvane.Database.open(str(tmp_path / "new.db")),
            lambda: korvane.Database._open_with_clock(db_path, korvane._FakeClock(None)),
            lambda: _korvane._block_for_testing(0),
        ]
        for call in calls:
            fork_refusal(call)
        # The unchecked members still answer.
        assert (db.is_closed, db.is_closing, db.in_flight) == (False, False, 0)
        assert busy.in_flight == 1  # the parent's call, as the fork copied it
        assert str(db.path) == db_path and repr(db).startswith("<korvane.Database")
        # Argument errors still come first.
        try:
            db.reconstruct(5)
        except TypeError:
            pass
        else:
            raise AssertionError("no argument error")
        # A handle collected in the child is leaked: its threads live in the parent, so
        # it is neither released nor warned about.
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            spare.clear()
            gc.collect()
        assert warned == []
        assert not os.path.exists(str(tmp_path / "new.db"))

    in_fork_child(child)
    writer.join()
    busy.close()
    spare[0].close()
    # The parent's handles are untouched by the child.
    db.upsert_concept(concept("c"))
    assert sorted(db.reconstruct(None).concepts) == ["a", "c"]


def test_a_fork_child_never_waits_for_the_log_lock_a_parent_thread_held(db, tmp_path):
    # A core thread queueing a log event holds the log bridge's lock for a moment (a
    # large write_bulk_atomic logs its warning as it starts); the hook holds it across
    # the fork. The child's copy of a taken lock is never given back.
    spare = [korvane.Database.open(str(tmp_path / "spare.db"), snapshot_every_entries=None)]
    _korvane._hold_log_lock_for_testing(0.2)

    def child():
        fork_refusal(db.metrics)  # every refused call flushes the log on its way out
        fork_refusal(db.close)
        fork_refusal(lambda: korvane.Database.open(str(tmp_path / "new.db")))
        spare.clear()
        gc.collect()
        _korvane._log_for_testing(3, "korvane::test::child", "logged in the child")

    in_fork_child(child, seconds=10)
    spare[0].close()
    db.metrics()


def test_mark_forked_is_registered_to_run_after_fork(db):
    def child():
        assert korvane.Database.open  # still reachable
        fork_refusal(db.metrics)

    in_fork_child(child)
    db.metrics()  # the parent is not marked


PRE_FORK_SCRIPT = """
import os, sqlite3, sys, threading, time, traceback, _korvane, korvane
base = sys.argv[1]

def in_child(body):
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            body()
            code = 0
        except BaseException:
            traceback.print_exc()
        finally:
            os._exit(code)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"

def opens_writes_and_closes(name):
    def body():
        with korvane.Database.open(os.path.join(base, name), snapshot_every_entries=None) as db:
            db.kv_put("k", name)
    return body

def is_refused_at_once():
    started = time.monotonic()
    try:
        korvane.Database.open(os.path.join(base, "refused.db"))
    except korvane.KorvaneError as e:
        assert str(e).startswith("this process is a fork() child"), e
    else:
        raise AssertionError("the child opened a store")
    assert time.monotonic() - started < 1.0
    assert not os.path.exists(os.path.join(base, "refused.db"))

codes = [in_child(opens_writes_and_closes("imported.db"))]
_korvane._hold_log_lock_for_testing(0.2)  # as a thread logging at the fork would
codes.append(in_child(opens_writes_and_closes("held.db")))
db = korvane.Database.open(os.path.join(base, "parent.db"), snapshot_every_entries=None)
codes.append(in_child(is_refused_at_once))
db.close()
codes.append(in_child(opens_writes_and_closes("closed.db")))

# A thread opening a store holds the engine's locks before any thread of the store
# starts: it waits here, at its first read, for the lock of a connection that keeps the
# file to itself, in the busy handler's sleep (the one clock_nanosleep, call 230, the
# thread can make).
holder = sqlite3.connect(os.path.join(base, "closed.db"), isolation_level=None)
holder.execute("PRAGMA locking_mode=EXCLUSIVE")
holder.execute("BEGIN EXCLUSIVE")
opener_id = []
def opens():
    opener_id.append(threading.get_native_id())
    korvane.Database.open(os.path.join(base, "closed.db"), snapshot_every_entries=None).close()
opener = threading.Thread(target=opens)
opener.start()
while not opener_id or not open(f"/proc/self/task/{opener_id[0]}/syscall").read().startswith("230 "):
    time.sleep(0.001)
codes.append(in_child(is_refused_at_once))
holder.close()  # lets the opener through
opener.join()
print(codes)
"""


def test_a_fork_child_uses_the_store_unless_its_parent_had_one_running(tmp_path):
    # A pre-fork server imports the application, and so korvane, in its master and forks
    # its workers, which open their own handles, as the fork message advises. A child of
    # a parent whose handle is open (its threads running), or being opened, is refused at
    # once; once the parent closed it, none of its threads is left, and a child opens its
    # own again, even when a thread of the parent held the log's lock at the fork.
    done = subprocess.run([sys.executable, "-c", PRE_FORK_SCRIPT, str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout) == (0, "[0, 0, 0, 0, 0]\n"), done.stderr
    for name in ("imported.db", "held.db", "closed.db"):
        with korvane.Database.open(str(tmp_path / name), snapshot_every_entries=None) as db:
            assert db.kv_get("k") == name


EXIT_SCRIPT = """
import atexit, sys
holder = []
if sys.argv[2] == "close":
    atexit.register(lambda: holder[0].close())  # runs after korvane's own exit hooks
import threading, time, korvane
db = korvane.Database.open(sys.argv[1], snapshot_every_entries=None)
holder.append(db)
db.upsert_concept(korvane.ConceptUpsert("a", "A", valid_from="2024-01-01T00:00:00Z"))
missing = korvane.EdgeAssertion("a", "zz", "rel", valid_from="2024-01-01T00:00:00Z")
def failing_writes():
    while True:
        try:
            db.assert_edge(missing)
        except korvane.NotFoundError:
            pass
def reads():
    while True:
        db.reconstruct(None)
        db.metrics()
        korvane._block_for_testing(0)
for _ in range(3):
    threading.Thread(target=failing_writes, daemon=True).start()
    threading.Thread(target=reads, daemon=True).start()
time.sleep(0.05)
print("exiting")
"""


@pytest.mark.parametrize("at_exit", ["nothing", "close"])
def test_interpreter_exit_with_daemon_threads_inside_calls(tmp_path, at_exit):
    # Daemon threads keep entering and leaving the store while the interpreter exits.
    # CPython ends a thread that takes the interpreter lock during finalisation by
    # unwinding it; a thread of ours must never be unwound that way (it crashed here in
    # about one exit out of three before the exit gate). A handle closed by a late exit
    # hook must still close (and write its final snapshot), not wait for the parked
    # threads. Several runs each, as it is a race.
    for run in range(6):
        path = tmp_path / f"{run}.db"
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, str(path), at_exit],
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout) == (0, "exiting\n"), done.stderr
        assert (tmp_path / f"{run}_snapshots").is_dir() == (at_exit == "close")


FORK_EXIT_SCRIPT = """
import os, sys, threading, time, korvane
db = korvane.Database.open(sys.argv[1], snapshot_every_entries=None)
stop = threading.Event()
def reads():
    while not stop.is_set():
        db.metrics()
threads = [threading.Thread(target=reads) for _ in range(4)]
for thread in threads:
    thread.start()
time.sleep(0.02)
pid = os.fork()
if pid == 0:
    stop.set()
    sys.exit(0)  # a normal interpreter exit: the exit hooks run in the child
deadline = time.monotonic() + 20
while not os.waitpid(pid, os.WNOHANG)[0]:
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        sys.exit("the fork child hung at exit")
    time.sleep(0.01)
stop.set()
for thread in threads:
    thread.join()
db.close()
print("ok")
"""


def test_fork_child_exits_normally_while_parent_threads_return_from_calls(tmp_path):
    # At the fork, threads returning from calls wait for the interpreter lock the forking
    # thread holds; the child, where they do not exist, must not wait for them at exit.
    for run in range(4):
        done = subprocess.run([sys.executable, "-c", FORK_EXIT_SCRIPT, str(tmp_path / f"{run}.db")],
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout) == (0, "ok\n"), done.stderr


# ---- several processes on one file ----

def _close_together(path, index, rounds, barrier, failures):
    """One process of the test below: each round opens the store, writes one concept,
    waits for the others and closes, every close writing its final snapshot."""
    for round_ in range(rounds):
        try:
            db = korvane.Database.open(path, snapshot_every_entries=None)
            db.upsert_concept(concept(f"p{index}r{round_}"))
        except BaseException as e:  # noqa: BLE001  (reported to the parent)
            failures.put(f"open/write {index}/{round_}: {e!r}")
            db = None
        barrier.wait(timeout=60)
        try:
            if db is not None:
                db.close()
        except BaseException as e:  # noqa: BLE001
            failures.put(f"close {index}/{round_}: {e!r}")


def test_processes_closing_one_store_at_once(db_path):
    processes, rounds = 8, 20
    korvane.Database.open(db_path, snapshot_every_entries=None).close()
    barrier = SPAWN.Barrier(processes)
    found = run_processes([(_close_together, (db_path, i, rounds, barrier))
                           for i in range(processes)])
    assert found == []
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        assert len(db.reconstruct(None).concepts) == processes * rounds
        assert not db.verify_snapshot_chain(None).diverged()
        last = db.verify_last_link()
        assert last is None or not last.diverged()
        leftovers = [p.name for p in db.snapshots_dir.iterdir() if p.suffix == ".tmp"]
    assert leftovers == []


def _value(key, generation):
    return f"{generation}:{key}:" + "v" * 3000


def _rewrite_and_shrink(path, report):
    """Another client of the file: rewrites some values, deletes most rows, compacts the
    file and lands it in the file, which leaves it shorter than the readers saw it."""
    import sqlite3
    try:
        conn = sqlite3.connect(path, timeout=5)
        before = os.path.getsize(path)
        with conn:
            for i in range(0, 100):
                conn.execute("UPDATE kv_store SET value = ? WHERE key = ?",
                             (_value(f"k{i:04}", 1), f"k{i:04}"))
            conn.execute("DELETE FROM kv_store WHERE key >= 'k0100'")
        conn.execute("VACUUM")
        busy, _, _ = conn.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
        conn.close()
        report.put(("sizes", before, os.path.getsize(path), busy))
    except BaseException as e:  # noqa: BLE001  (reported to the parent)
        report.put(f"rewrite: {e!r}")


def _grow(path, report):
    """Another handle: new rows well past the file's old end, landed in the file."""
    try:
        with korvane.Database.open(path, snapshot_every_entries=None) as db:
            for i in range(2000, 5000):
                db.kv_put(f"k{i:04}", _value(f"k{i:04}", 2))
            assert not db.checkpoint().busy
    except BaseException as e:  # noqa: BLE001
        report.put(f"grow: {e!r}")


def test_reads_follow_other_processes_that_rewrite_shrink_and_grow_the_file(db, db_path):
    """The handle's readers map the file once for the process and keep the map across
    writes: what other processes write through it, cut off its end, or add past it is
    what the next reads answer, and no read touches a page past the file's end."""
    keys = [f"k{i:04}" for i in range(2000)]
    for key in keys:
        db.kv_put(key, _value(key, 0))
    assert all(db.kv_get(key) == _value(key, 0) for key in keys)

    found = run_processes([(_rewrite_and_shrink, (db_path,))])
    sizes = [f for f in found if isinstance(f, tuple)]
    assert [f for f in found if not isinstance(f, tuple)] == []
    (_, before, after, busy), = sizes
    assert busy == 0 and after < before / 4
    assert [db.kv_get(key) for key in keys] == \
        [_value(key, 1) for key in keys[:100]] + [None] * 1900

    assert run_processes([(_grow, (db_path,))]) == []
    assert os.path.getsize(db_path) > before
    assert [db.kv_get(f"k{i:04}") for i in range(2000, 5000)] == \
        [_value(f"k{i:04}", 2) for i in range(2000, 5000)]
    assert db.kv_get("k0001") == _value("k0001", 1)
