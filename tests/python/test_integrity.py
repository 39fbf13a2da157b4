"""links_current integrity: the audit, the one-transaction repair and the chunked one,
against drift made by another connection on the file, and the RebuildReport value."""

import inspect
import sqlite3

import pytest

import korvane
from conftest import concept, edge

PROJECTION_ROWS = """
    SELECT COUNT(*) FROM (
        SELECT ROW_NUMBER() OVER (
                   PARTITION BY source_id, target_id, edge_type, valid_from, branch_id
                   ORDER BY recorded_at DESC) AS rn
        FROM links) WHERE rn = 1"""


def seed(db):
    for cid in "abcd":
        db.upsert_concept(concept(cid))
    db.assert_edge(edge("a", "b"))
    db.assert_edge(edge("a", "b", weight=2.0))  # a restatement: still one belief
    db.assert_edge(edge("a", "c", weight=0.5))
    db.assert_edge(edge("c", "d"))


def outside(db_path, sql):
    conn = sqlite3.connect(db_path)
    try:
        with conn:
            conn.execute(sql)
        return conn.execute(PROJECTION_ROWS).fetchone()[0]
    finally:
        conn.close()


def test_audit_is_zero_on_an_empty_store_and_after_writes(db):
    assert db.audit_current() == 0
    seed(db)
    assert db.audit_current() == 0


DRIFTS = [
    ("DELETE FROM links_current WHERE source_id = 'c'", 1),
    ("UPDATE links_current SET weight = 9.0 WHERE source_id = 'a' AND target_id = 'c'", 2),
    ("INSERT INTO links_current VALUES ('d', 'a', 'rel', '2024-01-01T00:00:00.000000Z', "
     "'9999-12-31T23:59:59.999999Z', 1.0, '{}', '2024-01-01T00:00:00.000000Z', 'main')", 1),
]


@pytest.mark.parametrize("repair", ["rebuild_current", "rebuild_current_chunked"])
@pytest.mark.parametrize("sql,n", DRIFTS, ids=["deleted", "weight changed", "unbacked row"])
def test_drift_made_outside_is_found_and_repaired(db, db_path, repair, sql, n):
    seed(db)
    projected = outside(db_path, sql)
    with pytest.raises(korvane.CurrentDriftError) as raised:
        db.audit_current()
    assert raised.value.n == n
    report = getattr(db, repair)()
    assert type(report) is korvane.RebuildReport
    assert (report.rows_rebuilt, report.drift_after) == (projected, 0) == (3, 0)
    assert db.audit_current() == 0


def test_rebuild_report_is_a_value(db):
    seed(db)
    one, chunked = db.rebuild_current(), db.rebuild_current_chunked()
    assert repr(one) == "<korvane.RebuildReport rows=3 drift_after=0>"
    assert one == chunked and not (one != chunked)
    assert one is not chunked
    db.upsert_concept(concept("e"))
    db.assert_edge(edge("e", "a"))
    assert db.rebuild_current() != one
    assert (one == 3, one != 3, one == "x") == (False, True, False)
    with pytest.raises(TypeError):
        hash(one)
    with pytest.raises(TypeError):
        korvane.RebuildReport()
    with pytest.raises(AttributeError):
        one.rows_rebuilt = 7
    assert korvane.RebuildReport.drift_after.__doc__.startswith(
        "Drift measured **after** the rebuild, so `0` is the success condition.")


@pytest.mark.parametrize("name", ["audit_current", "rebuild_current", "rebuild_current_chunked"])
def test_text_signatures(name):
    method = getattr(korvane.Database, name)
    assert str(inspect.signature(method)) == "()"
    assert method.__text_signature__ == "($self)"


def test_the_store_reopens_after_a_chunked_rebuild(db_path):
    # The rebuild lays the table's missing objects again: the file must still pass
    # open's checks, and the table must still be kept by its trigger.
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        seed(db)
        outside(db_path, "DROP TRIGGER trg_links_current_sync")
        outside(db_path, "DROP INDEX idx_lc_open_interval")
        assert db.rebuild_current_chunked().rows_rebuilt == 3
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.assert_edge(edge("d", "a"))
        assert db.audit_current() == 0
        assert db.rebuild_current().rows_rebuilt == 4
