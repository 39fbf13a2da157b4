"""The shared file layer under every connection of the process.

The store reads its file through maps of its own; it must keep the promises the engine
keeps to every connection of the process, the caller's own sqlite3 ones included: a
connection keeps its locks (and so its WAL and its commits) whatever the store's
connections do, and a file another process cut short gives an error, not a signal.
Each victim runs in a process of its own, so that a signal fails the test instead of
killing the test run.
"""

import gc
import os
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
    # The store's other connections open and close beside them: the archive's reader and
    # a diagnostic one.
    db.archive(None)
    assert db.diagnostic_query("SELECT count(*) FROM notes") == [(0,)]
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


def _cut_under_a_handle(db_path, cut):
    """A handle whose file or WAL a careless cleanup script cuts in half (here the
    process itself, which the store's layer does not see either): each call that must read
    past the cut raises the store's error instead of killing the process."""
    db = korvane.Database.open(db_path, snapshot_every_entries=None,
                               wal_autocheckpoint="disabled", writer_cache_size=-64)
    for i in range(1000):
        db.kv_put(f"k{i:04}", "v" * 2000)
    if cut == "file":
        db.checkpoint()  # every page in the file, read from there
    path = db_path + {"file": "", "wal": "-wal"}[cut]
    os.truncate(path, os.path.getsize(path) // 2)
    calls = {
        "checkpoint": db.checkpoint,  # reads the WAL's frames, no read transaction
        "reader": lambda: db.kv_scan("k", 2000),
        "writer": lambda: db.kv_put("k0999", "w" * 2000),  # a small cache reads again
    }
    for name in (["checkpoint"] if cut == "wal" else []) + ["reader", "writer"]:
        with pytest.raises(korvane.EngineError):
            calls[name]()
    try:
        db.close()
    except korvane.EngineError:
        pass


@pytest.mark.parametrize("cut", ["file", "wal"])
def test_a_file_cut_short_under_a_handle_raises_and_the_process_lives_on(db_path, cut):
    assert _in_child(_cut_under_a_handle, db_path, cut) == 0
