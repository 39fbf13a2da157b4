"""The cold archive from Python: archive at a cutoff, windowed archive, branch archive and
rehydration, their reports, what moves to the archive file and what reads answer after."""

import datetime as dt
import logging
import os
import shutil
import sqlite3

import pytest

import korvane
from conftest import JAN, edge, flush_log

H1 = "2024-01-01T01:00:00.000000Z"
H6 = "2024-01-01T06:00:00.000000Z"
H12 = "2024-01-01T12:00:00.000000Z"
DAY3 = "2024-01-03T00:00:00.000000Z"


@pytest.fixture
def clock():
    return korvane._FakeClock("2024-01-02T00:00:00Z")


@pytest.fixture
def clocked(db_path, clock):
    """A store stamped by a test clock from 2024-01-02, closed after the test."""
    handle = korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None)
    yield handle
    handle.close()


def concept(cid, title=None, **overrides):
    return korvane.ConceptUpsert(cid, title or cid.upper(), **{"valid_from": JAN, **overrides})


def cold(db):
    return sqlite3.connect(str(db.archive_path))


def count(conn, table, where="1"):
    return conn.execute(f"SELECT COUNT(*) FROM {table} WHERE {where}").fetchone()[0]


def hot(db, sql, *args):
    return db.diagnostic_query(sql, list(args))


def stamp(clock):
    return korvane._coerce_timestamp(clock.peek())


def history(db, clock):
    """a -> b asserted then retired at H12, c retired at H6, each write an hour apart.
    Returns the instants between the writes."""
    instants = []
    for cid in "abc":
        db.upsert_concept(concept(cid))
    db.assert_edge(edge("a", "b"))
    clock.advance(3600)
    instants.append(stamp(clock))
    db.retire_edge("a", "b", "rel", JAN, H12)
    clock.advance(3600)
    instants.append(stamp(clock))
    db.upsert_concept(concept("c", title="C2", retired=True, valid_to=H6))
    clock.advance(3600)
    instants.append(stamp(clock))
    return instants


def state(s):
    return ({cid: (n.title, n.content, n.extra) for cid, n in s.concepts.items()}, s.edges,
            s.predates_recorded_history)


# ---- archive at a cutoff ----

def test_archive_moves_history_and_old_instants_answer_as_before(clocked, clock):
    instants = history(clocked, clock)
    before = [state(clocked.reconstruct(t)) for t in instants]
    before_on = [state(clocked.reconstruct_on(t, "main")) for t in instants]
    log_before = hot(clocked, "SELECT seq_id FROM transaction_log ORDER BY seq_id")

    report = clocked.archive(None)
    assert (report.links_archived, report.concepts_archived, report.log_entries_archived) \
        == (2, 1, 2)
    assert (report.blobs_archived, report.blobs_restored, report.blob_scan_bytes) == (0, 0, 0)
    remaining = hot(clocked, "SELECT seq_id FROM transaction_log ORDER BY seq_id")
    assert report.horizon == remaining[0][0]
    assert repr(report) == (f"<korvane.ArchiveReport links=2 concepts=1 log=2 blobs=0 "
                            f"restored=0 horizon={report.horizon}>")

    # Nothing lost or doubled: every log row is in exactly one file.
    with cold(clocked) as c:
        cold_seqs = [r[0] for r in c.execute("SELECT seq_id FROM transaction_log")]
        assert count(c, "concepts") == 1 and count(c, "links") == 2
        assert count(c, "archive_horizon") == 1
    assert sorted(cold_seqs + [r[0] for r in remaining]) == [r[0] for r in log_before]
    # The key lost every row: links_current holds none of it; c is gone from the hot file.
    assert hot(clocked, "SELECT COUNT(*) FROM links_current") == [(0,)]
    assert hot(clocked, "SELECT id FROM concepts ORDER BY id") == [("a",), ("b",)]
    assert clocked.audit_current() == 0

    assert [state(clocked.reconstruct(t)) for t in instants] == before
    assert [state(clocked.reconstruct_on(t, "main")) for t in instants] == before_on
    # A recorded instant below the hot log: edges refuses, reconstruct answers.
    with pytest.raises(korvane.RecordedInstantUnreachableError):
        clocked.edges(korvane.ReadPlan(recorded=instants[0]))


def test_a_file_begun_after_the_archive_was_lost_answers_only_from_its_beginning(clocked, clock):
    clocked.fork("side")  # main's rows are then read as a lineage's, on their own path
    clock.advance(60)
    instants = history(clocked, clock)
    assert clocked.archive(None).log_entries_archived == 2
    os.remove(clocked.archive_path)
    clocked.upsert_concept(concept("d"))
    clock.advance(3600)
    begun = stamp(clock)
    clocked.archive(None)  # begins a file that holds nothing the first one held
    later = stamp(clock)
    clock.advance(3600)
    clocked.upsert_concept(concept("e"))  # so `later` lies below the hot log's head
    for t in instants:
        for read in (clocked.reconstruct, lambda t: clocked.reconstruct_on(t, "main")):
            with pytest.raises(korvane.ReplayCorruptError,
                               match=f"was begun at {begun[:19]}.*, after the archive file"):
                read(t)
    # From its beginning on, the hot log answers as ever: the closed a -> b kept its
    # newest row hot; c, which only the lost file held, is gone.
    whole = state(clocked.reconstruct(later))
    assert set(whole[0]) == {"a", "b", "d"}
    assert [e[:3] for e in whole[1]] == [("a", "b", "rel")]
    assert state(clocked.reconstruct_on(later, "main"))[:2] == whole[:2]


@pytest.mark.parametrize("second", ["at a cutoff", "of a branch"])
def test_an_older_copy_of_the_archive_file_answers_no_instant_it_lacks(clocked, clock, db_path,
                                                                      second):
    clocked.fork("side")
    clocked.upsert_concept(concept("s", branch="side"))
    instants = history(clocked, clock)
    clocked.archive(instants[0])  # begins the file, moving nothing
    backup = str(clocked.archive_path) + ".bak"
    shutil.copyfile(clocked.archive_path, backup)
    if second == "at a cutoff":
        clocked.archive(None)  # a -> b leaves whole, its newest log row stays hot
    else:
        clocked.archive_branch("side")  # the whole ledger held s before it
    clocked.upsert_concept(concept("d"))
    newest = stamp(clock)
    whole = korvane.ReadPlan(valid=H1, recorded=newest)
    shown = clocked.edges(whole)
    assert [e[:2] for e in shown] == [("a", "b")]
    os.replace(backup, clocked.archive_path)  # the backup of the file alone comes back
    restored = open(clocked.archive_path, "rb").read()
    db = clocked
    for reopened in (False, True):
        if reopened:
            db.close()
            db = korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None)
        # The copy lacks the link the second session moved: reads fold the hot log.
        assert db.edges(whole) == shown
        # main's lineage lost nothing to a branch archive: its hot log answers.
        reads = [db.reconstruct] + [lambda t: db.reconstruct_on(t, "main")] * (
            second == "at a cutoff")
        for read in reads:
            with pytest.raises(korvane.ReplayCorruptError,
                               match="holds 1 archive sessions where this database recorded 2: "
                                     "it is an older copy"):
                read(instants[0])
        # No session writes into it: what it moved would be read beside what it lacks.
        with pytest.raises(korvane.EngineError, match="older copy of the file"):
            db.archive(None)
        assert open(db.archive_path, "rb").read() == restored
    os.rename(db.archive_path, backup)  # moved away: the next archive begins a new file
    db.archive(None)
    with pytest.raises(korvane.ReplayCorruptError, match="after the archive file"):
        db.reconstruct(instants[0])
    assert db.edges(whole) == shown
    db.close()


def test_an_archive_names_the_live_branches_that_held_rows_back(clocked, clock, caplog):
    """A branch forked before a retirement still reads what the retirement superseded, so
    nothing of it moves while the branch lives; the session says which branches held rows
    back, and moves them once those branches are archived."""
    caplog.set_level(logging.INFO, logger="korvane.temporal.archive")

    def held_back():
        flush_log()
        messages = [r.getMessage() for r in caplog.records
                    if r.name == "korvane.temporal.archive" and r.levelno == logging.INFO]
        caplog.clear()
        return messages

    for cid in "ab":
        clocked.upsert_concept(concept(cid))
    clocked.assert_edge(edge("a", "b"))
    clocked.fork("left")
    clocked.fork("right", "left")
    clock.advance(60)
    clocked.retire_edge("a", "b", "rel", JAN, H12)
    clocked.fork("after", "left")  # nothing it reads was superseded since
    clock.advance(60)
    report = clocked.archive(None)
    assert (report.links_archived, report.log_entries_archived) == (0, 0)
    (message,) = held_back()
    assert message.startswith("archive: rows recorded before 9999-12-31T23:59:59.999999Z stay")
    assert message.endswith(': "left", "right" (archive_branch moves a branch, and then what '
                            "it held can move)")
    for name in ("after", "right", "left"):
        clocked.archive_branch(name)
    report = clocked.archive(None)
    assert (report.links_archived, report.log_entries_archived) == (2, 1)
    assert held_back() == []


def test_archive_of_a_store_with_nothing_old(clocked, db_path):
    empty = clocked.archive(JAN)
    assert (empty.links_archived, empty.concepts_archived, empty.log_entries_archived,
            empty.horizon) == (0, 0, 0, None)
    assert repr(empty) == ("<korvane.ArchiveReport links=0 concepts=0 log=0 blobs=0 restored=0 "
                           "horizon=None>")
    assert os.path.exists(db_path.replace("ledger.db", "ledger_archive.db"))
    clocked.upsert_concept(concept("a"))
    again = clocked.archive(JAN)  # nothing recorded before it
    assert again.horizon == hot(clocked, "SELECT MIN(seq_id) FROM transaction_log")[0][0]
    with cold(clocked) as c:
        assert count(c, "archive_horizon") == 2
        tables = {r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    assert tables == {"links", "concepts", "transaction_log", "branches", "blobs",
                      "archive_horizon"}


@pytest.mark.parametrize("closing_fork,moved", [(False, 2), (True, 0)])
def test_a_fork_between_two_rows_keeps_them_hot(clocked, clock, closing_fork, moved):
    for cid in "ab":
        clocked.upsert_concept(concept(cid))
    clocked.assert_edge(edge("a", "b"))
    clock.advance(60)
    if closing_fork:
        clocked.fork("side")
    clock.advance(60)
    clocked.retire_edge("a", "b", "rel", JAN, H12)
    assert clocked.archive(None).links_archived == moved


def test_closed_at_the_cutoff_links_move_concepts_stay(clocked, clock):
    day5 = "2024-01-05T00:00:00.000000Z"
    for cid in "abc":
        clocked.upsert_concept(concept(cid))
    clocked.assert_edge(edge("a", "b", valid_to=day5))
    clocked.upsert_concept(concept("c", "C2", retired=True, valid_to=day5))
    clock.advance(86400 * 5)
    at_cutoff = clocked.archive(day5)
    assert (at_cutoff.links_archived, at_cutoff.concepts_archived) == (1, 0)
    after = clocked.archive("2024-01-05T00:00:00.000001Z")
    assert after.concepts_archived == 1


def test_a_retired_concept_leaves_with_its_annotations_and_embeddings(clocked, clock):
    clocked.register_model("m", 2)
    clocked.upsert_concept(concept("x"))
    clocked.upsert_concept(concept("y"))
    clocked.upsert_embeddings("m", [("x", [1.0, 0.0]), ("y", [0.0, 1.0])])
    clocked.write_analytics_annotations([korvane.Annotation("x", "l", "1"),
                                         korvane.Annotation("y", "l", "2")])
    clocked.upsert_concept(concept("x", title="X2", retired=True, valid_to=H1))
    clock.advance(3600)
    assert clocked.archive(None).concepts_archived == 1
    assert hot(clocked, "SELECT concept_id FROM embeddings_m") == [("y",)]
    assert hot(clocked, "SELECT concept_id FROM analytics_annotations") == [("y",)]
    assert hot(clocked, "SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH 'X2'") \
        == [(0,)]


def test_a_concept_the_archive_holds_under_another_row_stays_hot(clocked, clock):
    clocked.upsert_concept(concept("x", retired=True, valid_to=H1))
    clock.advance(3600)
    assert clocked.archive(None).concepts_archived == 1
    assert clocked.rehydrate(["x"]).concepts_rehydrated == 1
    with cold(clocked) as c:  # an older copy of x reappears in the archive file
        c.execute("INSERT INTO concepts (rowid_pk, id, title, valid_from, valid_to, "
                  "recorded_at, retired) VALUES (99, 'x', 'OLD', ?, ?, ?, 1)", (JAN, H1, JAN))
    clocked.register_model("m", 1)
    clocked.upsert_embeddings("m", [("x", [1.0])])
    clock.advance(3600)
    assert clocked.archive(None).concepts_archived == 0
    assert hot(clocked, "SELECT id FROM concepts") == [("x",)]
    assert hot(clocked, "SELECT concept_id FROM embeddings_m") == [("x",)]
    with cold(clocked) as c:
        assert c.execute("SELECT title FROM concepts").fetchall() == [("OLD",)]


# ---- blobs ----

def test_blob_sweep_moves_unreferenced_blobs_and_restores_named_ones(clocked, clock):
    kept = clocked.blob_put(b"kept")
    dropped = clocked.blob_put(b"dropped")
    clocked.upsert_concept(concept("k", content=f"see {kept}"))
    clock.advance(3600)
    first = clocked.archive(None)
    assert (first.blobs_archived, first.blobs_restored) == (1, 0)
    assert first.blob_scan_bytes > 0
    assert clocked.blob_stat(dropped).location == "cold"
    assert clocked.blob_get(dropped) == b"dropped"
    assert clocked.blob_stat(kept).location == "hot"

    # Named again by a hot payload: copied back, the archive keeps its copy.
    clocked.upsert_concept(concept("n", content=f"again {dropped}"))
    clock.advance(3600)
    restore_at = stamp(clock)
    second = clocked.archive(JAN)
    assert (second.blobs_archived, second.blobs_restored) == (0, 1)
    back = clocked.blob_stat(dropped)
    assert (back.location, back.size) == ("hot", 7)
    assert back.put_at == korvane._render_timestamp(restore_at)
    with cold(clocked) as c:
        assert count(c, "blobs") == 1


def test_a_blob_named_only_by_moving_log_rows_leaves_with_them(clocked, clock):
    digest = clocked.blob_put(b"payload")
    clocked.upsert_concept(concept("k", content=f"was {digest}"))
    clocked.upsert_concept(concept("k", title="K2", content="nothing now"))
    clock.advance(3600)
    report = clocked.archive(None)
    assert (report.log_entries_archived, report.blobs_archived) == (1, 1)


# ---- windowed archive ----

def test_windowed_archive_runs_one_session_per_window(clocked, clock):
    history(clocked, clock)  # three hours of writes from 2024-01-02T00:00
    cutoff = "2024-01-02T03:00:00.000000Z"  # exactly three windows after the oldest stamp
    reports = clocked.archive_windowed(cutoff, dt.timedelta(hours=1))
    assert len(reports) == 3
    assert sum(r.links_archived for r in reports) == 2
    with cold(clocked) as c:
        cutoffs = [r[0] for r in c.execute("SELECT cutoff FROM archive_horizon ORDER BY rowid")]
    assert cutoffs[-1] == cutoff and len(cutoffs) == 3
    assert cutoffs == sorted(cutoffs)


def test_windowed_archive_refusals(clocked, clock):
    # Nothing before the cutoff: one session, whatever the window.
    assert len(clocked.archive_windowed(JAN, 1e-12)) == 1
    clocked.upsert_concept(concept("a"))  # recorded at 2024-01-02T00:00:00
    clock.advance(5000)
    cutoff = "2024-01-02T01:08:17Z"  # 4097 seconds later
    with pytest.raises(korvane.ArchiveWindowError) as refused:
        clocked.archive_windowed(cutoff, 1)
    assert "would need 4097 sessions (limit 4096)" in str(refused.value)
    with pytest.raises(ValueError):
        clocked.archive_windowed(cutoff, dt.timedelta(0))
    with pytest.raises(korvane.InvalidTimestampError):
        clocked.archive_windowed("yesterday", 0)  # the cutoff is reported first
    with pytest.raises(korvane.ArchiveWindowError, match="zero-length window"):
        clocked.archive_windowed(cutoff, 1e-12)  # rounds to no nanoseconds


# ---- branch archive ----

def test_branch_archive_forgets_a_lineage(clocked, clock):
    clocked.upsert_concept(concept("a"))
    clocked.fork("side")
    clocked.upsert_concept(concept("s", branch="side"))
    clocked.assert_edge(edge("a", "s", branch="side"))
    clocked.write_analytics_annotations([korvane.Annotation("s", "l", "1")])
    blob = clocked.blob_put(b"unrelated")
    report = clocked.archive_branch("side")
    assert (report.links_archived, report.concepts_archived, report.log_entries_archived) \
        == (1, 1, 2)
    assert (report.blobs_archived, report.blobs_restored, report.blob_scan_bytes) == (0, 0, 0)
    assert report.horizon == hot(clocked, "SELECT MIN(seq_id) FROM transaction_log")[0][0]
    assert [b.id for b in clocked.branches()] == ["main"]
    assert hot(clocked, "SELECT COUNT(*) FROM analytics_annotations") == [(0,)]
    assert hot(clocked, "SELECT COUNT(*) FROM links_current") == [(0,)]
    assert hot(clocked, "SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH 'S'") \
        == [(0,)]
    assert hot(clocked, "SELECT id FROM concepts") == [("a",)]
    assert clocked.blob_stat(blob).location == "hot"
    with cold(clocked) as c:
        assert c.execute("SELECT branch_id, parent_id FROM branches").fetchall() \
            == [("side", "main")]
    with pytest.raises(korvane.UnknownBranchError):
        clocked.archive_branch("side")
    with pytest.raises(korvane.UnknownBranchError):
        clocked.query_as_of_edges(branch="side")


OLD_COLD_BRANCHES = """
    CREATE TABLE branches_old (branch_id TEXT NOT NULL PRIMARY KEY, parent_id TEXT,
        forked_at TEXT, created_at TEXT NOT NULL, archived_at TEXT NOT NULL);
    INSERT INTO branches_old SELECT * FROM branches;
    DROP TABLE branches;
    ALTER TABLE branches_old RENAME TO branches;
"""


@pytest.mark.parametrize("earlier_file", [False, True], ids=["this_build", "earlier_build"])
def test_a_name_archived_twice_keeps_both_archives(clocked, clock, earlier_file):
    """Each incarnation of a reused name is archived whole, and the archive file records
    both; a file whose branches were keyed by name alone is upgraded to hold both."""
    clocked.upsert_concept(concept("a"))
    reports = []
    for cid in ("x", "y"):
        clock.advance(60)
        clocked.fork("b")
        clock.advance(60)
        clocked.upsert_concept(concept(cid, branch="b"))
        clocked.assert_edge(edge(cid, "a", branch="b"))
        clock.advance(60)
        reports.append(clocked.archive_branch("b"))
        if earlier_file and cid == "x":
            with cold(clocked) as c:
                c.executescript(OLD_COLD_BRANCHES)
    assert [(r.links_archived, r.concepts_archived, r.log_entries_archived)
            for r in reports] == [(1, 1, 2)] * 2
    with cold(clocked) as c:
        rows = c.execute("SELECT branch_id, forked_at, created_at, archived_at FROM branches "
                         "ORDER BY created_at").fetchall()
        assert [r[0] for r in rows] == ["b", "b"]
        assert rows[0][1] == rows[0][2] < rows[0][3] < rows[1][1] == rows[1][2] < rows[1][3]
        assert c.execute("SELECT id FROM concepts ORDER BY id").fetchall() == [("x",), ("y",)]
        assert count(c, "links", "branch_id = 'b'") == 2
        assert count(c, "transaction_log", "branch_id = 'b'") == 4
    assert hot(clocked, "SELECT COUNT(*) FROM transaction_log WHERE branch_id = 'b'") == [(0,)]
    assert [b.id for b in clocked.branches()] == ["main"]


def test_branch_archive_refusals_leave_everything_in_place(clocked, db_path):
    clocked.upsert_concept(concept("a"))
    clocked.fork("parent")
    clocked.fork("child", "parent")
    clocked.upsert_concept(concept("p", branch="parent"))
    clocked.assert_edge(edge("a", "p", branch="child"))  # another lineage names p
    cases = [
        ("main", korvane.BranchNotArchivableError, "it is the trunk"),
        ("nope", korvane.UnknownBranchError, None),
        ("parent", korvane.BranchNotArchivableError, "it has descendants"),
    ]
    for name, error, reason in cases:
        with pytest.raises(error) as refused:
            clocked.archive_branch(name)
        if reason:
            assert refused.value.reason.startswith(reason)
    with pytest.raises(korvane.InvalidBranchIdError):
        clocked.archive_branch("")
    # The child first (its link naming p goes with it), then the parent.
    clocked.archive_branch("child")
    assert clocked.archive_branch("parent").concepts_archived == 1


def test_branch_archive_refuses_a_concept_named_by_another_lineage(clocked):
    clocked.upsert_concept(concept("a"))
    clocked.fork("side")
    clocked.upsert_concept(concept("s", branch="side"))
    clocked.assert_edge(edge("s", "a", valid_to=H6))  # on main, closed
    with pytest.raises(korvane.BranchNotArchivableError) as refused:
        clocked.archive_branch("side")
    assert refused.value.reason.startswith("concept s was minted here")
    assert [b.id for b in clocked.branches()] == ["main", "side"]


def test_branch_archive_keeps_a_concept_the_archive_holds_under_another_instant(clocked):
    """The archive file keeps a row per version of a concept: an older version of the id
    stays beside the one the branch archive moves. The same version with other values
    (which no store writes) cannot be copied, and refuses the archive."""
    clocked.fork("side")
    clocked.upsert_concept(concept("s", branch="side"))
    clocked.archive(JAN)  # lays the archive file's tables
    (recorded,), = hot(clocked, "SELECT recorded_at FROM concepts WHERE id = 's'")
    with cold(clocked) as c:
        c.execute("INSERT INTO concepts (id, title, valid_from, valid_to, recorded_at) "
                  "VALUES ('s', 'CLASH', ?, ?, ?)", (JAN, H1, recorded))
    with pytest.raises(korvane.BranchNotArchivableError) as refused:
        clocked.archive_branch("side")
    assert refused.value.reason.startswith(
        "concept s is held by the archive file under the same id and instant")
    assert hot(clocked, "SELECT id, branch_id FROM concepts") == [("s", "side")]
    assert [b.id for b in clocked.branches()] == ["main", "side"]
    with cold(clocked) as c:
        c.execute("UPDATE concepts SET title = 'OLD', recorded_at = ? WHERE title = 'CLASH'",
                  (JAN,))
    assert clocked.archive_branch("side").concepts_archived == 1
    with cold(clocked) as c:
        assert c.execute("SELECT title FROM concepts ORDER BY recorded_at").fetchall() == [
            ("OLD",), ("S",)]


# ---- rehydrate ----

def test_rehydrate_without_work_creates_nothing(clocked):
    assert repr(clocked.rehydrate([])) == "<korvane.RehydrateReport concepts=0 rowids_reassigned=0>"
    assert clocked.rehydrate(["x"]).concepts_rehydrated == 0
    assert not os.path.exists(clocked.archive_path)
    with pytest.raises(TypeError, match="ids"):
        clocked.rehydrate("x")
    with pytest.raises(TypeError, match=r"ids\[1\]"):
        clocked.rehydrate(["x", 1])


def test_rehydrate_brings_concepts_back_as_archived(clocked, clock):
    clocked.upsert_concept(concept("a"))
    for cid in ("x", "y"):
        clocked.upsert_concept(concept(cid, retired=True, valid_to=H1, content=f"word{cid}"))
    clock.advance(3600)
    instants = [stamp(clock)]
    before = state(clocked.reconstruct(instants[0]))
    rowids = dict(hot(clocked, "SELECT id, rowid_pk FROM concepts"))
    assert clocked.archive(None).concepts_archived == 2
    log_rows = hot(clocked, "SELECT COUNT(*) FROM transaction_log")
    with cold(clocked) as c:  # y's archived rowid is one a holds
        c.execute("UPDATE concepts SET rowid_pk = ? WHERE id = 'y'", (rowids["a"],))
    # Ids the archive does not hold are skipped.
    report = clocked.rehydrate(["x", "missing", "y"])
    assert (report.concepts_rehydrated, report.rowids_reassigned) == (2, 1)
    assert hot(clocked, "SELECT rowid_pk FROM concepts WHERE id = 'x'") == [(rowids["x"],)]
    for word in ("wordx", "wordy"):  # both indexed under the rowid they received
        assert hot(clocked, "SELECT COUNT(*) FROM concepts_fts WHERE concepts_fts MATCH ?",
                   word) == [(1,)]
    assert hot(clocked, "SELECT COUNT(*) FROM transaction_log") == log_rows
    assert state(clocked.reconstruct(instants[0])) == before
    with cold(clocked) as c:
        assert count(c, "concepts") == 0


def test_rehydrate_refuses_an_archived_lineage_before_and_after_its_name_is_forked_again(
        clocked, clock):
    clocked.fork("side")
    clocked.upsert_concept(concept("s", branch="side"))
    clocked.upsert_concept(concept("m", retired=True, valid_to=H1))
    clocked.archive_branch("side")
    clock.advance(3600)
    clocked.archive(None)
    for forked_again in (False, True):
        if forked_again:
            clocked.fork("side")
        with pytest.raises(korvane.BranchArchivedError) as refused:
            clocked.rehydrate(["m", "s"])
        assert (refused.value.branch, refused.value.concept) == ("side", "s")
        assert hot(clocked, "SELECT COUNT(*) FROM concepts") == [(0,)]  # m did not move either
    # The new side's own concepts come back; the archived side's stay in the archive.
    clocked.upsert_concept(concept("n", branch="side", retired=True, valid_to=H1))
    clock.advance(3600)
    assert clocked.archive(None).concepts_archived == 1
    assert clocked.rehydrate(["m", "n"]).concepts_rehydrated == 2
    assert hot(clocked, "SELECT id, branch_id FROM concepts ORDER BY id") == [
        ("m", "main"), ("n", "side")]


def test_a_name_forked_again_archives_the_ids_it_reused(clocked, clock):
    """The new branch of an archived name writes an id the archived one minted: it archives
    like any branch, both versions stay in the archive file, and each answers for its own
    time; neither comes back."""
    clocked.upsert_concept(concept("a"))
    instants = []
    for title in ("FIRST", "SECOND"):
        clocked.fork("b")
        clock.advance(60)
        clocked.upsert_concept(concept("x", title=title, branch="b"))
        clock.advance(60)
        instants.append(stamp(clock))
        clock.advance(60)
        assert clocked.archive_branch("b").concepts_archived == 1
        clock.advance(60)
    with cold(clocked) as c:
        assert c.execute("SELECT title, branch_id FROM concepts ORDER BY recorded_at"
                         ).fetchall() == [("FIRST", "b"), ("SECOND", "b")]
    assert [clocked.reconstruct(t).concepts["x"].title for t in instants] == ["FIRST", "SECOND"]
    assert "x" not in clocked.reconstruct(None).concepts
    clocked.fork("b")
    with pytest.raises(korvane.BranchArchivedError):
        clocked.rehydrate(["x"])
    assert hot(clocked, "SELECT COUNT(*) FROM concepts WHERE id = 'x'") == [(0,)]


@pytest.mark.parametrize("written_on", ["main", "side"])
def test_rehydrate_of_an_id_held_again_is_refused_and_writes_nothing(clocked, clock, written_on):
    """An archived concept written again (on its own lineage or minted by another one since)
    cannot come back over its newer row."""
    clocked.fork("side")
    for cid in ("x", "y"):
        clocked.upsert_concept(concept(cid, retired=True, valid_to=H1))
    clock.advance(3600)
    assert clocked.archive(None).concepts_archived == 2
    clocked.upsert_concept(concept("x", title="AGAIN",
                                   branch=None if written_on == "main" else written_on))
    with pytest.raises(korvane.InvalidIdError) as refused:
        clocked.rehydrate(["y", "x"])
    assert refused.value.id == "x"
    assert refused.value.reason.startswith(
        f"the main file holds it again (on branch {written_on}, recorded at ")
    with cold(clocked) as c:  # the instant named is the archived version's own
        (archived,) = c.execute("SELECT recorded_at FROM concepts WHERE id = 'x'").fetchone()
    assert f"written after its version recorded at {archived} was archived" in str(refused.value)
    assert hot(clocked, "SELECT id, title FROM concepts") == [("x", "AGAIN")]  # y stayed
    with cold(clocked) as c:
        assert c.execute("SELECT id FROM concepts ORDER BY id").fetchall() == [("x",), ("y",)]
    assert clocked.rehydrate(["y"]).concepts_rehydrated == 1


@pytest.mark.parametrize("ids,repeated", [
    (["x", "y", "x"], "x"),
    # The repeat in the next chunk of 400: refused all the same, the first chunk unwritten.
    (["x"] + [f"n{i}" for i in range(399)] + ["y", "x"], "x"),
    (["x", "a\0b", "a\0b"], "a\0b"),
], ids=["in one chunk", "across chunks", "holding NUL"])
def test_rehydrate_of_an_id_named_twice_is_refused_and_writes_nothing(clocked, clock, ids,
                                                                       repeated):
    for cid in ("x", "y", "a\0b"):
        clocked.upsert_concept(concept(cid, retired=True, valid_to=H1))
    clock.advance(3600)
    assert clocked.archive(None).concepts_archived == 3
    with pytest.raises(korvane.InvalidIdError) as refused:
        clocked.rehydrate(ids)
    assert (refused.value.id, refused.value.written) == (repeated, None)
    assert refused.value.reason.startswith("named more than once in one rehydrate call")
    assert hot(clocked, "SELECT COUNT(*) FROM concepts") == [(0,)]
    with cold(clocked) as c:
        assert count(c, "concepts") == 3


def test_rehydrate_reads_every_byte_of_an_id(clocked, clock):
    """Ids that differ after a NUL, or hold what JSON escapes, each come back alone."""
    ids = ["n", "n\0a", "n\0b", 'q"\\/\u00e9\t', "\U0001f600"]
    for cid in ids:
        clocked.upsert_concept(concept(cid, retired=True, valid_to=H1))
    clock.advance(3600)
    assert clocked.archive(None).concepts_archived == len(ids)
    back = ["n\0a", 'q"\\/\u00e9\t', "\U0001f600", "absent\0"]
    assert clocked.rehydrate(back).concepts_rehydrated == 3
    assert sorted(r[0] for r in hot(clocked, "SELECT id FROM concepts")) == sorted(back[:3])
    with cold(clocked) as c:
        assert sorted(r[0] for r in c.execute("SELECT id FROM concepts")) == ["n", "n\0b"]


# ---- the archive file across builds ----

def test_an_archive_file_from_before_lineages_is_upgraded(clocked, clock):
    with cold(clocked) as c:
        c.executescript("""
            CREATE TABLE links (source_id TEXT NOT NULL, target_id TEXT NOT NULL,
                edge_type TEXT NOT NULL, valid_from TEXT NOT NULL, recorded_at TEXT NOT NULL,
                valid_to TEXT NOT NULL, weight REAL NOT NULL, properties TEXT NOT NULL,
                PRIMARY KEY (source_id, target_id, edge_type, valid_from, recorded_at));
            CREATE TABLE concepts (rowid_pk INTEGER, id TEXT NOT NULL PRIMARY KEY,
                title TEXT NOT NULL, content TEXT NOT NULL DEFAULT '', embedding_model TEXT,
                valid_from TEXT NOT NULL, valid_to TEXT NOT NULL, recorded_at TEXT NOT NULL,
                retired INTEGER NOT NULL DEFAULT 0);
            CREATE TABLE transaction_log (seq_id INTEGER PRIMARY KEY, table_name TEXT NOT NULL,
                entity_id TEXT NOT NULL, operation TEXT NOT NULL, payload TEXT NOT NULL,
                recorded_at TEXT NOT NULL);
            INSERT INTO links VALUES ('p', 'q', 'rel', '2020-01-01T00:00:00.000000Z',
                '2020-01-01T00:00:00.000000Z', '2020-02-01T00:00:00.000000Z', 1.0, '{}');
            INSERT INTO concepts VALUES (7, 'old', 'Old', '', NULL,
                '2020-01-01T00:00:00.000000Z', '2020-02-01T00:00:00.000000Z',
                '2020-01-01T00:00:00.000000Z', 1);
        """)
    # A rehydration reads the old file as it is, without upgrading it.
    assert clocked.rehydrate(["nothing"]).concepts_rehydrated == 0
    clocked.archive(JAN)
    with cold(clocked) as c:
        assert c.execute("SELECT branch_id, extra FROM concepts").fetchall() == [("main", "{}")]
        key = [r[1] for r in c.execute("PRAGMA table_info(links)") if r[5] > 0]
        assert "branch_id" in key and len(key) == 6
        assert [r[1] for r in c.execute("PRAGMA table_info(concepts)") if r[5] > 0] == [
            "id", "recorded_at"]
        assert c.execute("SELECT branch_id, weight FROM links").fetchall() == [("main", 1.0)]
        assert count(c, "sqlite_master", "name = 'idx_cold_txlog_fold_partition'") == 1
        assert count(c, "sqlite_master", "name = 'idx_cold_txlog_branch_time'") == 1
        assert count(c, "sqlite_master", "name = 'idx_cold_links_branch_end'") == 1
    assert clocked.rehydrate(["old"]).concepts_rehydrated == 1
    assert hot(clocked, "SELECT rowid_pk, branch_id FROM concepts") == [(7, "main")]


def test_a_rehydration_lays_the_read_indexes_an_earlier_build_left_out(clocked, clock):
    # Without them each whole read at a recorded instant scans the archived links.
    history(clocked, clock)
    clocked.archive(None)
    indexes = ["idx_cold_txlog_fold_partition", "idx_cold_txlog_branch_time",
               "idx_cold_links_branch_end"]
    with cold(clocked) as c:
        for name in indexes:
            c.execute(f"DROP INDEX {name}")
    assert clocked.rehydrate(["nothing"]).concepts_rehydrated == 0
    with cold(clocked) as c:
        assert [count(c, "sqlite_master", f"name = '{n}'") for n in indexes] == [1, 1, 1]


def test_a_leaked_session_marker_is_refused_at_open(db_path):
    korvane.Database.open(db_path, snapshot_every_entries=None).close()
    with sqlite3.connect(db_path) as c:
        c.execute("CREATE TABLE korvane_archive_session (x)")
    with pytest.raises(korvane.ArchiveSessionLeakedError):
        korvane.Database.open(db_path, snapshot_every_entries=None)


# ---- a session that died between its two transactions ----

def test_rows_left_in_both_files_are_settled_by_the_next_session(db_path, tmp_path):
    """The copy committed and the delete never ran: simulated by putting back the main file
    from before a successful session, beside the archive file it wrote."""
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    with korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None) as db:
        history(db, clock)
        db.checkpoint()
    saved = tmp_path / "saved.db"
    saved.write_bytes(open(db_path, "rb").read())
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        moved = db.archive(DAY3)
        after_hot = hot(db, "SELECT seq_id FROM transaction_log ORDER BY seq_id")
    for suffix in ("-wal", "-shm"):
        if os.path.exists(db_path + suffix):
            os.remove(db_path + suffix)
    open(db_path, "wb").write(saved.read_bytes())

    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        # Rehydration of the doubled concept only drops the archive's copy...
        with cold(db) as c:
            saved_cold = c.execute("SELECT * FROM concepts").fetchall()
        assert db.rehydrate(["c"]).concepts_rehydrated == 0
        with cold(db) as c:
            assert count(c, "concepts") == 0
            c.executemany("INSERT INTO concepts VALUES (?,?,?,?,?,?,?,?,?,?,?)", saved_cold)
        # ...and the archive at the same cutoff deletes what the archive already holds.
        again = db.archive(DAY3)
        assert (again.links_archived, again.log_entries_archived) == (0, 0)
        assert again.concepts_archived == moved.concepts_archived == 1
        assert hot(db, "SELECT seq_id FROM transaction_log ORDER BY seq_id") == after_hot
        assert hot(db, "SELECT COUNT(*) FROM links") == [(0,)]
        with cold(db) as c:
            assert (count(c, "links"), count(c, "concepts"), count(c, "transaction_log")) \
                == (2, 1, moved.log_entries_archived)
