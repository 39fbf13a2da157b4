"""The chunked bulk loads (bulk_import, bulk_import_deferred, write_concepts,
write_analytics_annotations): what they write, the progress calls, CancelToken, what a
load that stops reports, and the links_current window of the deferred import."""

import logging
import math
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import korvane
from conftest import JAN, concept, edge, logged_record

LOADS = ["bulk_import", "bulk_import_deferred", "write_concepts", "write_analytics_annotations"]
SEEDED = 2001  # concepts s0..s2000, for the edges and annotations to point at

ROWS = {
    "bulk_import": lambda n: [edge(f"s{i}", f"s{i + 1}") for i in range(n)],
    "bulk_import_deferred": lambda n: [edge(f"s{i}", f"s{i + 1}") for i in range(n)],
    "write_concepts": lambda n: [concept(f"c{i}") for i in range(n)],
    "write_analytics_annotations":
        lambda n: [korvane.Annotation(f"s{i}", "rank", str(i)) for i in range(n)],
}
WRITTEN = {  # what each load's rows count as, once stored
    "bulk_import": "SELECT COUNT(*) FROM links",
    "bulk_import_deferred": "SELECT COUNT(*) FROM links",
    "write_concepts": "SELECT COUNT(*) FROM concepts WHERE id LIKE 'c%'",
    "write_analytics_annotations": "SELECT COUNT(*) FROM analytics_annotations",
}
FIRST_CHUNK = {"bulk_import": 90, "bulk_import_deferred": 90, "write_concepts": 70,
               "write_analytics_annotations": 600}


@pytest.fixture
def seeded(db):
    db.write_concepts([concept(f"s{i}") for i in range(SEEDED)])
    return db


def stored(db, load):
    return db.diagnostic_query(WRITTEN[load])[0][0]


def load_of(db, load, n, **hooks):
    return getattr(db, load)(ROWS[load](n), **hooks)


# ---- CancelToken ----

def test_cancel_token():
    token = korvane.CancelToken()
    assert token.cancelled is False
    assert repr(token) == "CancelToken(cancelled=false)"
    token.cancel()
    token.cancel()
    assert token.cancelled is True
    assert repr(token) == "CancelToken(cancelled=true)"
    assert korvane.CancelToken.cancel.__text_signature__ == "($self)"
    with pytest.raises(TypeError):
        korvane.CancelToken(True)


@pytest.mark.parametrize("load,rows", [
    ("bulk_import", "edges"), ("bulk_import_deferred", "edges"), ("write_concepts", "concepts"),
    ("write_analytics_annotations", "annotations")])
def test_signatures(load, rows):
    assert getattr(korvane.Database, load).__text_signature__ == (
        f"($self, {rows}, *, progress=None, cancel=None)")


# ---- what a load writes and reports ----

@pytest.mark.parametrize("load", LOADS)
def test_a_load_writes_every_row_and_reports_each_chunk(seeded, load):
    n = FIRST_CHUNK[load] * 3 + 7
    seen = []
    assert load_of(seeded, load, n, progress=seen.append) == n
    assert stored(seeded, load) == n
    assert [list(p) for p in seen] == [["written", "total", "rows", "held_ms"]] * len(seen)
    assert seen[0]["rows"] == FIRST_CHUNK[load]
    assert all(p["total"] == n for p in seen)
    assert all(type(p["held_ms"]) is float and p["held_ms"] > 0 for p in seen)
    running = 0
    for p in seen:
        running += p["rows"]
        assert p["written"] == running
    assert seen[-1]["written"] == n


def test_a_hundred_edges_go_as_ninety_then_ten(seeded):
    seen = []
    assert seeded.bulk_import(ROWS["bulk_import"](100), progress=seen.append) == 100
    assert [p["rows"] for p in seen] == [90, 10]


def test_each_chunk_has_its_own_stamp(db):
    seen = []
    db.write_concepts([concept(f"c{i}") for i in range(300)], progress=seen.append)
    groups = db.diagnostic_query(
        "SELECT COUNT(*) FROM concepts GROUP BY recorded_at ORDER BY recorded_at")
    assert [size for (size,) in groups] == [p["rows"] for p in seen]


def test_annotations_replace_their_pair(seeded):
    seeded.write_analytics_annotations([korvane.Annotation("s1", "rank", "1"),
                                        korvane.Annotation("s1", "rank", "2")])
    first = seeded.diagnostic_query("SELECT value, computed_at FROM analytics_annotations")
    assert [value for value, _ in first] == ["2"]
    seeded.write_analytics_annotations([korvane.Annotation("s1", "rank", "3")])
    second = seeded.diagnostic_query("SELECT value, computed_at FROM analytics_annotations")
    assert second[0][0] == "3" and second[0][1] > first[0][1]
    assert seeded.diagnostic_query(
        "SELECT COUNT(*) FROM transaction_log WHERE table_name = 'analytics_annotations'") == [(0,)]


@pytest.mark.parametrize("load", LOADS)
def test_an_empty_load_sends_calls_and_checks_nothing(db, load):
    token = korvane.CancelToken()
    token.cancel()
    seen = []
    assert getattr(db, load)([], progress=seen.append, cancel=token) == 0
    assert seen == []


# ---- stops ----

@pytest.mark.parametrize("load", LOADS)
def test_a_cancelled_token_stops_a_load_before_its_first_chunk(seeded, load):
    token = korvane.CancelToken()
    token.cancel()
    with pytest.raises(korvane.BulkCancelledError) as info:
        load_of(seeded, load, 10, cancel=token)
    assert info.value.written == 0
    assert stored(seeded, load) == 0


@pytest.mark.parametrize("load,bad,error", [
    ("bulk_import", edge("s1", "s2", valid_from=None), korvane.InvalidTimestampError),
    ("bulk_import_deferred", edge("s1", "s2", valid_to=JAN), korvane.InvalidTimestampError),
    ("write_concepts", concept("c9", valid_from="0000-06-01T00:00:00Z"),
     korvane.InvalidTimestampError),
])
def test_a_refused_row_wins_over_a_cancelled_token(seeded, load, bad, error):
    token = korvane.CancelToken()
    token.cancel()
    with pytest.raises(error) as info:
        getattr(seeded, load)(ROWS[load](3) + [bad], cancel=token)
    assert info.value.written == 0


def test_a_token_cancelled_from_another_thread_stops_between_chunks(seeded):
    token = korvane.CancelToken()
    chunk_done, cancelled = threading.Event(), threading.Event()

    def cancel_after_the_first_chunk():
        assert chunk_done.wait(10)
        token.cancel()
        cancelled.set()

    def progress(_):
        chunk_done.set()
        assert cancelled.wait(10)

    canceller = threading.Thread(target=cancel_after_the_first_chunk)
    canceller.start()
    with pytest.raises(korvane.BulkCancelledError) as info:
        seeded.bulk_import(ROWS["bulk_import"](500), progress=progress, cancel=token)
    canceller.join()
    assert info.value.written == 90 == stored(seeded, "bulk_import")


def test_a_raising_progress_callable_stops_the_load_with_its_own_exception(seeded):
    # These loads have no clean-up step after a stop, so there is no second failure to
    # attach as the exception's cause.
    token = korvane.CancelToken()
    boom = ValueError("stop here")
    calls = []

    def progress(p):
        calls.append(p)
        raise boom

    with pytest.raises(ValueError) as info:
        seeded.write_concepts(ROWS["write_concepts"](500), progress=progress, cancel=token)
    assert info.value is boom
    assert info.value.written == 70 == stored(seeded, "write_concepts")
    assert len(calls) == 1
    assert token.cancelled


@pytest.mark.parametrize("progress,error", [
    (lambda p: False, None),
    (5, TypeError),  # not callable: found out at the first chunk, not at the call
])
def test_what_progress_returns_is_ignored_and_a_failed_call_stops_the_load(
        seeded, progress, error):
    if error is None:
        assert seeded.bulk_import(ROWS["bulk_import"](200), progress=progress) == 200
        return
    with pytest.raises(error) as info:
        seeded.bulk_import(ROWS["bulk_import"](200), progress=progress)
    assert info.value.written == 90 == stored(seeded, "bulk_import")


def test_a_progress_exception_after_the_last_chunk_is_raised(seeded):
    def progress(p):
        if p["written"] == p["total"]:
            raise KeyError("late")

    with pytest.raises(KeyError) as info:
        seeded.write_analytics_annotations(ROWS["write_analytics_annotations"](700),
                                           progress=progress)
    assert info.value.written == 700 == stored(seeded, "write_analytics_annotations")


def test_a_failed_chunk_keeps_the_chunks_before_it(seeded):
    seen = []
    rows = ROWS["write_concepts"](200) + [concept("lost", branch="nowhere")]
    with pytest.raises(korvane.UnknownBranchError) as info:
        seeded.write_concepts(rows, progress=seen.append)
    assert info.value.written == sum(p["rows"] for p in seen) == stored(seeded, "write_concepts")
    assert 200 - 70 < info.value.written <= 200  # the chunks ending before the bad row

    notes = ROWS["write_analytics_annotations"](700)
    notes[650] = korvane.Annotation("nobody", "rank", "1")
    with pytest.raises(korvane.NotFoundError) as info:
        seeded.write_analytics_annotations(notes)
    assert info.value.id == "nobody"
    assert info.value.written == 600 == stored(seeded, "write_analytics_annotations")


def test_an_invalid_row_anywhere_writes_nothing(db):
    rows = ROWS["write_concepts"](600)
    rows[499] = concept("c499", valid_from="0000-06-01T00:00:00Z")
    with pytest.raises(korvane.InvalidTimestampError) as info:
        db.write_concepts(rows)
    assert info.value.written == 0
    assert stored(db, "write_concepts") == 0


def test_a_concept_named_twice_is_refused_before_anything_is_written(db):
    rows = ROWS["write_concepts"](300) + [concept("c17", content="again")]
    with pytest.raises(korvane.InvalidIdError) as info:
        db.write_concepts(rows)
    assert info.value.id == "c17" and "more than once" in str(info.value)
    assert info.value.written == 0
    assert stored(db, "write_concepts") == 0


@pytest.mark.parametrize("load", ["write_bulk_atomic", "bulk_import", "bulk_import_deferred"])
def test_an_edge_starting_twice_at_one_instant_is_refused_before_anything_is_written(
        seeded, load):
    # Far apart in a load of several chunks, and adjacent in one batch: either way the
    # two rows would share one stamp's log key, so neither may reach the engine.
    for rows in (ROWS["bulk_import"](300) + [edge("s17", "s18", weight=2.0)],
                 [edge("s1", "s2"), edge("s1", "s2", valid_to="2024-03-01T00:00:00Z")]):
        with pytest.raises(korvane.OverlappingIntervalError) as info:
            getattr(seeded, load)(rows)
        assert info.value.within_batch is True
        assert getattr(info.value, "written", 0) in (0, None)
        assert stored(seeded, "bulk_import") == 0
    assert seeded.audit_current() == 0


@pytest.mark.parametrize("bad,error,match", [
    (edge("s1", "s2", properties="[1]"), ValueError, r"'edges\[150\]'.*properties"),
    (edge("s1", "s2", properties='{"a": NaN}'), ValueError, r"'edges\[150\]'"),
    (edge("s1", "s2", weight=math.nan), ValueError, r"'edges\[150\]'.*weight"),
    (edge("s1", "s2", weight=-1), ValueError, r"'edges\[150\]'.*weight"),
    (edge("s1", "s2", valid_to=JAN), korvane.InvalidTimestampError, "valid_to must lie after"),
])
def test_edges_are_checked_before_the_first_chunk(seeded, bad, error, match):
    rows = ROWS["bulk_import"](300)
    rows[150] = bad
    with pytest.raises(error, match=match):
        seeded.bulk_import(rows)
    assert stored(seeded, "bulk_import") == 0


# ---- arguments ----

@pytest.mark.parametrize("call,match", [
    (lambda db: db.bulk_import("ab"), r"bulk_import\(\) argument 'edges'"),
    (lambda db: db.bulk_import([edge("a", "b"), 5]), r"argument 'edges\[1\]'"),
    (lambda db: db.write_concepts([edge("a", "b")]), r"argument 'concepts\[0\]'"),
    (lambda db: db.write_analytics_annotations(None), r"argument 'annotations'"),
    (lambda db: db.bulk_import([], cancel=object()), r"argument 'cancel'"),
    (lambda db: db.write_concepts([], cancel=True), r"argument 'cancel'"),
])
def test_malformed_arguments_are_refused_first(db_path, call, match):
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    with pytest.raises(TypeError, match=match):
        call(db)
    db.close()
    with pytest.raises(TypeError, match=match):  # before the closed check
        call(db)


# ---- the deferred import's window ----

MIRROR = "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'trg_links_current_sync'"


def mirror_of(db):
    return db.diagnostic_query(MIRROR)


def by_hand(path, sql):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA busy_timeout = 5000")
    conn.execute(sql)
    conn.close()


def test_the_deferred_import_lags_links_current_only_inside_its_window(seeded):
    fresh = mirror_of(seeded)
    assert len(fresh) == 1
    seen = []

    def progress(p):
        seen.append((mirror_of(seeded), stored(seeded, "bulk_import_deferred"),
                     seeded.diagnostic_query("SELECT COUNT(*) FROM links_current")[0][0]))

    assert seeded.bulk_import_deferred(ROWS["bulk_import_deferred"](400), progress=progress) == 400
    assert len(seen) >= 2
    assert all(trigger == [] and current == 0 and links > 0 for trigger, links, current in seen)
    assert mirror_of(seeded) == fresh
    assert seeded.audit_current() == 0
    assert seeded.diagnostic_query("SELECT COUNT(*) FROM links_current") == [(400,)]
    kinds = {k.kind: k.turns for k in seeded.metrics().kinds}
    # drop, restore, settle; the loaded edges re-derived in bounded steps, no table swapped
    assert kinds["links_current_mirror"] == 3 and kinds["shadow_rebuild"] == 7
    assert "shadow_swap" not in kinds


def test_the_deferred_import_checks_its_edges_as_one_sequence(seeded):
    # 200 rows apart, so no chunk holds both: only the check of the whole load sees them.
    for late, error in [(edge("s3", "s4", valid_from="2025-01-01T00:00:00Z"),
                         korvane.SingleOpenViolationError),
                        (edge("s3", "s4", valid_from="2023-01-01T00:00:00Z",
                              valid_to="2024-06-01T00:00:00Z"), korvane.OverlappingIntervalError)]:
        with pytest.raises(error) as info:
            seeded.bulk_import_deferred(ROWS["bulk_import_deferred"](300) + [late])
        assert info.value.written == 0
    assert stored(seeded, "bulk_import_deferred") == 0
    assert "links_current_mirror" not in {k.kind for k in seeded.metrics().kinds}


STALE_READER = (
    "CREATE TABLE IF NOT EXISTS stale_reader_on (x);"
    "CREATE TRIGGER IF NOT EXISTS stale_reader BEFORE INSERT ON links_current "
    "WHEN EXISTS (SELECT 1 FROM stale_reader_on) "
    "BEGIN SELECT RAISE(ABORT, 'stale_reader refuses'); END;")


def stale_reader(path, on):
    """Another program's trigger that refuses every row links_current gains while on."""
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA busy_timeout = 5000")
    conn.executescript(STALE_READER + ("INSERT INTO stale_reader_on VALUES (1);" if on
                                        else "DELETE FROM stale_reader_on;"))
    conn.close()


def test_a_raising_progress_callable_keeps_a_failed_closing_as_its_cause(seeded, db_path):
    boom = RuntimeError("stop")

    def progress(p):
        # Another program refuses rows of links_current, so the import cannot re-derive
        # the edges it loaded after the stop.
        stale_reader(db_path, on=True)
        raise boom

    with pytest.raises(RuntimeError) as info:
        seeded.bulk_import_deferred(ROWS["bulk_import_deferred"](300), progress=progress)
    assert info.value is boom
    assert info.value.written == 90 == stored(seeded, "bulk_import_deferred")
    cause = info.value.__cause__
    assert isinstance(cause, korvane.EngineError) and "stale_reader" in str(cause)
    assert cause.written == 90
    # The trigger is back; links_current lacks the loaded rows, and the import handed its
    # window to the repair, which the next write runs once the refusal is gone.
    assert len(mirror_of(seeded)) == 1
    with pytest.raises(korvane.CurrentDriftError):
        seeded.audit_current()
    stale_reader(db_path, on=False)
    seeded.assert_edge(edge("s200", "s300"))
    assert seeded.audit_current() == 0

    # Without a raising callable, the closing's failure is the call's own exception.
    stale_reader(db_path, on=True)
    rows = [edge(f"s{i}", f"s{i + 2}") for i in range(100)]
    with pytest.raises(korvane.EngineError, match="stale_reader") as info:
        seeded.bulk_import_deferred(rows)
    assert info.value.written == 100
    stale_reader(db_path, on=False)
    seeded.rebuild_current()
    assert seeded.audit_current() == 0
    assert seeded.diagnostic_query("SELECT COUNT(*) FROM links_current") == [(191,)]


CHILD = """
import os, signal, sys
import korvane
db = korvane.Database.open(sys.argv[1], snapshot_every_entries=None)
edges = [korvane.EdgeAssertion(f"s{i}", f"s{i + 1}", "rel", valid_from="2024-01-01T00:00:00Z")
         for i in range(2000)]

def progress(p):
    if p["written"] >= 300:
        print(p["written"], flush=True)
        os.kill(os.getpid(), signal.SIGKILL)

db.bulk_import_deferred(edges, progress=progress)
"""


def test_an_import_killed_inside_its_window_is_repaired_by_the_next_open(seeded, db_path, caplog):
    fresh = mirror_of(seeded)
    seeded.close()
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    child = subprocess.run(["/usr/bin/python3", "-c", CHILD, db_path], capture_output=True,
                           text=True, env=env, timeout=120)
    assert child.returncode == -signal.SIGKILL, child.stderr
    written = int(child.stdout.split()[-1])
    assert written >= 300
    check = sqlite3.connect(db_path)
    assert check.execute(MIRROR).fetchall() == []  # the window was open when it died
    check.close()

    caplog.set_level(logging.WARNING, logger="korvane.connection")
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    try:
        record = logged_record(caplog, "korvane.connection")
        assert record.levelno == logging.WARNING
        assert "trg_links_current_sync" in record.getMessage()
        assert f"({written} rows)" in record.getMessage()
        assert mirror_of(db) == fresh
        assert db.audit_current() == 0
        for table in ["links", "links_current"]:
            assert db.diagnostic_query(f"SELECT COUNT(*) FROM {table}") == [(written,)]
        assert db.diagnostic_query(
            "SELECT COUNT(*) FROM transaction_log WHERE table_name = 'links'") == [(written,)]
        db.bulk_import([edge("s0", "s5")])
        assert db.audit_current() == 0
    finally:
        db.close()


LATE_CHILD = """
import os, signal, sqlite3, sys, threading, time
import korvane
path, point = sys.argv[1], sys.argv[2]
db = korvane.Database.open(path, snapshot_every_entries=None)
edges = [korvane.EdgeAssertion(f"s{i}", f"s{(i + 7) % 2001}", "late",
                               valid_from="2024-01-01T00:00:00Z") for i in range(300)]

def kill_once_restored():
    # The trigger back while the import's record stands: after the restore, before the swap.
    look = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    while True:
        (back,) = look.execute("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                               "'trg_links_current_sync'").fetchone()
        if back:
            os.kill(os.getpid(), signal.SIGKILL)

def progress(p):
    if p["written"] == p["total"]:
        print(p["written"], flush=True)
        if point == "restored":
            threading.Thread(target=kill_once_restored, daemon=True).start()

db.bulk_import_deferred(edges, progress=progress)
print("returned", flush=True)
time.sleep(60)
"""


@pytest.fixture(scope="module")
def twenty_thousand_links(tmp_path_factory):
    """A closed store of 20,010 links, built once: its closing rebuild is long enough
    (about half a second) for the kills below to land inside it."""
    path = str(tmp_path_factory.mktemp("late") / "template.db")
    db = korvane.Database.open(path, snapshot_every_entries=None)
    db.write_concepts([concept(f"s{i}") for i in range(SEEDED)])
    db.bulk_import_deferred([edge(f"s{i}", f"s{(i + k + 1) % SEEDED}", f"r{k}")
                             for k in range(10) for i in range(SEEDED)])
    fresh = mirror_of(db)
    db.close()
    return path, fresh


@pytest.mark.parametrize("point", ["0.00", "0.01", "0.03", "0.08", "restored"])
def test_an_import_killed_late_in_its_window_hides_no_link_after_the_next_open(
        twenty_thousand_links, db_path, point):
    template, fresh = twenty_thousand_links
    shutil.copyfile(template, db_path)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    child = subprocess.Popen(["/usr/bin/python3", "-c", LATE_CHILD, db_path, point],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "300"  # the last chunk is committed
        if point != "restored":
            time.sleep(float(point))
            child.send_signal(signal.SIGKILL)
        assert child.wait(timeout=120) == -signal.SIGKILL, child.stderr.read()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    if point == "restored":
        check = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
        assert check.execute("SELECT COUNT(*) FROM sqlite_master WHERE name = "
                             "'korvane_deferred_import'").fetchone() == (1,)
        check.close()

    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    try:
        assert mirror_of(db) == fresh
        assert db.audit_current() == 0
        (links,) = db.diagnostic_query("SELECT COUNT(*) FROM links")
        assert links == (10 * SEEDED + 300,)
        assert db.diagnostic_query("SELECT COUNT(*) FROM links_current") == [links]
        assert len(db.edges(korvane.ReadPlan())) == links[0]  # every link is visible
        assert db.diagnostic_query(
            "SELECT COUNT(*) FROM sqlite_master WHERE name = 'korvane_deferred_import' "
            "OR name LIKE 'links_current_shadow%'") == [(0,)]
    finally:
        db.close()


# ---- signals between chunks ----

THIRTY_THOUSAND = [edge(f"s{i}", f"s{(i + k + 1) % SEEDED}", f"r{k}")
                   for k in range(15) for i in range(SEEDED)]


# Several chunks in: a load that looked for signals at its first chunk boundary only
# would run to its end.
SIGNAL_AFTER_ROWS = 1000


def signal_once_loading(db_path, handler):
    """Installs `handler` for SIGINT and, from another thread, sends SIGINT once the load
    has committed SIGNAL_AFTER_ROWS rows; returns the thread and the count it saw just
    before."""
    previous = signal.signal(signal.SIGINT, handler)
    seen = []

    def send():
        look = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
        try:
            while not seen:
                (links,) = look.execute("SELECT COUNT(*) FROM links").fetchone()
                if links >= SIGNAL_AFTER_ROWS:
                    seen.append(links)
                    os.kill(os.getpid(), signal.SIGINT)
                else:
                    time.sleep(0.001)  # leaves the interpreter lock to the load
        finally:
            look.close()

    thread = threading.Thread(target=send)
    thread.start()
    return thread, seen, previous


@pytest.mark.parametrize("load", ["bulk_import", "bulk_import_deferred"])
def test_ctrl_c_stops_a_load_early_and_reports_what_it_stored(seeded, db_path, load):
    thread, seen, previous = signal_once_loading(db_path, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt) as info:
            getattr(seeded, load)(THIRTY_THOUSAND)  # no progress callable: nothing else runs
        thread.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    written = info.value.written
    # The load stopped early, and `written` counts exactly the rows it committed (how many
    # chunks committed before the signal was seen depends on the machine's load).
    assert seen[0] <= written < len(THIRTY_THOUSAND)
    assert stored(seeded, load) == written
    assert seeded.audit_current() == 0


def test_a_sigint_handler_that_cancels_a_token_runs_before_the_load_returns(seeded, db_path):
    token = korvane.CancelToken()
    ran = []

    def handler(signum, frame):
        ran.append(token.cancelled)
        token.cancel()

    thread, seen, previous = signal_once_loading(db_path, handler)
    try:
        with pytest.raises(korvane.BulkCancelledError) as info:
            seeded.bulk_import(THIRTY_THOUSAND, cancel=token)
        assert ran == [False]  # the handler ran while the load was still going
        thread.join()
    finally:
        signal.signal(signal.SIGINT, previous)
    assert seen[0] <= info.value.written < len(THIRTY_THOUSAND)
    assert stored(seeded, "bulk_import") == info.value.written
