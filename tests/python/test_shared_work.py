"""Several processes on one file doing work that changes the schema or uses a table of its
own: archive sessions beside writes, deferred imports and chunked rebuilds beside each
other and beside plain link writes, one-row writes that never fail while another process
rebuilds, a campaign of every kind of shared work in eight processes with the cadence on
(shared_work_campaign: the rules beside an import's window, nothing hidden once an import
returns, no busy timeout), and the repair, at open or by a writer, which must leave the
work of a live process alone and mend that of a dead one, even while a child it forked
lives. Busy errors follow the one policy of multiproc.py: none is tolerated, so a call
that still finds the file locked after the busy timeout is reported like any other
failure, never retried, and fails the test; and every process must show the work it
did."""

import collections
import datetime as dt
import logging
import multiprocessing
import os
import signal
import sqlite3
import time

import pytest

import korvane
import _korvane
from conftest import JAN, concept, logged_record
from multiproc import SPAWN, run_processes
import shared_work_campaign as campaign
from shared_work_campaign import SEEDED, seed, typed_edges


# ---- schema changes of other processes beside writes ----

def _change_schema(path, index, seconds, failures):
    """Archive sessions (each lays and drops its marker table) or chunked rebuilds
    (each re-derives links_current a range at a time) back to back, until time is up;
    reports how many it completed."""
    db = korvane.Database.open(path, snapshot_every_entries=None)
    done = 0
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            try:
                if index % 2:
                    db.rebuild_current_chunked()
                else:
                    db.archive(None)
                done += 1
            except Exception as e:  # noqa: BLE001  (reported to the parent)
                failures.put(f"schema work in process {index}: {e!r}")
        failures.put(("schema work", index, done))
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
    done = {(kind, index): n for kind, index, n in found}
    assert sorted(done) == [("schema work", 0), ("schema work", 1)] + [
        ("written", i) for i in range(3)]
    assert all(n > 0 for n in done.values()), done  # every process did its work
    written = sum(n for (kind, _), n in done.items() if kind == "written")
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        assert db.diagnostic_query("SELECT COUNT(*) FROM concepts") == [(written,)]


# ---- an archive session in steps beside another process's writes ----

CLOSED_LINKS = 6000  # each asserted open, then closed: 12,000 link rows leave


def _archive_many(path, built, writing, done, report):
    """Builds the store, then, once the other process writes, archives everything."""
    sources = CLOSED_LINKS // 50
    try:
        with korvane.Database.open(path, snapshot_every_entries=None) as db:
            db.write_concepts([concept(f"s{i}") for i in range(sources)]
                              + [concept(f"t{j}") for j in range(50)])
            for end in (None, "2024-06-01T00:00:00Z"):
                db.bulk_import([korvane.EdgeAssertion(f"s{i}", f"t{j}", "rel", valid_from=JAN,
                                                      valid_to=end)
                                for i in range(sources) for j in range(50)])
            built.set()
            if not writing.wait(timeout=60):
                raise RuntimeError("the writer never wrote")
            report.put(("archived", db.archive(None).links_archived))
    except BaseException as e:  # noqa: BLE001  (reported to the parent)
        report.put(f"archive: {e!r}")
    finally:
        done.set()


def _write_beside(path, built, writing, done, report):
    """One-row upserts until the archive is done; after each, what the two files hold:
    the store's link rows and the archive file's. Reports every failure."""
    if not built.wait(timeout=60):
        report.put("writer: the store was never built")
        return
    seen, failures = [], []
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        archive = str(db.archive_path)
        i = 0
        while not done.is_set():
            try:
                db.upsert_concept(concept(f"w{i}"))
            except korvane.KorvaneError as e:
                failures.append(repr(e))
            else:
                hot = db.diagnostic_query("SELECT COUNT(*) FROM links")[0][0]
                cold = raw_count(archive, "SELECT COUNT(*) FROM links") if os.path.exists(
                    archive) and os.path.getsize(archive) else 0
                seen.append((hot, cold))
            writing.set()
            i += 1
    report.put(("writer", seen, failures))


def test_another_process_writes_between_the_steps_of_an_archive_session(db_path):
    built, writing, done = SPAWN.Event(), SPAWN.Event(), SPAWN.Event()
    found = run_processes([(_archive_many, (db_path, built, writing, done)),
                           (_write_beside, (db_path, built, writing, done))])
    assert [f for f in found if not isinstance(f, tuple)] == []
    results = {f[0]: f[1:] for f in found}
    assert results["archived"] == (2 * CLOSED_LINKS,)
    seen, failures = results["writer"]
    assert failures == []  # no write waited out the session
    # A write that committed while some link rows were in the archive file and some
    # still in the store ran between two of the session's steps.
    between = [(hot, cold) for hot, cold in seen if hot > 0 and cold > 0]
    assert between, seen[-5:]
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        assert db.audit_current() == 0
        assert db.diagnostic_query("SELECT COUNT(*) FROM links") == [(0,)]
        assert raw_count(str(db.archive_path), "SELECT COUNT(*) FROM links") == 2 * CLOSED_LINKS
        assert db.diagnostic_query("SELECT COUNT(*) FROM concepts WHERE id LIKE 'w%'") == [
            (len(seen),)]


# ---- a new archive file begun beside another process's link writes ----

WRITER_LINKS = 2000


def _begin_another_file(path, writing, done, report):
    """Once the other process writes, archives into a new file (the first one is gone)."""
    try:
        if not writing.wait(timeout=60):
            raise RuntimeError("the writer never wrote")
        with korvane.Database.open(path, snapshot_every_entries=None) as db:
            report.put(("archived", db.archive(None).links_archived))
    except BaseException as e:  # noqa: BLE001  (reported to the parent)
        report.put(f"archive: {e!r}")
    finally:
        done.set()


def _assert_links_beside(path, writing, done, report):
    """New open links, one a call, until the archive is done; reports every failure."""
    failures, written = [], 0
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        while (not done.is_set() or written == 0) and written < WRITER_LINKS and not failures:
            try:
                db.assert_edge(korvane.EdgeAssertion("h", f"w{written}", "rel", valid_from=JAN))
                written += 1
            except korvane.KorvaneError as e:
                failures.append(repr(e))
            writing.set()
    report.put(("writer", written, failures))


def test_a_file_begun_beside_another_processs_writes_says_the_lost_one_took_links(db_path):
    # The link the first file took whole left links_current and kept its log row, and
    # nothing else says so once that file is gone: the one pass that tells, at the next
    # file's beginning, reads one snapshot, so links the other process writes meanwhile
    # (a log row and a current row in each commit) cannot hide it.
    closed = korvane.EdgeAssertion("h", "gone", "rel", valid_from=JAN,
                                   valid_to="2024-02-01T00:00:00Z")
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.write_concepts([concept("h"), concept("gone")]
                          + [concept(f"n{i}") for i in range(500)]
                          + [concept(f"w{i}") for i in range(WRITER_LINKS)])
        db.bulk_import([korvane.EdgeAssertion("h", f"n{i}", "rel", valid_from=JAN)
                        for i in range(500)])
        db.assert_edge(closed)
        assert db.archive(None).links_archived == 1
        assert db.diagnostic_query("SELECT rows_removed FROM log_integrity") == [(0,)]
        os.remove(db.archive_path)
    writing, done = SPAWN.Event(), SPAWN.Event()
    found = run_processes([(_begin_another_file, (db_path, writing, done)),
                           (_assert_links_beside, (db_path, writing, done))])
    assert [f for f in found if not isinstance(f, tuple)] == []
    results = {f[0]: f[1:] for f in found}
    written, failures = results["writer"]
    assert written > 0 and failures == []
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        assert raw_count(str(db.archive_path), "PRAGMA user_version") & 2  # links lost whole
        now = db.diagnostic_query("SELECT MAX(recorded_at) FROM transaction_log")[0][0]
        mid = dt.datetime(2024, 1, 15, tzinfo=dt.timezone.utc)
        whole = db.edges(korvane.ReadPlan(valid=mid, recorded=now))
        assert ("h", "gone") in [e[:2] for e in whole]
        folded = [e[:2] for e in db.reconstruct(now).edges
                  if e[3] <= mid and (e[4] is None or mid < e[4])]
        assert sorted(e[:2] for e in whole) == sorted(folded)


# ---- deferred imports, chunked rebuilds and link writes of several processes ----

def _shared_work(path, role, index, start, failures):
    """One process of the test below; reports what was acknowledged, per edge type."""
    db = korvane.Database.open(path, snapshot_every_entries=None)
    acknowledged = {}
    try:
        start.wait(timeout=60)  # every process open before any works
        for round_ in range(3):
            try:
                if role == "import":
                    edge_type = f"imp{index}-{round_}"
                    acknowledged[edge_type] = db.bulk_import_deferred(
                        typed_edges(edge_type, 250, shift=round_ + 1))
                elif role == "rebuild":
                    db.rebuild_current_chunked()
                else:
                    edge_type = f"one{index}-{round_}"
                    for edge in typed_edges(edge_type, 40):
                        db.assert_edge(edge)
                        acknowledged[edge_type] = acknowledged.get(edge_type, 0) + 1
            except Exception as e:  # noqa: BLE001  (reported to the parent)
                failures.put(f"{role} in process {index}: {e!r}")
        failures.put(("acknowledged", acknowledged))
    finally:
        db.close()


def current_by_type(db):
    return dict(db.diagnostic_query(
        "SELECT edge_type, COUNT(*) FROM links_current GROUP BY edge_type"))


def leftovers(db):
    return db.diagnostic_query(
        "SELECT name FROM sqlite_master WHERE name = 'korvane_deferred_import' "
        "OR name LIKE 'links_current_shadow%'")


def test_deferred_imports_rebuilds_and_link_writes_of_several_processes_at_once(db_path):
    seed(db_path)
    roles = ["import", "import", "import", "rebuild", "links"]
    start = SPAWN.Barrier(len(roles))
    found = run_processes([(_shared_work, (db_path, role, i, start)) for i, role in enumerate(roles)])
    assert [f for f in found if not isinstance(f, tuple)] == []
    acknowledged = {}
    for _, counts in found:
        acknowledged.update(counts)
    assert len(acknowledged) == 3 * 3 + 3  # every import and every edge type acknowledged
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        assert db.audit_current() == 0
        assert current_by_type(db) == acknowledged
        assert leftovers(db) == []


# ---- one-row writes beside another process's chunked rebuilds ----

def _rebuild_until(path, start, finished, seconds, report):
    """Chunked rebuilds back to back until `seconds` have passed and two completed (a
    loaded machine may fit only one in the time), none retried, each of a table a third
    of whose rows another connection deleted first, so most of its steps take the write
    lock; reports how many completed and sets `finished`."""
    db = korvane.Database.open(path, snapshot_every_entries=None)
    # The caller's own connection waits the store's busy timeout too (multiproc.py).
    outside = sqlite3.connect(path, isolation_level=None, timeout=5)
    done = 0
    try:
        start.wait(timeout=60)
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline or (done < 2 and time.monotonic() < deadline + 60):
            try:
                outside.execute("DELETE FROM links_current WHERE rowid % 3 = 0")
                assert db.rebuild_current_chunked().rows_rebuilt > 0
                done += 1
            except Exception as e:  # noqa: BLE001  (reported to the parent)
                report.put(f"rebuild: {e!r}")
        report.put(("rebuilds", done))
    finally:
        finished.set()
        outside.close()
        db.close()


def _write_one_rows_until(path, start, finished, report):
    """One-row writes until the rebuilds are `finished`: a concept upsert, then an edge
    from it, none retried; reports the ids it wrote."""
    db = korvane.Database.open(path, snapshot_every_entries=None)
    written = []
    try:
        start.wait(timeout=60)
        while not finished.is_set():
            cid = f"w{len(written)}"
            try:
                db.upsert_concept(concept(cid))
                db.assert_edge(korvane.EdgeAssertion(cid, f"s{len(written) % SEEDED}", "w",
                                                     valid_from=JAN))
                written.append(cid)
            except Exception as e:  # noqa: BLE001  (reported to the parent)
                report.put(f"write {cid}: {e!r}")
        report.put(("written", written))
    finally:
        db.close()


def test_one_row_writes_never_fail_while_another_process_rebuilds(db_path):
    """Each turn of a chunked rebuild holds the write lock for one range at most, and the
    rebuild rests after each that did, so another process's one-row writes, made without
    retries, all go through while rebuilds run back to back, and each is current when
    the rebuilds are done."""
    seed(db_path)
    base = {f"base{k}": 400 for k in range(8)}  # 3,200 links: a rebuild takes 14 turns
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.bulk_import_deferred([e for t, n in base.items() for e in typed_edges(t, n)])
    start, finished = SPAWN.Barrier(2), SPAWN.Event()
    found = run_processes([(_rebuild_until, (db_path, start, finished, 2.0)),
                           (_write_one_rows_until, (db_path, start, finished))])
    assert [f for f in found if not isinstance(f, tuple)] == []
    done = dict(found)
    assert done["rebuilds"] > 1 and len(done["written"]) > 0, done
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        assert db.audit_current() == 0
        assert current_by_type(db) == {**base, "w": len(done["written"])}


# ---- a campaign: every kind of shared work in eight processes ----

def test_every_kind_of_shared_work_of_eight_processes_at_once(db_path):
    """Deferred imports beside chunked rebuilds, every archive kind, branch writes, one-row
    writes and reads, with the cadence on (shared_work_campaign says what each does): no
    call fails, a busy timeout included; every acknowledged edge is current; the rules
    hold beside an import's window; the audit and the snapshot chain find nothing."""
    failures, done = campaign.run(db_path, campaign.ROLES_OF_EIGHT, 3.0, SPAWN, run_processes)
    assert failures == []
    assert campaign.check(db_path, done) == []
    refused = sum(counts["refused beside an import"] for counts, _, _ in done.values())
    assert refused > 0, done


# ---- opens beside another process's deferred imports ----

def _repeat_until(start, seconds, step, report):
    """From the barrier on, step(n) for n = 0, 1, ... back to back until `seconds` have
    passed, none retried; puts each failure on `report` and returns how many succeeded."""
    start.wait(timeout=60)
    done = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            step(done)
            done += 1
        except Exception as e:  # noqa: BLE001  (reported to the parent)
            report.put(f"{step.__name__} {done}: {e!r}")
    return done


def _import_small_until(path, start, seconds, report):
    """Small deferred imports (each lays its record's table in its window and drops it
    with its last row); reports how many."""
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        def deferred_import(n):
            db.bulk_import_deferred(typed_edges(f"t{n}", 5))
        report.put(("imports", _repeat_until(start, seconds, deferred_import, report)))


def _open_and_close_until(path, start, seconds, report):
    """A per-request opener: opens the store and closes it again; reports how many."""
    def open_and_close(_):
        korvane.Database.open(path, snapshot_every_entries=None).close()
    report.put(("opens", _repeat_until(start, seconds, open_and_close, report)))


def test_opens_beside_another_processs_deferred_imports_never_fail(db_path):
    """Every check an open makes reads one view of the file, so an import that drops its
    record's table meanwhile is seen with it or without it, never half: no open of a
    per-request opener fails while another process imports."""
    seed(db_path)
    start = SPAWN.Barrier(3)
    found = run_processes([(_import_small_until, (db_path, start, 3.0))]
                          + [(_open_and_close_until, (db_path, start, 3.0)) for _ in range(2)])
    assert [f for f in found if not isinstance(f, tuple)] == []
    counts = collections.defaultdict(list)
    for kind, n in found:
        counts[kind].append(n)
    assert len(counts["opens"]) == 2 and min(counts["opens"]) > 0, counts
    assert counts["imports"][0] > 0, counts


# ---- repair of the work of processes that are gone ----

def _import_in_window(path, edge_type, paused, go, results):
    """A deferred import of 300 edges that stops inside its window after its first chunk
    (the mirror trigger away, its record in the file): it waits for `go` and finishes,
    or, with `go` None, its process dies there."""
    db = korvane.Database.open(path, snapshot_every_entries=None)

    def progress(p):
        if paused.is_set():
            return
        paused.set()
        if go is None:
            os.kill(os.getpid(), signal.SIGKILL)
        if not go.wait(timeout=60):
            raise RuntimeError("never released")

    try:
        results.put((edge_type, db.bulk_import_deferred(typed_edges(edge_type, 300),
                                                        progress=progress)))
    except BaseException as e:  # noqa: BLE001  (reported to the parent)
        results.put((edge_type, repr(e)))
    finally:
        db.close()


def raw_count(path, sql):
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return conn.execute(sql).fetchone()[0]
    finally:
        conn.close()


RECORDS = "SELECT COUNT(*) FROM korvane_deferred_import"
MIRROR = "SELECT COUNT(*) FROM sqlite_master WHERE name = 'trg_links_current_sync'"


def test_open_repairs_a_dead_import_and_leaves_a_live_one_in_its_window(db_path, caplog):
    seed(db_path)
    results = SPAWN.Queue()
    live_paused, go, dead_paused = SPAWN.Event(), SPAWN.Event(), SPAWN.Event()
    live = SPAWN.Process(target=_import_in_window, args=(db_path, "live", live_paused, go, results))
    dead = SPAWN.Process(target=_import_in_window, args=(db_path, "dead", dead_paused, None, results))
    try:
        live.start()
        assert live_paused.wait(timeout=60)
        dead.start()
        dead.join(timeout=60)
        assert dead.exitcode == -signal.SIGKILL
        assert (raw_count(db_path, RECORDS), raw_count(db_path, MIRROR)) == (2, 0)

        caplog.set_level(logging.INFO, logger="korvane.connection")
        with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
            record = logged_record(caplog, "korvane.connection")
            assert record.levelno == logging.WARNING
            assert "a deferred import did not finish" in record.getMessage()
            # The dead import's row is gone and links_current is whole again; the live
            # import keeps its row and its window.
            assert db.diagnostic_query(RECORDS) == [(1,)]
            assert db.diagnostic_query(MIRROR) == [(1,)]
            assert db.audit_current() == 0
            # This process imports and rebuilds meanwhile, and settles only its own row.
            assert db.bulk_import_deferred(typed_edges("third", 200)) == 200
            db.rebuild_current_chunked()
            assert db.diagnostic_query(RECORDS) == [(1,)]
        caplog.clear()
        with korvane.Database.open(db_path, snapshot_every_entries=None):
            pass  # the live import is alive still: nothing to repair
        assert [r for r in caplog.records if r.name == "korvane.connection"] == []

        go.set()
        live.join(timeout=60)
        assert live.exitcode == 0
        assert results.get(timeout=5) == ("live", 300)
    finally:
        go.set()
        for child in (live, dead):
            if child.is_alive():
                child.kill()
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        assert db.audit_current() == 0
        current = current_by_type(db)
        assert (current["live"], current["third"]) == (300, 200)
        assert 90 <= current["dead"] < 300  # what the dead import committed stays visible
        assert db.diagnostic_query("SELECT COUNT(*) FROM links") == [(sum(current.values()),)]
        assert leftovers(db) == []


def _linger(seconds):
    time.sleep(seconds)


def _import_then_die_beside_a_forked_child(path, paused, pids):
    """A deferred import that forks a child (multiprocessing's fork start method) inside
    its window, then dies there; the child lives on."""
    db = korvane.Database.open(path, snapshot_every_entries=None)

    def progress(p):
        child = multiprocessing.get_context("fork").Process(target=_linger, args=(60,))
        child.start()
        pids.value = child.pid  # shared memory: in place before this process dies
        paused.set()
        os.kill(os.getpid(), signal.SIGKILL)

    db.bulk_import_deferred(typed_edges("dead", 300), progress=progress)


def test_a_writer_repairs_a_dead_imports_window_while_a_child_it_forked_lives(db_path, caplog):
    seed(db_path)
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        # A link write first: the handle keeps what it saw of windows (none), and must
        # not trust it once another process has opened one.
        db.assert_edge(korvane.EdgeAssertion("s1", "s2", "before", valid_from=JAN))
        paused, pids = SPAWN.Event(), SPAWN.Value("i", 0)
        importer = SPAWN.Process(target=_import_then_die_beside_a_forked_child,
                                 args=(db_path, paused, pids))
        importer.start()
        assert paused.wait(timeout=60)
        child = pids.value
        try:
            # Polled, not joined: the child holds the end of the pipe join waits on.
            deadline = time.monotonic() + 60
            while importer.is_alive() and time.monotonic() < deadline:
                time.sleep(0.02)
            assert importer.exitcode == -signal.SIGKILL
            os.kill(child, 0)  # the forked child lives on
            assert (raw_count(db_path, RECORDS), raw_count(db_path, MIRROR)) == (1, 0)
            caplog.set_level(logging.WARNING, logger="korvane.connection")
            # This handle was open all along: its next write repairs, no open needed.
            db.assert_edge(korvane.EdgeAssertion("s1", "s2", "after", valid_from=JAN))
            _korvane._log_for_testing(0, "korvane::flush", "delivered")
            assert any("a writer found that a deferred import did not finish" in r.getMessage()
                       for r in caplog.records if r.name == "korvane.connection")
            assert (raw_count(db_path, MIRROR), db.audit_current()) == (1, 0)
            assert leftovers(db) == []
            assert current_by_type(db) == {"dead": 90, "after": 1, "before": 1}
        finally:
            os.kill(child, signal.SIGKILL)


# ---- the archive file's journal at open ----

def _hold_archive_journal(archive, held):
    """An archive session's commit as another process holds it: the archive file locked,
    a write spilled into it and its journal beside it; then it waits to be killed."""
    conn = sqlite3.connect(archive, isolation_level=None)
    conn.execute("PRAGMA cache_size = 1")  # pages reach the file before the commit
    conn.execute("BEGIN EXCLUSIVE")
    conn.execute("CREATE TABLE half_written (x)")
    conn.execute("INSERT INTO half_written VALUES (?)", (b"x" * 200_000,))
    held.set()
    time.sleep(120)


def _open_and_log(db_path, caplog):
    """Opens and closes the store; returns the records of the store's loggers, every
    event queued by then delivered (a flushing test event, left out)."""
    korvane.Database.open(db_path, snapshot_every_entries=None).close()
    _korvane._log_for_testing(0, "korvane::flush", "delivered")
    return [r for r in caplog.records
            if r.name.startswith("korvane") and r.name != "korvane.flush"]


def test_open_leaves_a_live_sessions_archive_journal_alone_and_rolls_back_a_dead_ones(
        db_path, caplog):
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.archive(None)  # lays the archive file
        archive = str(db.archive_path)
    journal = archive + "-journal"
    held = SPAWN.Event()
    holder = SPAWN.Process(target=_hold_archive_journal, args=(archive, held))
    holder.start()
    try:
        assert held.wait(timeout=60)
        assert os.path.getsize(journal) > 0
        caplog.set_level(logging.DEBUG, logger="korvane.temporal.archive")
        records = _open_and_log(db_path, caplog)
        assert [(r.levelno, r.getMessage().split(";")[0]) for r in records] == [
            (logging.DEBUG, "archive: the archive file's journal belongs to a live session")]
        assert os.path.getsize(journal) > 0  # still the live session's
    finally:
        holder.kill()
        holder.join(timeout=60)
    assert holder.exitcode == -signal.SIGKILL

    caplog.clear()
    assert _open_and_log(db_path, caplog) == []
    assert not os.path.exists(journal) or os.path.getsize(journal) == 0
    assert raw_count(archive, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'half_written'") == 0
    assert raw_count(archive, "PRAGMA integrity_check") == "ok"


# ---- a session beside another process's write to the archive file ----

def _hold_archive_write_lock(archive, held, seconds):
    """Another process's write to the archive file, its lock held for `seconds`."""
    conn = sqlite3.connect(archive, isolation_level=None)
    conn.execute("BEGIN IMMEDIATE")
    conn.execute("CREATE TABLE held_for_a_while (x)")
    held.set()
    time.sleep(seconds)
    conn.execute("ROLLBACK")
    conn.close()


SESSIONS = {
    "archive_branch": lambda db: db.archive_branch("b"),
    "archive": lambda db: db.archive(None),
    "rehydrate": lambda db: db.rehydrate(["r"]),
}


@pytest.mark.parametrize("kind", list(SESSIONS))
def test_a_session_waits_for_another_processs_write_lock_on_the_archive_file(db_path, kind):
    """Each session kind waits for the archive file's write lock as any write waits for
    the main file's, and then does its work; none comes back busy at once (a lock taken
    as a read and upgraded later is answered so, without the busy timeout)."""
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("r", retired=True, valid_to="2024-06-01T00:00:00.000000Z"))
        db.archive(None)  # lays the archive file and moves r into it
        db.fork("b")
        db.upsert_concept(concept("x", branch="b"))
        db.upsert_concept(concept("a"))  # the writer's statements cached since the attach
        held = SPAWN.Event()
        holder = SPAWN.Process(target=_hold_archive_write_lock,
                               args=(str(db.archive_path), held, 0.3))
        holder.start()
        try:
            assert held.wait(timeout=60)
            started = time.monotonic()
            SESSIONS[kind](db)
            waited = time.monotonic() - started
        finally:
            holder.join(timeout=60)
        assert holder.exitcode == 0
        assert waited > 0.1
        assert [b.id for b in db.branches()] == (["main"] if kind == "archive_branch"
                                                 else ["main", "b"])
        assert db.diagnostic_query("SELECT COUNT(*) FROM concepts WHERE id = 'r'") == [
            (1 if kind == "rehydrate" else 0,)]
