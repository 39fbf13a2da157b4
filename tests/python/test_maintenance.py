"""Checkpoints, extra-field indexes and the diagnostic path: checkpoint() and its
CheckpointReport, register_extra_index(path), diagnostic_query(sql, params=None) and
explain(sql)."""

import inspect
import os
import re
import sqlite3
import struct
import threading
import time

import pytest

import korvane
from conftest import JAN, concept, run_threads

OPEN = korvane.OPEN


# ---- checkpoint ----

def test_checkpoint_report(db):
    db.upsert_concept(concept("c1"))
    moved = db.checkpoint()
    assert type(moved) is korvane.CheckpointReport
    assert (moved.busy, moved.log_frames) == (False, 0)
    assert moved.checkpointed_frames > 0
    assert moved.is_complete() is True
    assert repr(moved) == (
        f"CheckpointReport(busy=False, log_frames=0, checkpointed_frames={moved.checkpointed_frames})")

    idle = db.checkpoint()
    assert repr(idle) == "CheckpointReport(busy=False, log_frames=0, checkpointed_frames=0)"
    # A value with identity equality, read-only.
    assert idle == idle and idle != db.checkpoint()
    with pytest.raises(AttributeError):
        idle.busy = True


def wal_frames(path):
    """(frames in the WAL, frames copied back into the file), as the WAL index's header
    says: mxFrame at byte 16 and nBackfill at byte 96, in the machine's byte order."""
    with open(f"{path}-shm", "rb") as index:
        head = index.read(100)
    return struct.unpack_from("=I", head, 16)[0], struct.unpack_from("=I", head, 96)[0]


@pytest.mark.parametrize("autocheckpoint, finished", [(16, True), ("disabled", False)])
def test_a_checkpoint_a_reader_held_back_is_finished_once_the_reader_ends(
        db_path, autocheckpoint, finished):
    # The automatic checkpoint runs at a commit, and copies back only what no reader's
    # snapshot still needs: what the reader held back is finished once it ends, with no
    # commit after it, or every read that maps the file looks each page it touches up
    # among the frames left. Turned off, it stays off.
    with korvane.Database.open(db_path, snapshot_every_entries=None,
                               wal_autocheckpoint=autocheckpoint) as db:
        db.upsert_concept(concept("c0"))
        reader = sqlite3.connect(db_path, isolation_level=None)
        reader.execute("BEGIN")
        reader.execute("SELECT COUNT(*) FROM concepts").fetchall()
        db.write_concepts([concept(f"c{i}") for i in range(1, 300)])
        frames, copied = wal_frames(db_path)
        assert frames >= 16 and copied < frames
        reader.execute("COMMIT")
        reader.close()
        deadline = time.monotonic() + 10
        while wal_frames(db_path)[1] < frames and time.monotonic() < deadline and finished:
            time.sleep(0.02)
        assert (wal_frames(db_path) == (frames, frames)) is finished
        assert len(db.traverse_ids("c0")) == 1


def test_several_writers_at_once_keep_the_wal_short(db_path):
    # The engine starts the WAL again only at a write whose snapshot found every frame
    # copied back; with four handles writing at once, another one commits during every
    # checkpoint that does not hold the write lock, and the WAL would grow by every write.
    pages, writers, rows = 64, 4, 400
    korvane.Database.open(db_path, snapshot_every_entries=None).close()
    handles = [korvane.Database.open(db_path, snapshot_every_entries=None,
                                     wal_autocheckpoint=pages) for _ in range(writers)]

    def write(index):
        for n in range(rows):
            handles[index].upsert_concept(concept(f"w{index}-{n}"))

    try:
        run_threads(writers, write)
        # The WAL's length is the furthest any write reached: a frame is a page and its
        # 24-byte header, after the file's 32-byte header.
        assert os.path.getsize(f"{db_path}-wal") <= 32 + 3_000 * (4096 + 24)
        stored = sqlite3.connect(db_path).execute("SELECT COUNT(*) FROM concepts").fetchone()
        assert stored == (writers * rows,)
    finally:
        for handle in handles:
            handle.close()


def test_checkpoint_report_docs():
    cls = korvane.CheckpointReport
    first = {name: getattr(cls, name).__doc__.split(". ")[0] for name in
             ("busy", "log_frames", "checkpointed_frames")}
    assert first == {"busy": "True when SQLite gave up waiting for a reader or writer",
                     "log_frames": "Frames left in the WAL afterwards",
                     "checkpointed_frames": "Frames moved back into the database file"}
    assert cls.is_complete.__doc__.startswith(
        "True when the WAL was fully reclaimed: not busy, and nothing left.")
    assert str(inspect.signature(cls.is_complete)) == "()"


def test_checkpoint_counts_as_its_own_kind(db):
    db.checkpoint()
    assert [(k.kind, k.turns) for k in db.metrics().kinds] == [("checkpoint", 1)]


# ---- register_extra_index ----

def extra_indexes(db):
    return db.diagnostic_query(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' "
        "AND name LIKE 'idx_concepts_extra_%' AND name != 'idx_concepts_extra_layer' ORDER BY name")


def test_register_extra_index_is_idempotent_and_used(db):
    assert db.register_extra_index("$.owner.team") is None
    assert db.register_extra_index(path="$.owner.team") is None
    assert extra_indexes(db) == [(
        "idx_concepts_extra_owner_team",
        "CREATE INDEX idx_concepts_extra_owner_team ON concepts "
        "(json_extract(extra, '$.owner.team'))")]
    plan = db.explain("SELECT id FROM concepts WHERE json_extract(extra, '$.owner.team') = 'x'")
    assert any("idx_concepts_extra_owner_team" in row for row in plan), plan


@pytest.mark.parametrize("first,second", [("$.a.b", "$.a_b"), ("$.Name", "$.name")])
def test_register_extra_index_refuses_a_path_whose_index_name_is_taken(db, first, second):
    db.register_extra_index(first)
    before = extra_indexes(db)
    name = "idx_concepts_extra_" + first[2:].replace(".", "_").lower()
    with pytest.raises(ValueError) as raised:
        db.register_extra_index(second)
    message = str(raised.value)
    assert message.startswith(
        f"register_extra_index() argument 'path': path '{second}' maps to index {name}, which "
        f"already exists over '{first}'"), message
    assert "nothing was created" in message
    assert extra_indexes(db) == before
    # Nothing was queued either.
    assert [k.turns for k in db.metrics().kinds if k.kind == "register_extra_index"] == [1]
    db.register_extra_index(first)  # the holder itself stays a no-op


@pytest.mark.parametrize("path", ["", "$", "$.", "$.a..b", "$.a.", "a.b", "$.a-b", "$.a b",
                                  "$.a[0]", "$.é"])
def test_register_extra_index_refuses_a_malformed_path(db, path):
    with pytest.raises(korvane.InvalidExtraPathError) as raised:
        db.register_extra_index(path)
    assert raised.value.path == path
    assert db.metrics().kinds == []


def test_register_extra_index_wants_a_str(db):
    with pytest.raises(TypeError, match=r"register_extra_index\(\) argument 'path'"):
        db.register_extra_index(b"$.a")


# ---- diagnostic_query ----

def test_rows_are_tuples_of_stored_values(db):
    db.upsert_concept(concept("c1"))
    assert db.diagnostic_query("SELECT 1, 'a', NULL") == [(1, "a", None)]
    assert type(db.diagnostic_query("SELECT 1")[0]) is tuple
    assert db.diagnostic_query("SELECT 2.5, x'00ff'") == [(2.5, b"\x00\xff")]
    # A timestamp is the stored text, not a datetime.
    assert db.diagnostic_query("SELECT valid_from, valid_to FROM concepts") == [(JAN, OPEN)]
    assert db.diagnostic_query("SELECT id FROM concepts WHERE 0") == []


def test_only_the_first_statement_runs(db):
    assert db.diagnostic_query("SELECT 1; SELECT 2") == [(1,)]
    assert db.diagnostic_query("SELECT 1; DELETE FROM concepts") == [(1,)]


def test_a_write_raises_and_changes_nothing(db):
    db.upsert_concept(concept("c1"))
    for sql in ("DELETE FROM concepts", "UPDATE concepts SET title = 'x'",
                "INSERT INTO kv_store VALUES ('k', 'v', '2024-01-01T00:00:00.000000Z')"):
        with pytest.raises(korvane.EngineError, match="readonly"):
            db.diagnostic_query(sql)
    assert db.diagnostic_query("SELECT id, title FROM concepts") == [("c1", "C1")]


def test_what_a_statement_leaves_does_not_reach_the_next(db):
    assert db.diagnostic_query("BEGIN") == []
    assert db.diagnostic_query("BEGIN") == []  # the first was rolled back in between
    db.diagnostic_query("CREATE TEMP TABLE scratch (x)")
    with pytest.raises(korvane.EngineError, match="no such table"):
        db.diagnostic_query("SELECT * FROM scratch")
    db.diagnostic_query("ATTACH ? AS other", [":memory:"])
    assert "other" not in [r[1] for r in db.diagnostic_query("PRAGMA database_list")]


@pytest.mark.parametrize("sql", ["", "   ", "-- a comment", "/* c */ ;", ";"])
def test_a_text_without_a_statement_is_refused(db, sql):
    for call in (db.diagnostic_query, db.explain):
        with pytest.raises(ValueError, match=rf"^{call.__name__}\(\) argument 'sql' holds no SQL "
                                             "statement"):
            call(sql)


def test_a_vanished_file(db, db_path):
    os.remove(db_path)
    with pytest.raises(korvane.DiagnosticConnError) as raised:
        db.diagnostic_query("SELECT 1")
    assert raised.value.path == db_path
    assert raised.value.reason == "the file does not exist, and a read-only open cannot create it"
    assert not os.path.exists(db_path)


class Indexed:
    def __index__(self):
        return 7


class Real:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize("value,stored", [
    (None, None),
    (True, 1), (False, 0),
    (-(2**63), -(2**63)), (Indexed(), 7),
    (2**64, float(2**64)),  # too large for an integer: the nearest real
    (1.5, 1.5), (Real(), 0.25),
    ("text", "text"), ("", ""),
    (b"\x00\x01", b"\x00\x01"), (bytearray(b"ab"), b"ab"), (memoryview(b"cd"), b"cd"),
    ([1, 255], b"\x01\xff"), ((), b""),
])
def test_parameter_conversion(db, value, stored):
    [(got, kind)] = db.diagnostic_query("SELECT ?1, typeof(?1)", [value])
    assert got == stored and type(got) is type(stored)
    assert kind == {type(None): "null", int: "integer", float: "real", str: "text",
                    bytes: "blob"}[type(stored)]


UNBINDABLE = ("cannot bind {} as a SQL parameter; pass None, int, float, str or bytes. A datetime "
              "must be passed as its canonical string \u2014 see korvane.OPEN for the stored form")


@pytest.mark.parametrize("value,name", [
    ({}, "dict"), (object(), "object"), ([256], "list"), ([1, "x"], "list"), ({1}, "set"),
    (2**1100, "int"),  # beyond even a real
])
def test_a_parameter_no_rule_takes(db, value, name):
    with pytest.raises(TypeError) as raised:
        db.diagnostic_query("SELECT ?", [value])
    assert str(raised.value) == UNBINDABLE.format(name)


def test_a_datetime_parameter_names_the_stored_form(db):
    import datetime as dt
    with pytest.raises(TypeError, match=re.escape(UNBINDABLE.format("datetime"))):
        db.diagnostic_query("SELECT ?", [dt.datetime.now()])


def test_params_is_any_iterable(db):
    sql = "SELECT ?, ?"
    assert db.diagnostic_query(sql, [1, "a"]) == [(1, "a")]
    assert db.diagnostic_query(sql, params=(1, "a")) == [(1, "a")]
    assert db.diagnostic_query(sql, (x for x in (1, "a"))) == [(1, "a")]
    assert db.diagnostic_query(sql, "ab") == [("a", "b")]  # one text per character
    assert db.diagnostic_query("SELECT 1", None) == [(1,)]
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        db.diagnostic_query("SELECT ?", 5)

    def failing():
        yield 1
        raise KeyError("from the iterator")

    with pytest.raises(KeyError, match="from the iterator"):
        db.diagnostic_query(sql, failing())
    with pytest.raises(korvane.EngineError):
        db.diagnostic_query("SELECT ?", [1, 2])  # more values than placeholders


def test_signatures():
    db = korvane.Database
    assert str(inspect.signature(db.diagnostic_query)) == "(sql, params=None)"
    assert str(inspect.signature(db.explain)) == "(sql)"
    assert str(inspect.signature(db.register_extra_index)) == "(path)"
    assert str(inspect.signature(db.checkpoint)) == "()"


def test_sql_must_be_a_str(db):
    with pytest.raises(TypeError, match=r"diagnostic_query\(\) argument 'sql'"):
        db.diagnostic_query(b"SELECT 1")
    with pytest.raises(TypeError, match=r"explain\(\) argument 'sql'"):
        db.explain(None)


def test_diagnostic_calls_of_one_handle_do_not_interfere(db):
    # Each thread leaves a transaction open; every next call must still find a clean
    # connection, whichever thread made it.
    errors = []

    def worker():
        try:
            for _ in range(50):
                assert db.diagnostic_query("BEGIN") == []
                assert db.diagnostic_query("SELECT 1") == [(1,)]
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


# ---- explain ----

def test_explain_keeps_the_detail_texts(db):
    plan = db.explain("SELECT * FROM concepts WHERE id = 'x'")
    assert plan and all(type(row) is str for row in plan)
    assert any(row.startswith("SEARCH concepts") for row in plan), plan
    # Only the first statement of the text is explained.
    assert db.explain("SELECT 1; SELECT * FROM concepts") == db.explain("SELECT 1")
    with pytest.raises(korvane.EngineError, match="no such table"):
        db.explain("SELECT * FROM missing")


def test_explain_sees_an_index_registered_after_a_diagnostic_read(db):
    db.upsert_concept(concept("a"))
    db.diagnostic_query("SELECT count(*) FROM concepts")
    db.register_extra_index("$.a.b")
    plan = db.explain("SELECT id FROM concepts WHERE json_extract(extra,'$.a.b') = 1")
    assert any("idx_concepts_extra_a_b" in row for row in plan), plan


# The diagnostic connection writes no file, and moves no process-wide file setting.
@pytest.mark.parametrize("sql,match", [
    ("VACUUM INTO '{dir}/copy.db'", "VACUUM INTO would write"),
    ("PRAGMA journal_mode = DELETE", "cannot change the journal mode"),
    ("PRAGMA wal_checkpoint(TRUNCATE)", "cannot checkpoint"),
    ("PRAGMA temp_store_directory = '{dir}'", "temp_store_directory would move"),
    ("PRAGMA data_store_directory = '{dir}'", "data_store_directory would move"),
])
def test_statements_that_would_write_a_file_are_refused(db, tmp_path, sql, match):
    before = sorted(tmp_path.iterdir())
    with pytest.raises(korvane.EngineError, match=match):
        db.diagnostic_query(sql.format(dir=tmp_path))
    assert sorted(tmp_path.iterdir()) == before
    assert db.diagnostic_query("PRAGMA temp_store_directory") == []
    assert db.diagnostic_query("PRAGMA journal_mode") == [("wal",)]


def test_vacuum_into_a_bound_target_writes_no_copy(db, tmp_path):
    copy = tmp_path / "copy.db"
    with pytest.raises(korvane.EngineError, match="VACUUM INTO would write"):
        db.diagnostic_query("VACUUM INTO ?", [str(copy)])
    assert not copy.exists()


def test_closed_handle(db_path):
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    db.close()
    for call in (lambda: db.checkpoint(), lambda: db.register_extra_index("$.a"),
                 lambda: db.diagnostic_query("SELECT 1"), lambda: db.explain("SELECT 1")):
        with pytest.raises(korvane.KorvaneClosedError):
            call()
