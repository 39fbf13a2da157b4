"""The shared file layer under every connection of the process.

The store reads its file through maps of its own; it must keep the promises the engine
keeps to every connection of the process, the caller's own sqlite3 ones included: a
connection keeps its locks (and so its WAL and its commits) whatever the store's
connections do, and a file another process cut short gives an error, not a signal.
Each victim runs in a process of its own, so that a signal fails the test instead of
killing the test run.
"""

import gc
import sqlite3

import pytest

import korvane
from conftest import concept
from multiproc import SPAWN


def _in_child(target, *args, timeout=60):
    child = SPAWN.Process(target=target, args=args)
    child.start()
    child.join(timeout=timeout)
    if child.exitcode is None:
        child.kill()
    return child.exitcode


def _check_and_note(db_path, expected, note):
    """Another process's connection that finds the notes `expected`, adds `note` and
    closes: were it the file's last connection, its close would fold the WAL into the
    file and delete it."""
    conn = sqlite3.connect(db_path)
    assert _notes(conn) == expected
    with conn:
        conn.execute("INSERT INTO notes VALUES (?)", (note,))
    conn.close()


def _notes(conn):
    return [n for (n,) in conn.execute("SELECT n FROM notes ORDER BY rowid")]


@pytest.mark.parametrize("end", ["close", "drop"])
def test_a_plain_connection_keeps_its_commit_and_reads_through_another_processs_close(
        db_path, end):
    # The caller's own connections, a writer and a read-only one, each holding the lock
    # every WAL connection keeps on the file while it is open, from before the store's
    # handle opens until after its last connection is gone.
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("a"))
    plain = sqlite3.connect(db_path, isolation_level=None)
    plain.execute("CREATE TABLE notes (n TEXT)")
    reader = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    assert _notes(reader) == []
    db = korvane.Database.open(db_path, snapshot_every_entries=20, snapshot_poll_seconds=0.01)
    db.upsert_concept(concept("b"))
    assert sorted(db.reconstruct(None).concepts) == ["a", "b"]
    if end == "close":
        db.close()
    else:
        del db
        gc.collect()
    # Were the caller's locks gone, this close would be the file's last, and it would
    # fold the WAL into the file and delete it under the caller's connections.
    assert _in_child(_check_and_note, db_path, [], "child") == 0
    plain.execute("INSERT INTO notes VALUES ('parent')")
    # The commit reaches other processes, and the read-only connection sees theirs.
    assert _in_child(_check_and_note, db_path, ["child", "parent"], "later") == 0
    assert _notes(reader) == ["child", "parent", "later"]
    with sqlite3.connect(db_path) as fresh:
        assert _notes(fresh) == ["child", "parent", "later"]
    reader.close()
    plain.close()
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        assert sorted(db.reconstruct(None).concepts) == ["a", "b"]
