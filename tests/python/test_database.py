"""The Database class: open options, handle state, close, collection, the ledger writes
and temporal reads it drives, the errors core refusals raise, and its metrics."""

import datetime as dt
import gc
import inspect
import json
import logging
import math
import os
import sqlite3
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path

import pytest

import korvane
from conftest import JAN, concept, edge, flush_log

UTC = dt.timezone.utc
FEB = "2024-02-01T00:00:00.000000Z"
MAR = "2024-03-01T00:00:00.000000Z"
APR = "2024-04-01T00:00:00.000000Z"
CLOSED = korvane.KorvaneClosedError


def read_file(path, sql):
    """Rows straight from the file, beside the open handle (WAL allows the reader)."""
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as conn:
        return conn.execute(sql).fetchall()


# ---- open ----

WAL_USAGE = 'wal_autocheckpoint accepts None, "disabled", or a positive number of pages'
FUTURE_USAGE = 'future_stamps accepts None, "allow", or a tolerance in seconds'


@pytest.mark.parametrize("options,error,message", [
    ({"snapshot_every_entries": 0}, ValueError,
     "snapshot_every_entries must be positive, got 0. Pass None to run without a snapshot "
     "cadence."),
    ({"snapshot_every_entries": -5}, ValueError,
     "snapshot_every_entries must be positive, got -5. Pass None to run without a snapshot "
     "cadence."),
    ({"snapshot_poll_seconds": 0}, ValueError,
     "snapshot_poll_seconds must be a positive, finite number, got 0"),
    ({"snapshot_poll_seconds": math.nan}, ValueError,
     "snapshot_poll_seconds must be a positive, finite number, got NaN"),
    ({"snapshot_poll_seconds": -0.0}, ValueError,
     "snapshot_poll_seconds must be a positive, finite number, got -0"),
    ({"wal_autocheckpoint": 0}, ValueError,
     'wal_autocheckpoint must be positive, got 0. Pass "disabled" to turn automatic '
     "checkpointing off \u2014 and then call checkpoint() yourself, or the WAL grows without "
     "bound."),
    ({"wal_autocheckpoint": 4294967296}, ValueError,
     "wal_autocheckpoint must fit in 32 bits, got 4294967296"),
    # Above the engine's int the threshold would silently switch checkpoints off.
    ({"wal_autocheckpoint": 2147483648}, ValueError,
     "wal_autocheckpoint must be at most 2147483647 pages, got 2147483648: SQLite reads a "
     "larger threshold as negative and would silently stop checkpointing."),
    ({"wal_autocheckpoint": "Disabled"}, ValueError, WAL_USAGE + '; got "Disabled"'),
    ({"wal_autocheckpoint": 5.0}, TypeError, WAL_USAGE),
    ({"wal_autocheckpoint": 2**64}, TypeError, WAL_USAGE),
    ({"future_stamps": "Allow"}, ValueError, FUTURE_USAGE + '; got "Allow"'),
    ({"future_stamps": dt.timedelta(seconds=1)}, TypeError, FUTURE_USAGE),
    ({"future_stamps": -1}, ValueError,
     "future_stamps tolerance must be a finite, non-negative number of seconds, got -1. Pass "
     '"allow" to waive the bound entirely.'),
    ({"future_stamps": math.inf}, ValueError,
     "future_stamps tolerance must be a finite, non-negative number of seconds, got inf. Pass "
     '"allow" to waive the bound entirely.'),
    # Several bad options: the cadence is reported first, then the WAL setting.
    ({"snapshot_every_entries": 0, "wal_autocheckpoint": 0, "future_stamps": -1}, ValueError,
     "snapshot_every_entries must be positive, got 0. Pass None to run without a snapshot "
     "cadence."),
    ({"wal_autocheckpoint": "x", "future_stamps": -1}, ValueError, WAL_USAGE + '; got "x"'),
])
def test_open_refuses_bad_options_before_touching_the_file(db_path, options, error, message):
    with pytest.raises(error) as raised:
        korvane.Database.open(db_path, **options)
    assert str(raised.value) == message
    assert not os.path.exists(db_path)


@pytest.mark.parametrize("options,error,names", [
    ({"snapshot_poll_seconds": None}, TypeError, "snapshot_poll_seconds"),
    ({"snapshot_every_entries": 1.5}, TypeError, "snapshot_every_entries"),
    ({"snapshot_every_entries": 2**63}, OverflowError, "snapshot_every_entries"),
    ({"writer_cache_size": 2**31}, OverflowError, "writer_cache_size"),
    ({"reader_cache_size": "big"}, TypeError, "reader_cache_size"),
    ({"max_blob_bytes": -1}, OverflowError, "max_blob_bytes"),
    ({"unknown": 1}, TypeError, "unknown"),
])
def test_open_argument_errors_name_the_parameter(db_path, options, error, names):
    with pytest.raises(error, match=names):
        korvane.Database.open(db_path, **options)


@pytest.mark.parametrize("path,error", [(5, TypeError), (b"/tmp/x.db", TypeError),
                                        ("bad\0path.db", ValueError), ("", ValueError)])
def test_open_refuses_bad_paths(path, error):
    with pytest.raises(error, match="path"):
        korvane.Database.open(path)
    with pytest.raises(error, match="path"):
        korvane.Database._open_with_clock(path, korvane._FakeClock(JAN))


# The engine would give each connection a database of its own for ":memory:" (the
# readers then found no tables), would open a "file:" name as a URI while the archive
# and snapshot paths are named from its text, and cannot keep a store in a directory.
@pytest.mark.parametrize("make_path", [
    lambda tmp: ":memory:", lambda tmp: "file::memory:", lambda tmp: "file:kb?mode=memory",
    lambda tmp: "file:kb.db", lambda tmp: f"file:{tmp}/kb.db?mode=rwc", lambda tmp: ".", str,
], ids=[":memory:", "memory uri", "memory mode", "uri", "absolute uri", "current directory",
        "directory"])
def test_open_refuses_paths_that_cannot_name_the_store_file(tmp_path, monkeypatch, make_path):
    monkeypatch.chdir(tmp_path)
    path = make_path(tmp_path)
    with pytest.raises(korvane.EngineError) as caught:
        korvane.Database.open(path)
    assert f'cannot open a database at "{path}"' in str(caught.value)
    assert list(tmp_path.iterdir()) == []


# An open the engine or the file system refuses says which file it could not open,
# and leaves everything as it was: no directory made, the refused file byte for byte.
@pytest.mark.parametrize("make_path,says", [
    (lambda tmp: tmp / "missing" / "kb.db", 'its directory "{tmp}/missing" does not exist'),
    (lambda tmp: tmp / "missing" / "deeper" / "kb.db",
     'its directory "{tmp}/missing/deeper" does not exist'),
    (lambda tmp: tmp / "plain" / "kb.db", 'its directory "{tmp}/plain" is not a directory'),
    (lambda tmp: tmp / "plain", 'cannot open database "{tmp}/plain": file is not a database'),
], ids=["missing directory", "missing directories", "file as directory", "not a database"])
def test_a_refused_open_names_the_file(tmp_path, make_path, says):
    junk = b"not a database, " * 256
    (tmp_path / "plain").write_bytes(junk)
    path = make_path(tmp_path)
    with pytest.raises(korvane.EngineError) as caught:
        korvane.Database.open(path)
    assert says.format(tmp=tmp_path) in str(caught.value)
    assert str(path) in str(caught.value)
    assert [p.name for p in tmp_path.iterdir()] == ["plain"]
    assert (tmp_path / "plain").read_bytes() == junk


# Every file of the store is placed from the path as it stood at open, so a later
# os.chdir moves nothing: new reader connections, the diagnostic connection, the
# archive file and the final snapshot all stay beside the store.
def test_a_relative_path_survives_a_change_of_directory(tmp_path, monkeypatch):
    home, elsewhere = tmp_path / "home", tmp_path / "elsewhere"
    home.mkdir()
    elsewhere.mkdir()
    monkeypatch.chdir(home)
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    db = korvane.Database._open_with_clock("kb.db", clock)
    db.upsert_concept(korvane.ConceptUpsert("a", "A", valid_from=JAN))
    db.upsert_concept(korvane.ConceptUpsert("x", "X", valid_from=JAN, retired=True,
                                            valid_to="2024-01-01T01:00:00Z"))
    db.kv_put("k", "v")
    clock.advance(3600)
    monkeypatch.chdir(elsewhere)

    errors = []
    start = threading.Barrier(8)

    def read():  # eight at once: the pool opens connections beyond its first
        try:
            start.wait()
            for _ in range(50):
                assert db.kv_get("k") == "v"
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(error)

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert db.diagnostic_query("SELECT COUNT(*) FROM concepts") == [(2,)]
    assert db.archive(None).concepts_archived == 1
    assert db.rehydrate(["x"]).concepts_rehydrated == 1
    assert db.path == type(tmp_path)("kb.db")
    assert db.archive_path == home / "kb_archive.db"
    db.close()
    assert list(elsewhere.iterdir()) == []
    assert {p.name for p in home.iterdir()} >= {"kb.db", "kb_archive.db", "kb_snapshots"}
    assert any((home / "kb_snapshots").iterdir())


# A symbolic link and the file it names are one store: the archive file and the
# snapshot directory are named from the file's real path, whichever name opened it, so
# history archived through one name is reconstructed through the other, and both names
# share one snapshot chain. `first` opens the store (a link may name a file not yet
# made); the other name opens it again.
@pytest.mark.parametrize("layout,first", [
    ("beside", "real"), ("beside", "link"), ("other directory", "real"),
    ("other directory", "link"), ("chain of relative links", "link"),
    ("linked directory", "real"),
])
def test_a_symbolic_link_opens_the_store_it_names(tmp_path, layout, first):
    home, other = tmp_path / "home", tmp_path / "other"
    home.mkdir()
    other.mkdir()
    real = home / "kb.db"
    link = other / "link.db"
    if layout == "beside":
        link = home / "link.db"
        link.symlink_to(real)
    elif layout == "other directory":
        link.symlink_to(real)
    elif layout == "chain of relative links":
        (other / "hop.db").symlink_to(os.path.join("..", "home", "kb.db"))
        link.symlink_to("hop.db")
    else:
        (other / "dir").symlink_to(home, target_is_directory=True)
        link = other / "dir" / "kb.db"
    names = {"real": real, "link": link}
    second = names["link" if first == "real" else "real"]

    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    db = korvane.Database._open_with_clock(str(names[first]), clock, snapshot_every_entries=2)
    for cid in "ab":
        db.upsert_concept(korvane.ConceptUpsert(cid, cid.upper(), valid_from=JAN))
    db.assert_edge(korvane.EdgeAssertion("a", "b", "rel", valid_from=JAN))
    clock.advance(3600)
    instant = korvane._coerce_timestamp(clock.peek())
    db.retire_edge("a", "b", "rel", JAN, "2024-01-01T12:00:00Z")
    clock.advance(3600)
    before = db.reconstruct(instant)
    assert db.archive(None).links_archived == 2
    assert (db.archive_path, db.snapshots_dir) == (home / "kb_archive.db", home / "kb_snapshots")
    db.close()
    anchors = sorted((home / "kb_snapshots").iterdir())
    assert anchors

    db = korvane.Database._open_with_clock(str(second), clock, snapshot_every_entries=2)
    assert db.path == second
    assert (db.archive_path, db.snapshots_dir) == (home / "kb_archive.db", home / "kb_snapshots")
    again = db.reconstruct(instant)  # folds rows only the archive file holds
    assert (again.edges, sorted(again.concepts)) == (before.edges, sorted(before.concepts))
    assert not db.verify_snapshot_chain(None).diverged()
    db.upsert_concept(korvane.ConceptUpsert("c", "C", valid_from=JAN))
    db.close()
    assert len(list((home / "kb_snapshots").iterdir())) > len(anchors)  # one chain
    assert sorted(p.name for p in home.iterdir() if not p.name.startswith("kb.db-")) == \
        sorted(["kb.db", "kb_archive.db", "kb_snapshots"] + (["link.db"] if layout == "beside"
                                                            else []))
    assert not [p for p in other.iterdir() if not p.is_symlink()]


@pytest.mark.parametrize("setup", [
    "CREATE TABLE theirs (x); INSERT INTO theirs VALUES (1);",
    "CREATE TABLE theirs (x); PRAGMA user_version = 99;",
    "PRAGMA user_version = 24;",
    "PRAGMA user_version = 7; CREATE TABLE old (x);",
], ids=["foreign", "newer with tables", "newer", "older without its tables"])
def test_a_refused_file_is_left_byte_for_byte(tmp_path, setup):
    path = tmp_path / "theirs.db"
    with sqlite3.connect(path) as conn:
        conn.executescript(setup)
    conn.close()
    before = path.read_bytes()
    with pytest.raises(korvane.MigrationError):
        korvane.Database.open(str(path))
    assert path.read_bytes() == before  # journal mode included: still not WAL
    assert sorted(p.name for p in tmp_path.iterdir()) == ["theirs.db"]


def test_a_tampered_file_of_ours_is_refused_untouched(tmp_path):
    path = tmp_path / "ours.db"
    korvane.Database.open(str(path), snapshot_every_entries=None).close()
    with sqlite3.connect(path) as conn:
        conn.execute("DROP TRIGGER trg_links_log_insert")
        conn.execute("PRAGMA journal_mode = DELETE")
    conn.close()
    before, beside = path.read_bytes(), sorted(tmp_path.iterdir())
    with pytest.raises(korvane.MigrationError, match="trg_links_log_insert"):
        korvane.Database.open(str(path))
    assert path.read_bytes() == before and sorted(tmp_path.iterdir()) == beside


# The engine keeps a write-ahead log and its locks per name of a file, so two processes
# writing through two hard links of one store corrupted it. Such a file is refused by
# every name, before anything touches it; its archive file and snapshots may have other
# names, since the store reaches them by one.
@pytest.mark.parametrize("opened_by", ["first name", "second name", "symbolic link"])
def test_a_store_file_with_a_second_name_is_refused_untouched(tmp_path, opened_by):
    home, other = tmp_path / "home", tmp_path / "other"
    home.mkdir()
    other.mkdir()
    path = home / "kb.db"
    with korvane.Database.open(str(path), snapshot_every_entries=None) as db:
        db.upsert_concept(concept("a"))
        db.upsert_concept(concept("a", content="again"))
        assert db.archive(None).log_entries_archived == 1
        archive, snapshots = db.archive_path, db.snapshots_dir
    os.link(archive, other / "archive_copy.db")
    for snapshot in snapshots.iterdir():
        os.link(snapshot, other / snapshot.name)
    with korvane.Database.open(str(path), snapshot_every_entries=None) as db:
        assert db.diagnostic_query("SELECT content FROM concepts") == [("again",)]

    os.link(path, other / "kb2.db")
    (other / "via.db").symlink_to(other / "kb2.db")
    name = {"first name": path, "second name": other / "kb2.db",
            "symbolic link": other / "via.db"}[opened_by]
    listing = sorted(p for p in tmp_path.rglob("*"))
    before = path.read_bytes()
    with pytest.raises(korvane.EngineError) as refused:
        korvane.Database.open(str(name))
    message = str(refused.value)
    assert f'cannot open a database at "{name}"' in message
    assert "has 2 names (hard links)" in message
    assert "write-ahead log per name" in message and "Remove the other names" in message
    assert path.read_bytes() == before and sorted(tmp_path.rglob("*")) == listing

    os.unlink(other / "kb2.db")
    with korvane.Database.open(str(path), snapshot_every_entries=None) as db:
        assert db.diagnostic_query("SELECT content FROM concepts") == [("again",)]


@pytest.mark.parametrize("options", [
    {},
    {"snapshot_every_entries": None, "snapshot_poll_seconds": -1},  # poll then unchecked
    {"snapshot_every_entries": 5, "snapshot_poll_seconds": 0.25},
    {"wal_autocheckpoint": "disabled"},
    {"wal_autocheckpoint": 1},
    {"wal_autocheckpoint": 2147483647},
    {"writer_cache_size": -4000, "reader_cache_size": 100, "max_blob_bytes": 0},
    {"future_stamps": "allow"},
    {"future_stamps": -0.0},
    {"future_stamps": 0},
])
def test_open_accepts_options(db_path, options):
    with korvane.Database.open(db_path, **options) as db:
        db.upsert_concept(concept("a"))
        assert len(db.reconstruct(None).concepts) == 1


def test_future_stamps_tolerance_decides_whether_a_file_opens(db_path):
    clock = korvane._FakeClock("2100-01-01T00:00:00Z")
    with korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("a"))
    for options in ({}, {"future_stamps": 0}, {"future_stamps": 86400}):
        with pytest.raises(korvane.FutureRecordedAtError) as raised:
            korvane.Database.open(db_path, **options)
        assert raised.value.stamp == "2100-01-01T00:00:00.000000Z"
        assert raised.value.written is None
    with korvane.Database.open(db_path, future_stamps="allow") as db:
        assert "a" in db.reconstruct(None).concepts


# ---- state, properties and repr ----

def test_properties_of_an_open_and_a_closed_handle(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    os.mkdir("sub dir")
    db = korvane.Database.open(os.path.join("sub dir", 'q"x.db'))
    assert db.path == type(tmp_path)("sub dir", 'q"x.db')  # relative stays relative
    assert not db.path.is_absolute()
    assert db.archive_path.name == 'q"x_archive.db'
    assert db.snapshots_dir.name == 'q"x_snapshots'
    assert db.schema_version == 22
    assert (db.is_closing, db.is_closed, db.in_flight) == (False, False, 0)
    assert repr(db) == r'<korvane.Database path="sub dir/q\"x.db">'
    assert str(db) == repr(db)
    db.close()
    assert (db.is_closing, db.is_closed, db.in_flight) == (True, True, 0)
    assert repr(db) == r'<korvane.Database path="sub dir/q\"x.db" closed>'
    assert db.path.name == 'q"x.db'
    for name in ("archive_path", "snapshots_dir", "schema_version"):
        with pytest.raises(CLOSED):
            getattr(db, name)


def test_path_accepts_os_pathlike(tmp_path):
    with korvane.Database.open(tmp_path / "p.db") as db:
        assert db.path == tmp_path / "p.db"


def test_database_is_not_constructible_nor_extensible(db):
    with pytest.raises(TypeError):
        korvane.Database()
    with pytest.raises(AttributeError):
        db.path = "x"
    with pytest.raises(TypeError):
        type("Sub", (korvane.Database,), {})


@pytest.mark.parametrize("name,signature", [
    ("open", "(path, *, snapshot_every_entries=Ellipsis, snapshot_poll_seconds=5.0, "
             "wal_autocheckpoint=None, writer_cache_size=None, reader_cache_size=None, "
             "future_stamps=None, max_blob_bytes=None)"),
    ("close", "(timeout=None)"),
    ("retire_edge", "(source, target, edge_type, valid_from, valid_to, *, branch=None)"),
    ("verify_last_link", "()"),
    ("fork", "(name, frm='main')"),
    ("branches", "()"),
    ("ancestry", "(branch)"),
    ("diff", "(a, b)"),
    ("__exit__", "(exc_type=None, exc_value=None, traceback=None)"),
])
def test_text_signatures(name, signature):
    assert str(inspect.signature(getattr(korvane.Database, name))) == signature


# ---- close ----

def test_close_twice_and_inside_with(db_path):
    with korvane.Database.open(db_path) as db:
        snapshots = db.snapshots_dir
        db.upsert_concept(concept("a"))
        assert db.close() is None
        assert db.close(timeout=0) is None
    assert db.is_closed
    # The final snapshot was written by the first close.
    assert len(os.listdir(snapshots)) == 1
    # A store that recorded nothing has no instant a snapshot could describe.
    with korvane.Database.open(str(Path(db_path).with_name("empty.db"))) as empty:
        empty_snapshots = empty.snapshots_dir
    assert not empty_snapshots.exists()


def test_with_never_suppresses_the_body_exception(db_path):
    with pytest.raises(KeyError):
        with korvane.Database.open(db_path) as db:
            raise KeyError("body")
    assert db.is_closed


@pytest.mark.parametrize("timeout,message", [
    (-1, "timeout must be a non-negative number of seconds, got -1"),
    (math.nan, "timeout must be a non-negative number of seconds, got NaN"),
    (math.inf, "timeout must be a non-negative number of seconds, got inf"),
])
def test_close_refuses_bad_timeouts_and_stays_open(db, timeout, message):
    with pytest.raises(ValueError) as raised:
        db.close(timeout)
    assert str(raised.value) == message
    assert not db.is_closing
    db.upsert_concept(concept("a"))


@pytest.mark.parametrize("timeout", [0, -0.0, 0.5])
def test_close_with_timeout_on_an_idle_handle_closes_it(db_path, timeout):
    db = korvane.Database.open(db_path)
    db.close(timeout=timeout)
    assert db.is_closed


def slow_batch(db, n=150, edges=20000):
    """A write_bulk_atomic call that holds the handle for most of a second."""
    for i in range(n):
        db.upsert_concept(concept(f"c{i}"))
    return [edge(f"c{i}", f"c{j}") for i in range(n) for j in range(n) if i != j][:edges]


def run_in_thread(call):
    outcome = {}

    def body():
        try:
            outcome["value"] = call()
        except BaseException as e:  # noqa: BLE001  (reported to the test)
            outcome["error"] = e

    thread = threading.Thread(target=body)
    thread.start()
    return thread, outcome


def wait_until(predicate, seconds=10):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.0005)


def test_close_timeout_while_a_call_is_in_flight(db_path, caplog):
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    batch = slow_batch(db)
    caplog.set_level(logging.WARNING)
    thread, outcome = run_in_thread(lambda: db.write_bulk_atomic(batch))
    wait_until(lambda: db.in_flight == 1)

    started = time.monotonic()
    with pytest.raises(korvane.CloseTimeoutError) as raised:
        db.close(timeout=0.05)
    assert time.monotonic() - started >= 0.05
    assert raised.value.in_flight >= 1
    assert raised.value.waited >= 0.05
    assert raised.value.written is None
    assert (db.is_closing, db.is_closed) == (True, False)

    # Closing: every guarded member refuses at once and the count is untouched.
    for call in (db.metrics, lambda: db.upsert_concept(concept("late")), lambda: db.schema_version):
        with pytest.raises(CLOSED):
            call()
    assert db.in_flight == 1
    assert repr(db).endswith('ledger.db">')

    with pytest.raises(korvane.CloseTimeoutError):
        db.close(timeout=0)  # resumes the wait, and gives up again at once
    db.close()  # waits for the call, then closes
    thread.join()
    assert outcome == {"value": len(batch)}  # a call that passed the checks finishes
    assert (db.is_closed, db.in_flight) == (True, 0)
    assert any("write_bulk_atomic will hold the write actor" in r.getMessage()
               for r in caplog.records)
    with korvane.Database.open(db_path) as reopened:
        assert len(reopened.reconstruct(None).edges) == len(batch)


def test_unbounded_close_waits_for_calls_in_flight(db_path):
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    batch = slow_batch(db, edges=5000)
    thread, outcome = run_in_thread(lambda: db.write_bulk_atomic(batch))
    wait_until(lambda: db.in_flight == 1)
    db.close()
    thread.join()
    assert outcome == {"value": len(batch)}
    assert db.is_closed


# ---- collection without close ----

def test_collection_without_close_warns_and_logs(db_path, caplog):
    caplog.set_level(logging.WARNING)
    db = korvane.Database.open(db_path)
    db.upsert_concept(concept("a"))
    quoted = json.dumps(db_path)
    with pytest.warns(ResourceWarning) as warned:
        del db
        gc.collect()
    (warning,) = warned
    assert str(warning.message) == (
        f"korvane.Database for {quoted} was garbage-collected without close(): the final "
        "snapshot was not written, so the next reconstruct folds from an older anchor, and the "
        "write actor's exit status was never checked. Use `with Database.open(...) as db:`.")
    assert any(r.name == "korvane.connection" and "dropped without close()" in r.getMessage()
               for r in caplog.records)
    # The write was committed; the store opens again once the detached actor has let go.
    with korvane.Database.open(db_path) as db:
        assert "a" in db.reconstruct(None).concepts


def test_closed_handle_is_collected_silently(db_path, recwarn):
    db = korvane.Database.open(db_path)
    db.close()
    del db
    gc.collect()
    assert not [w for w in recwarn if issubclass(w.category, ResourceWarning)]


def test_collection_with_warnings_as_errors_completes(db_path):
    script = (
        "import gc, korvane\n"
        f"db = korvane.Database.open({db_path!r})\n"
        "del db\n"
        "gc.collect()\n"
        "print('collected')\n")
    done = subprocess.run([sys.executable, "-W", "error::ResourceWarning", "-c", script],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "collected\n"
    assert "Traceback" not in done.stderr


# ---- the test clock ----

def test_fake_clock_stamps_are_predictable(db_path):
    clock = korvane._FakeClock("2024-01-01T00:00:00Z")  # the 20-character form
    assert clock.peek() == dt.datetime(2024, 1, 1, tzinfo=UTC)
    assert repr(clock) == "_FakeClock(next=2024-01-01T00:00:00.000000Z)"
    with korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("a"))  # stamped 00:00:00.000000
        assert repr(clock) == "_FakeClock(next=2024-01-01T00:00:00.000001Z)"
        clock.advance(1.5)
        db.upsert_concept(concept("b"))  # stamped 00:00:01.500001
        clock.advance(dt.timedelta(days=1))
        assert sorted(db.reconstruct("2024-01-01T00:00:00Z").concepts) == ["a"]
        assert sorted(db.reconstruct("2024-01-01T00:00:01.500000Z").concepts) == ["a"]
        assert sorted(db.reconstruct("2024-01-01T00:00:01.500001Z").concepts) == ["a", "b"]
        assert db.reconstruct("2023-12-31T23:59:59.999999Z").concepts == {}
    assert clock.peek() > dt.datetime(2024, 1, 2, tzinfo=UTC)


def _whole_snapshot_of_another_store(tmp_path, instant, rows=1):
    """The bytes of a whole snapshot written by another store at `instant`, anchored
    at its log's `rows`-th entry."""
    other = tmp_path / "other.db"
    with korvane.Database._open_with_clock(str(other), korvane._FakeClock(instant),
                                           snapshot_every_entries=None) as db:
        for n in range(rows):
            db.upsert_concept(concept(f"z{n}"))
        snapshots = db.snapshots_dir
    [written] = list(snapshots.iterdir())
    return written.read_bytes()


def _with_payload(snapshot, payload):
    """`snapshot` with another payload, its lengths and checksum made to match."""
    header = bytearray(snapshot[:38])
    header[18:26] = len(payload).to_bytes(8, "little")
    header[34:38] = zlib.crc32(bytes(header[:34]) + payload).to_bytes(4, "little")
    return bytes(header) + payload


def _damaged_payload(snapshot):
    damaged = bytearray(snapshot)
    damaged[-1] ^= 0xFF
    return bytes(damaged)


# A file in the snapshot directory that no reconstruction would anchor on, claiming an
# instant twelve hours ahead (inside the default tolerance), must not raise the clock:
# every later stamp would lie that far ahead.
@pytest.mark.parametrize("case", [
    "checksum fails",
    "checksummed payload that is no zstd frame",
    "another store's snapshot anchored past every entry this file logged",
])
def test_the_clock_floor_ignores_a_snapshot_that_does_not_read_back_whole(tmp_path, db_path,
                                                                         case):
    ahead = dt.datetime.now(UTC) + dt.timedelta(hours=12)
    if case == "another store's snapshot anchored past every entry this file logged":
        planted = _whole_snapshot_of_another_store(tmp_path, ahead, rows=8)
    else:
        whole = _whole_snapshot_of_another_store(tmp_path, ahead)
        planted = (_damaged_payload(whole) if case == "checksum fails"
                   else _with_payload(whole, b"not a zstd frame at all"))
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("a"))
        db.upsert_concept(concept("a", content="again"))
        assert db.archive(None).log_entries_archived == 1
        snapshots = db.snapshots_dir
    (snapshots / "0000000000009999999.snap.zst").write_bytes(planted)

    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("b"))
        [(stamp,)] = db.diagnostic_query("SELECT recorded_at FROM concepts WHERE id = 'b'")
    assert stamp < (dt.datetime.now(UTC) + dt.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%S")


def _snapshot_warnings(caplog):
    """The messages of the snapshot module logged so far, once the store's log drained."""
    flush_log()
    return [r.getMessage() for r in caplog.records if r.name == "korvane.temporal.snapshot"]


# Open reads a snapshot by its name and header alone: whether a claim moves the clock is
# the log's to say (the row at the anchor carries the instant), never the payload's. A
# store whose stamps are in the past, then a damaged snapshot at its only entry claiming
# an hour ago or twelve hours ahead: no body is read (a damaged one would be named as
# such), the claim is another history's cut, warned about once over two opens, and it
# holds no stamp up.
@pytest.mark.parametrize("hours", [-1, 12], ids=["behind", "ahead"])
def test_open_reads_a_snapshot_by_its_header_alone(tmp_path, db_path, caplog, hours):
    caplog.set_level(logging.WARNING, logger="korvane")
    claim = dt.datetime.now(UTC) + dt.timedelta(hours=hours)
    planted = _damaged_payload(_whole_snapshot_of_another_store(tmp_path, claim))
    with korvane.Database._open_with_clock(db_path, korvane._FakeClock(JAN),
                                           snapshot_every_entries=None) as db:
        db.upsert_concept(concept("a"))
        snapshots = db.snapshots_dir
    (snapshots / "0000000000000000001.snap.zst").write_bytes(planted)

    started = dt.datetime.now(UTC)
    for cid in "bc":
        with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
            db.upsert_concept(concept(cid))
            [(stamp,)] = db.diagnostic_query(
                f"SELECT recorded_at FROM concepts WHERE id = '{cid}'")
            warned = _snapshot_warnings(caplog)
        assert stamp < (started + dt.timedelta(minutes=5)).strftime("%Y-%m-%dT%H:%M:%S")
    assert len(warned) == 1, warned
    assert "0000000000000000001.snap.zst" in warned[0]
    assert "it describes another history than this store's log (the log's row at seq_id 1 " \
        "was recorded at 2024-01-01T00:00:00.000000Z" in warned[0]
    assert not [r for r in caplog.records if "damaged" in r.getMessage()]


# After a branch archive the newest stamp of the file is the archive's event, which only
# the log holds, and close takes its final snapshot there. The next open counts the log,
# and reads that snapshot by its header alone: a damaged body behind the header draws no
# word until a reconstruction reads it. A clock restarted before the event stamps past it.
def test_an_open_after_a_branch_archive_reads_its_snapshot_by_its_header_alone(db_path, caplog):
    caplog.set_level(logging.WARNING, logger="korvane")
    clock = korvane._FakeClock(JAN)
    with korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("a"))
        db.fork("b")
        db.upsert_concept(concept("x", branch="b"))
        db.archive_branch("b")
        event = clock.peek() - dt.timedelta(microseconds=1)
        snapshots = db.snapshots_dir
    [final] = list(snapshots.iterdir())
    [(newest,)] = read_file(db_path, "SELECT MAX(recorded_at) FROM transaction_log")
    assert korvane._coerce_timestamp(event) == newest  # the event is the log's newest row
    final.write_bytes(_damaged_payload(final.read_bytes()))

    with korvane.Database._open_with_clock(db_path, korvane._FakeClock(JAN),
                                           snapshot_every_entries=None) as db:
        db.upsert_concept(concept("c"))
        [(stamp,)] = db.diagnostic_query("SELECT recorded_at FROM concepts WHERE id = 'c'")
        assert _snapshot_warnings(caplog) == []
        assert not caplog.records
        assert stamp > newest
        assert "x" not in db.reconstruct(None).concepts
    assert [r for r in caplog.records if "skipping unreadable snapshot" in r.getMessage()]


@pytest.mark.parametrize("by,error,message", [
    (0, ValueError, "expected a positive, finite duration, got 0 seconds"),
    (-1.5, ValueError, "expected a positive, finite duration, got -1.5 seconds"),
    (math.nan, ValueError, "expected a positive, finite duration, got NaN seconds"),
    (dt.timedelta(0), ValueError, "expected a positive duration, got 0:00:00"),
    (dt.timedelta(seconds=-1), ValueError, "expected a positive duration, got -1 day, 23:59:59"),
    ("5", TypeError, "expected a datetime.timedelta or a number of seconds"),
])
def test_fake_clock_advance_refusals(by, error, message):
    clock = korvane._FakeClock(JAN)
    with pytest.raises(error) as raised:
        clock.advance(by)
    assert str(raised.value) == message
    assert repr(clock) == f"_FakeClock(next={JAN})"


def test_fake_clock_initial_values():
    with pytest.raises(korvane.InvalidTimestampError, match="month out of range"):
        korvane._FakeClock("2024-13-01T00:00:00.000000Z")
    assert korvane._FakeClock(None).peek() is None
    assert korvane._FakeClock(dt.datetime(2024, 1, 1, 1, tzinfo=dt.timezone(
        dt.timedelta(hours=1)))).peek() == dt.datetime(2024, 1, 1, tzinfo=UTC)
    with pytest.raises(TypeError):
        korvane._FakeClock(5)


def test_open_with_clock_wants_a_fake_clock(db_path):
    with pytest.raises(TypeError, match="clock"):
        korvane.Database._open_with_clock(db_path, "2024-01-01T00:00:00Z")


# ---- ledger writes and the errors of their refusals ----

def test_retire_edge_and_reconstruct_before_and_after(db_path):
    clock = korvane._FakeClock(JAN)
    with korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None) as db:
        for cid in ("a", "b"):
            db.upsert_concept(concept(cid))
        db.assert_edge(edge("a", "b", valid_from=FEB))
        before = clock.peek() - dt.timedelta(microseconds=1)  # the assertion's stamp
        db.retire_edge("a", "b", "rel", FEB, dt.datetime(2024, 3, 1, tzinfo=UTC))
        old, new = db.reconstruct(before).edges, db.reconstruct(None).edges
    feb, mar = dt.datetime(2024, 2, 1, tzinfo=UTC), dt.datetime(2024, 3, 1, tzinfo=UTC)
    assert old == [("a", "b", "rel", feb, None, "main")]
    assert new == [("a", "b", "rel", feb, mar, "main")]


def test_write_refusals_raise_their_exceptions_with_attributes(db):
    for cid in ("a", "b"):
        db.upsert_concept(concept(cid))
    db.assert_edge(edge("a", "b", valid_to=FEB))
    db.assert_edge(edge("b", "a"))

    def raised(error, call):
        with pytest.raises(error) as info:
            call()
        assert info.value.written is None
        return info.value

    e = raised(korvane.OverlappingIntervalError,
               lambda: db.assert_edge(edge("a", "b", valid_from="2024-01-15T00:00:00Z")))
    assert (e.source_id, e.target_id, e.edge_type, e.within_batch) == ("a", "b", "rel", False)
    assert (e.valid_from, e.existing_from, e.existing_to) == (
        "2024-01-15T00:00:00.000000Z", JAN, FEB)

    e = raised(korvane.SingleOpenViolationError,
               lambda: db.assert_edge(edge("b", "a", valid_from=MAR)))
    assert (e.source_id, e.target_id, e.edge_type) == ("b", "a", "rel")
    assert str(e) == "b -> a (rel) already has an open interval; retire it first"

    e = raised(korvane.NotFoundError, lambda: db.assert_edge(edge("a", "ghost")))
    assert e.id == "ghost"

    e = raised(korvane.NotFoundError, lambda: db.retire_edge("a", "b", "rel", MAR, APR))
    assert e.id == f"a -> b (rel) at {MAR}"
    # valid_from None is the open end, after every valid_to: the interval check refuses it.
    e = raised(korvane.InvalidTimestampError, lambda: db.retire_edge("a", "b", "rel", None, FEB))
    assert e.value == FEB

    e = raised(korvane.UnknownBranchError, lambda: db.assert_edge(edge("a", "b", branch="nope")))
    assert e.branch == "nope"
    raised(korvane.UnknownBranchError, lambda: db.retire_edge("a", "b", "rel", JAN, FEB,
                                                              branch="nope"))

    e = raised(korvane.InvalidExtraError, lambda: db.upsert_concept(concept("x", extra="[1]")))
    assert e.id == "x"

    # Nothing of a refused atomic batch is written.
    batch = [edge("a", "b", edge_type="t", valid_to=FEB),
             edge("a", "b", edge_type="t", valid_from="2024-01-20T00:00:00Z")]
    e = raised(korvane.OverlappingIntervalError, lambda: db.write_bulk_atomic(batch))
    assert e.within_batch is True
    raised(korvane.NotFoundError,
           lambda: db.write_bulk_atomic([edge("a", "b", edge_type="u"), edge("a", "nobody")]))
    edge_types = {e[2] for e in db.reconstruct(None).edges}
    assert edge_types == {"rel"}


@pytest.mark.parametrize("call,error,match", [
    # valid_to None is refused before valid_from is looked at.
    (lambda db: db.retire_edge("a", "b", "rel", "garbage", None), ValueError,
     "^retire_edge needs an instant for valid_to; None means an open interval, and retiring an "
     "edge to an open end is not a retirement. Pass the moment the relationship stopped being "
     "true.$"),
    (lambda db: db.retire_edge("a", "b", "rel", JAN, None, branch=5), TypeError, "branch"),
    (lambda db: db.retire_edge("a", 5, "rel", JAN, FEB), TypeError, "target"),
    (lambda db: db.retire_edge("a", "b", "rel", "garbage", FEB), korvane.InvalidTimestampError,
     "garbage"),
    (lambda db: db.retire_edge("a", "b", "rel", dt.datetime(2024, 1, 1), FEB),
     korvane.InvalidTimestampError, "naive"),
    (lambda db: db.retire_edge("a", "b", "rel", JAN, FEB, branch=""),
     korvane.InvalidBranchIdError, "invalid branch id"),
    (lambda db: db.retire_edge("a", "b", "rel", JAN), TypeError, "valid_to"),
    (lambda db: db.retire_edge("a", "b", "rel", JAN, FEB, "main"), TypeError, "positional"),
    (lambda db: db.assert_edge(concept("a")), TypeError, "edge"),
    (lambda db: db.upsert_concept(edge("a", "b")), TypeError, "concept"),
    (lambda db: db.write_bulk_atomic("ab"), TypeError, "edges"),
    (lambda db: db.write_bulk_atomic(edge("a", "b") for _ in range(2)), TypeError, "edges"),
    (lambda db: db.write_bulk_atomic([edge("a", "b"), 5]), TypeError, r"edges\[1\]"),
    (lambda db: db.reconstruct(5), TypeError, "timestamp"),
    (lambda db: db.reconstruct(), TypeError, "ts"),
    (lambda db: db.verify_snapshot_chain("2024-02-30T00:00:00Z"), korvane.InvalidTimestampError,
     "day out of range"),
    (lambda db: db.analyze(1), TypeError, ""),
])
def test_argument_errors_come_first_even_on_a_closed_handle(db_path, call, error, match):
    db = korvane.Database.open(db_path)
    with pytest.raises(error, match=match):
        call(db)
    db.close()
    with pytest.raises(error, match=match):
        call(db)


@pytest.mark.parametrize("call", [
    lambda db: db.upsert_concept(concept("a")),
    lambda db: db.assert_edge(edge("a", "b")),
    lambda db: db.retire_edge("a", "b", "rel", JAN, FEB),
    lambda db: db.write_bulk_atomic([]),
    lambda db: db.reconstruct(None),
    lambda db: db.verify_snapshot_chain(None),
    lambda db: db.verify_last_link(),
    lambda db: db.analyze(),
    lambda db: db.optimize(),
    lambda db: db.rebuild_fts(),
    lambda db: db.metrics(),
])
def test_every_method_on_a_closed_handle_raises_closed(db_path, call):
    db = korvane.Database.open(db_path)
    db.close()
    with pytest.raises(CLOSED) as raised:
        call(db)
    assert raised.value.written is None


def test_write_bulk_atomic_counts_and_accepts_tuples(db):
    assert db.write_bulk_atomic([]) == 0
    for cid in ("a", "b", "c"):
        db.upsert_concept(concept(cid))
    assert db.write_bulk_atomic((edge("a", "b"), edge("b", "c"), edge("c", "a"))) == 3
    assert len(db.reconstruct(None).edges) == 3


# ---- round trips through the store ----

def test_instants_weights_and_extra_round_trip(db, db_path):
    moon = dt.datetime(1969, 7, 20, 20, 17, 40, 123456, tzinfo=UTC)
    ist = dt.timezone(dt.timedelta(hours=5, minutes=30))
    local = dt.datetime(2024, 5, 6, 7, 8, 9, 999999, tzinfo=ist)
    extra = '{"z": 1, "é": ["ü", 2.5], "a": {"n": null}}'
    for cid in ("a", "b"):
        db.upsert_concept(concept(cid, extra=extra, valid_from=moon))
    weight = 0.1 + 0.2
    db.assert_edge(edge("a", "b", valid_from=moon, valid_to=local, weight=weight))
    db.assert_edge(edge("b", "a", valid_from="1900-01-01T00:00:00.000001Z", valid_to=None))

    state = db.reconstruct(None)
    assert state.edges == [
        ("a", "b", "rel", moon, local.astimezone(UTC), "main"),
        ("b", "a", "rel", dt.datetime(1900, 1, 1, 0, 0, 0, 1, tzinfo=UTC), None, "main")]
    assert state.edges[0][4].tzinfo is UTC
    # The row keeps extra verbatim; the reconstruction holds the same JSON value.
    assert read_file(db_path, "SELECT extra FROM concepts WHERE id = 'a'") == [(extra,)]
    assert json.loads(state.concepts["a"].extra) == json.loads(extra)
    # The weight is exact in the row and in the log payload every past read folds.
    ((stored,),) = read_file(db_path, "SELECT weight FROM links WHERE target_id = 'b'")
    ((payload,),) = read_file(
        db_path, "SELECT payload FROM transaction_log WHERE table_name = 'links' "
                 "AND entity_id LIKE 'a|b|%'")
    assert stored == weight and json.loads(payload)["weight"] == weight


def test_a_weight_read_from_the_log_is_the_weight_written(db):
    # 0.894857613723334 is logged with 15 digits; read back through the engine's CAST of
    # that text it would come back as 0.8948576137233339.
    weight = 0.894857613723334
    for cid in ("a", "b"):
        db.upsert_concept(concept(cid))
    db.assert_edge(edge("a", "b", weight=weight))
    db.fork("f", "main")
    db.assert_edge(edge("a", "b", weight=0.5))  # main moves on: the fork reads the log
    (now,) = db.diagnostic_query("SELECT MAX(recorded_at) FROM transaction_log")[0]
    for kw in ({"branch": "f"}, {"branch": "f", "as_of_recorded": now},
               {"as_of_recorded": now, "branch": None}):
        sg = db.load_subgraph("a", 1, 10**6, **kw)
        got = [e.weight for e in sg.out_edges("a")]
        assert got == ([0.5] if kw == {"as_of_recorded": now, "branch": None} else [weight]), kw


def test_reconstruct_none_and_chain_checks_on_a_fresh_store(db):
    state = db.reconstruct(None)
    assert (state.concepts, state.edges, state.timestamp) == ({}, [], None)
    check = db.verify_snapshot_chain(None)
    assert isinstance(check, korvane.ChainCheck) and not check.diverged()
    assert db.verify_last_link() is None


def test_verify_last_link_after_two_snapshots(db_path):
    for _ in range(2):
        with korvane.Database.open(db_path) as db:
            db.upsert_concept(concept("a"))
    with korvane.Database.open(db_path) as db:
        check = db.verify_last_link()
        assert isinstance(check, korvane.ChainCheck) and not check.diverged()


# ---- maintenance and metrics ----

def test_metrics_of_a_fresh_store(db):
    m = db.metrics()
    assert (m.kinds, m.turns, m.longest, m.violations(), m.exempt_costs()) == (
        [], 0, None, [], [])
    assert (m.high_depth_mean, m.low_depth_mean) == (0.0, 0.0) or m.depth_samples > 0
    assert repr(m) == "<korvane.MetricsSnapshot turns=0 violations=0>"


def test_metrics_after_writes_and_maintenance(db):
    db.upsert_concept(concept("a"))
    m = db.metrics()
    (row,) = m.kinds
    assert (row.kind, row.turns, row.over_budget, len(row.buckets), sum(row.buckets)) == (
        "upsert_concept", 1, 0, 10, 1)
    assert isinstance(row.mean, dt.timedelta) and row.mean == row.longest
    assert repr(row) == "<korvane.KindMetrics upsert_concept turns=1 over_budget=0>"
    assert m.longest == ("upsert_concept", row.longest)

    assert db.write_bulk_atomic([edge("a", "a")]) == 1
    assert db.analyze() is None and db.optimize() is None and db.rebuild_fts() is None
    m = db.metrics()
    assert [r.kind for r in m.kinds] == [
        "upsert_concept", "write_bulk_atomic", "rebuild_fts", "analyze", "optimize"]
    assert m.turns == 5
    assert [r.kind for r in m.exempt_costs()] == ["write_bulk_atomic"]
    assert all(r.kind != "write_bulk_atomic" for r in m.violations())
    assert m.kinds is not m.kinds and m.kinds[0] is not m.kinds[0]
    for cls in (korvane.KindMetrics, korvane.MetricsSnapshot):
        with pytest.raises(TypeError):
            cls()


def test_bulk_atomic_warning_reaches_logging_with_its_fields(db, caplog):
    # Rows naming concepts that do not exist: the batch is refused on the actor, but the
    # warning about its estimated hold is logged before anything is queued.
    edges = [edge("ghost", f"other{i}") for i in range(2873)]
    with caplog.at_level(logging.WARNING, logger="korvane.connection"):
        with pytest.raises(korvane.NotFoundError):
            db.write_bulk_atomic(edges)
    records = [r for r in caplog.records if r.name == "korvane.connection"]
    assert len(records) == 1
    assert records[0].getMessage().startswith(
        "write_bulk_atomic will hold the write actor for roughly 250.06592ms")
    assert (records[0].rows, records[0].estimated_hold_ms) == (2873, 250)
