"""Several handles and processes writing one file.

Every write is stamped once it holds the file's write lock, past every stamp the file
holds, so the log's seq_id order and recorded_at order agree whatever the clocks of the
writers say; every acknowledged write is then in every answer, with and without the
snapshot directory, and the snapshot chain verifies.

The multi-process set runs each row of SCENARIOS in a few processes through the harness of
multiproc.py (each with its own clock: processes whose clocks disagree are the case
stamps must survive); the parent then checks the file (check_store). A scenario is a
session function (module level, so a spawned process can import it) and a row.
"""

import datetime as dt
import logging
import shutil
import sqlite3
import threading
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

import korvane
from conftest import JAN, concept, edge, flush_log
from multiproc import (CADENCE, SPAWN, WarningsInto, assert_each_did_its_work, run_processes,
                       run_worker, utc_now)


RETIRED = "2024-06-01T00:00:00.000000Z"  # the end of a retired concept's validity


def titled(cid, title):
    return korvane.ConceptUpsert(cid, title, valid_from=JAN)


# ---- what every scenario must leave behind ----

def _log_inversions(db_path):
    """Neighbouring log rows whose recorded_at goes backwards in seq_id order."""
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as conn:
        return conn.execute(
            "SELECT COUNT(*) FROM (SELECT recorded_at, LAG(recorded_at) OVER (ORDER BY seq_id) "
            "AS before FROM transaction_log) WHERE recorded_at < before").fetchone()[0]


def _sample_instants(db_path, count=8):
    """A few recorded instants spread over the log, and None (the newest)."""
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as conn:
        stamps = [row[0] for row in conn.execute(
            "SELECT DISTINCT recorded_at FROM transaction_log ORDER BY recorded_at")]
    step = max(1, len(stamps) // count)
    return stamps[::step] + [None]


def _answer(state):
    return (sorted((cid, n.title) for cid, n in state.concepts.items()),
            sorted(state.edges, key=repr))


def _answers(db, instants):
    return {ts: _answer(db.reconstruct(ts)) for ts in instants}


def _answers_without_snapshots(db, instants):
    """The same answers with the snapshot directory moved aside (restored afterwards)."""
    snapshots = Path(db.snapshots_dir)
    aside = snapshots.with_name(snapshots.name + ".aside")
    if snapshots.exists():
        snapshots.rename(aside)
    try:
        return _answers(db, instants)
    finally:
        if aside.exists():
            shutil.rmtree(snapshots, ignore_errors=True)
            aside.rename(snapshots)


def check_store(db_path, concepts=(), edges=()):
    """The file after its writers closed: no seq/recorded inversion, every acknowledged
    concept id and edge (source, target) in reconstruct(None), the snapshot chain and its
    last link clean, and answers at instants across the log equal with and without the
    snapshot directory."""
    instants = _sample_instants(db_path)
    warned = []
    handler = WarningsInto(warned)
    logging.getLogger("korvane").addHandler(handler)
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        newest = db.reconstruct(None)
        assert sorted(set(concepts) - set(newest.concepts)) == []
        held = {(e[0], e[1]) for e in newest.edges}
        assert sorted(set(edges) - held) == []
        with_snapshots = _answers(db, instants)
        assert _answers_without_snapshots(db, instants) == with_snapshots
        assert not db.verify_snapshot_chain(None).diverged()
        last = db.verify_last_link()
        assert last is None or not last.diverged()
    flush_log()  # every warning logged so far has reached the handler
    logging.getLogger("korvane").removeHandler(handler)
    # Every handle's and process's snapshots are of this file's history.
    assert [w for w in warned if "another history" in w] == []
    assert _log_inversions(db_path) == 0


# ---- two handles in one process ----

def test_a_row_stamped_later_but_committed_first_survives_both_closes(db_path):
    # Clocks 10 s and 5 s ahead: the second handle's write commits after a row its clock
    # would stamp later. Its stamp must follow that row, and the snapshots of both closes
    # must hold both rows.
    now = utc_now()
    ahead = korvane._FakeClock(now + dt.timedelta(seconds=10))
    behind = korvane._FakeClock(now + dt.timedelta(seconds=5))
    a = korvane.Database._open_with_clock(db_path, ahead, snapshot_every_entries=None)
    b = korvane.Database._open_with_clock(db_path, behind, snapshot_every_entries=None)
    a.upsert_concept(concept("x"))
    b.upsert_concept(concept("y"))
    a.close()
    b.close()
    check_store(db_path, concepts=["x", "y"])


def test_a_concept_both_handles_write_only_moves_forward(db_path):
    now = utc_now()
    ahead = korvane._FakeClock(now + dt.timedelta(seconds=10))
    behind = korvane._FakeClock(now + dt.timedelta(seconds=5))
    with korvane.Database._open_with_clock(db_path, ahead, snapshot_every_entries=None) as a, \
            korvane.Database._open_with_clock(db_path, behind, snapshot_every_entries=None) as b:
        a.upsert_concept(titled("x", "from a"))
        b.upsert_concept(titled("x", "from b"))  # no RecordedAtRegressionError
        assert b.reconstruct(None).concepts["x"].title == "from b"
    check_store(db_path, concepts=["x"])


def test_a_snapshot_never_claims_an_instant_a_later_commit_can_take(db_path):
    # The handle whose clock runs ahead closes twice; its final snapshots must not claim
    # an instant the other handle's next write can still be stamped at or before, or the
    # newest link of the chain would hold less than its instant says.
    now = utc_now()
    b = korvane.Database._open_with_clock(
        db_path, korvane._FakeClock(now + dt.timedelta(seconds=5)), snapshot_every_entries=None)
    for cid in ("w", "x"):
        with korvane.Database._open_with_clock(
                db_path, korvane._FakeClock(now + dt.timedelta(seconds=10)),
                snapshot_every_entries=None) as a:
            a.upsert_concept(concept(cid))
    b.upsert_concept(concept("y"))
    last = b.verify_last_link()
    assert last is not None and not last.diverged()
    b.assert_edge(edge("x", "y"))
    b.close()
    check_store(db_path, concepts=["w", "x", "y"], edges=[("x", "y")])


def test_two_handles_four_threads_with_the_cadence_on(db_path, caplog):
    now = utc_now()
    handles = [korvane.Database._open_with_clock(
        db_path, korvane._FakeClock(now + dt.timedelta(seconds=s)), **CADENCE) for s in (10, 5)]
    acknowledged, failures = [], []
    written = [0] * 4
    stop = time.monotonic() + 1.5

    def write(slot):
        db, n = handles[slot % 2], 0
        while time.monotonic() < stop:
            n += 1
            cid = f"t{slot}-{n}"
            try:
                db.upsert_concept(concept(cid))
                db.upsert_concept(titled("shared", cid))
                acknowledged.append(cid)
                written[slot] += 1
            except korvane.KorvaneError as e:
                failures.append(repr(e))

    threads = [threading.Thread(target=write, args=(slot,)) for slot in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for db in handles:
        db.close()
    check_store(db_path, concepts=acknowledged + ["shared"])
    assert failures == []  # no busy error either: one handle's turn is far shorter than 5 s
    assert 0 not in written, f"threads that wrote nothing: {written}"
    # Neither cadence found a chain link diverging, nor any close a step failing.
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []


# ---- several processes ----

def _branch_steps(db_path, steps, done):
    """Runs each step the parent sends on a handle of its own, and answers when it
    committed: the parent's handle only learns of them from the file."""
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        for step, name in iter(lambda: steps.get(timeout=60), None):
            try:
                db.fork(name) if step == "fork" else db.archive_branch(name)
                done.put(step)
            except korvane.KorvaneError as e:
                done.put(repr(e))


def test_another_process_fork_and_branch_archive_are_seen_by_the_next_write(db_path):
    # The parent's handle has read the branches before each change of the other process:
    # a branch it forked is written to, one it archived is refused, the name forked again
    # is written to again.
    steps, done = SPAWN.Queue(), SPAWN.Queue()
    child = SPAWN.Process(target=_branch_steps, args=(db_path, steps, done))
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("m"))  # the handle has read the branches
        child.start()
        try:
            for step, cid in (("fork", "x1"), ("archive", None), ("fork", "x2")):
                steps.put((step, "x"))
                assert done.get(timeout=60) == step
                if cid:
                    db.upsert_concept(concept(cid, branch="x"))
                    db.assert_edge(edge(cid, "m", branch="x"))
                else:
                    with pytest.raises(korvane.UnknownBranchError):
                        db.upsert_concept(concept("x0", branch="x"))
                    with pytest.raises(korvane.UnknownBranchError):
                        db.assert_edge(edge("m", "m", branch="x"))
            assert db.diagnostic_query("SELECT id FROM concepts WHERE branch_id = 'x'") == [("x2",)]
        finally:
            steps.put(None)
            child.join(timeout=60)
    assert child.exitcode == 0
    check_store(db_path, concepts=["m"])

def _open_read_close(db_path):
    """Another process's connection that reads and closes: were it the file's last
    connection, its close would checkpoint the WAL and delete it."""
    conn = sqlite3.connect(db_path)
    conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
    conn.close()


def test_another_processs_close_leaves_the_wal_of_a_handle_whose_readers_came_and_went(db_path):
    # Each connection of the handle keeps its shared lock on the file while it lives;
    # readers opened on demand beside it (by reads overlapping on threads) must not drop
    # the locks of the process's other connections, or the other process's close takes
    # the file as its last one and deletes the WAL that this handle still writes.
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("before"))
        readers = [threading.Thread(target=lambda: [db.reconstruct(None) for _ in range(30)])
                   for _ in range(4)]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join()
        wal = Path(db_path + "-wal")
        assert wal.exists()
        child = SPAWN.Process(target=_open_read_close, args=(db_path,))
        child.start()
        child.join(timeout=60)
        assert child.exitcode == 0
        assert wal.exists()
        db.upsert_concept(concept("after"))
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        assert sorted(db.reconstruct(None).concepts) == ["after", "before"]


def writes(db, done):
    """Upserts of the worker's own concepts and of one concept every process shares, an
    edge from each of its concepts to the one before, a small chunked concept load now and
    then: 60 rounds."""
    for _ in range(60):
        done.count += 1
        n, cid = done.count, f"p{done.index}-{done.count}"
        db.upsert_concept(concept(cid))
        done.concepts.append(cid)
        db.upsert_concept(titled("shared", cid))
        if n > 1:
            db.assert_edge(edge(f"p{done.index}-{n - 1}", cid))
            done.edges.append((f"p{done.index}-{n - 1}", cid))
        if n % 20 == 0:
            batch = [f"{cid}-bulk{k}" for k in range(10)]
            db.write_concepts([concept(b) for b in batch])
            done.concepts.extend(batch)


def archives(db, done):
    """Rounds of: a concept of its own written, and the shared one; a branch of its own
    forked, written (a concept and an edge to the trunk's concept) and archived while the
    trunk moves on; every other round a retired concept and an archive at the open end,
    which moves it and what the rounds superseded: 6 rounds."""
    for _ in range(6):
        done.count += 1
        n = done.count
        cid, name = f"p{done.index}-{n}", f"b{done.index}-{n}"
        db.upsert_concept(concept(cid))
        done.concepts.append(cid)
        db.upsert_concept(titled("shared", cid))
        db.fork(name)
        db.upsert_concept(concept(f"{name}-x", branch=name))
        db.assert_edge(edge(f"{name}-x", cid, branch=name))
        db.upsert_concept(titled(cid, f"{cid} again"))
        db.archive_branch(name)
        if n % 2 == 0:
            db.upsert_concept(concept(f"{cid}-r", retired=True, valid_to=RETIRED))
            db.archive(None)


def archives_beside_writes(db, done):
    """The first process writes (writes), the others archive (archives)."""
    if done.index == 0:
        writes(db, done)
    else:
        archives(db, done)


@dataclass(frozen=True)
class Scenario:
    name: str
    session: object  # session(db, done: Acknowledged), a module-level function
    clock_offsets: tuple  # one per process: None for the system clock, else seconds off
    seconds: float = 2.0
    shared: tuple = ("shared",)  # concept ids the sessions write but do not acknowledge


SCENARIOS = [
    Scenario("upserts, edges and chunked loads", writes, (None, 2.0, -2.0)),
    Scenario("branch archives and archives now, with writes", archives, (None, 2.0, -2.0)),
    Scenario("archives beside a writer", archives_beside_writes, (-2.0, None, 2.0)),
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda s: s.name)
def test_processes_writing_one_file(db_path, scenario):
    korvane.Database.open(db_path, snapshot_every_entries=None).close()
    found = run_processes([(run_worker, (db_path, i, scenario.seconds, offset, scenario.session))
                           for i, offset in enumerate(scenario.clock_offsets)])
    reports = assert_each_did_its_work(found, len(scenario.clock_offsets))
    check_store(db_path,
                concepts=[c for r in reports for c in r.concepts] + list(scenario.shared),
                edges=[e for r in reports for e in r.edges])
