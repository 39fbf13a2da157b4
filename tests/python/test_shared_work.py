"""Several processes on one file doing work that changes the schema or uses a table of its
own: archive sessions beside writes, deferred imports and chunked rebuilds beside each
other and beside plain link writes, and the repair at open, which must leave the work
of a live process alone and mend that of a dead one."""

import multiprocessing
import time

import korvane
from conftest import JAN, concept

SPAWN = multiprocessing.get_context("spawn")


def run_processes(jobs, timeout=120):
    """Runs each (target, args) of `jobs` in a spawned process as target(*args, failures)
    and returns what the processes put on `failures`, after checking that each exited
    cleanly."""
    failures = SPAWN.Queue()
    children = [SPAWN.Process(target=target, args=(*args, failures)) for target, args in jobs]
    for child in children:
        child.start()
    deadline = time.monotonic() + timeout
    for child in children:
        child.join(timeout=max(0.0, deadline - time.monotonic()))
    found = []
    while not failures.empty():
        found.append(failures.get())
    for child in children:
        if child.is_alive():
            child.kill()
            found.append(f"process {child.pid} did not end")
        elif child.exitcode != 0:
            found.append(f"process {child.pid} exited with {child.exitcode}")
    return found


def busy(error):
    """A busy timeout: the one failure another process's work may cause a write."""
    return isinstance(error, korvane.EngineError) and "database is locked" in str(error)


# ---- schema changes of other processes beside writes ----

def _change_schema(path, index, seconds, failures):
    """Archive sessions (each lays and drops its marker table) or chunked rebuilds
    (each lays its shadow table and swaps it in) back to back, until time is up."""
    db = korvane.Database.open(path, snapshot_every_entries=None)
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            try:
                if index % 2:
                    db.rebuild_current_chunked()
                else:
                    db.archive(None)
            except Exception as e:  # noqa: BLE001  (reported to the parent)
                if not busy(e):
                    failures.put(f"schema work in process {index}: {e!r}")
    finally:
        db.close()


def _write_and_search(path, index, seconds, failures):
    """Upserts concepts and searches their text (both reach the full-text table), and
    archives now and then, until time is up; reports the ids it wrote."""
    db = korvane.Database.open(path, snapshot_every_entries=None)
    written = set()
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            for step in ["write"] * 4 + ["search"]:
                try:
                    if step == "write":
                        cid = f"p{index}-{len(written) % 25}"
                        db.upsert_concept(concept(cid, content=f"words {len(written)}"))
                        written.add(cid)
                    else:
                        db.keyword_search("words", top_k=3)
                except Exception as e:  # noqa: BLE001  (reported to the parent)
                    if not busy(e):
                        failures.put(f"{step} in process {index}: {e!r}")
        failures.put(("written", index, len(written)))
    finally:
        db.close()


def test_writes_and_searches_never_fail_while_other_processes_change_the_schema(db_path):
    korvane.Database.open(db_path, snapshot_every_entries=None).close()
    seconds = 3.0
    found = run_processes([(_change_schema, (db_path, i, seconds)) for i in range(2)]
                          + [(_write_and_search, (db_path, i, seconds)) for i in range(3)])
    errors = [f for f in found if not isinstance(f, tuple)]
    assert errors == []
    written = sum(n for _, _, n in found)
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        assert db.diagnostic_query("SELECT COUNT(*) FROM concepts") == [(written,)]
