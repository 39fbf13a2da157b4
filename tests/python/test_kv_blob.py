"""The key-value store and the blob store through the Python Database class."""

import datetime
import hashlib
import os
import sqlite3

import pytest

import korvane


def log_rows(path):
    with sqlite3.connect(path) as conn:
        return conn.execute("SELECT COUNT(*) FROM transaction_log").fetchone()[0]


# ---- key-value store ----


def test_kv_round_trip_stays_outside_the_ledger(db, db_path):
    before = log_rows(db_path)
    assert db.kv_put("epoch", "1") is None
    db.kv_put("epoch", "2")
    db.kv_put("empty", "")
    assert db.kv_get("epoch") == "2"
    assert db.kv_get("empty") == ""
    assert db.kv_get("absent") is None
    assert db.kv_delete("empty") is True
    assert db.kv_delete("empty") is False
    assert log_rows(db_path) == before


@pytest.mark.parametrize(
    "key",
    ["k" * 257, "", "a b", "a+b", "a\\b", "caf\u00e9"],
    ids=["257", "empty", "blank", "plus", "backslash", "non-ascii"],
)
def test_refused_keys_write_nothing(db, key):
    for call in (lambda: db.kv_put(key, "v"), lambda: db.kv_get(key), lambda: db.kv_delete(key)):
        with pytest.raises(korvane.InvalidKvKeyError) as refused:
            call()
        assert refused.value.key == key
    assert "must match [A-Za-z0-9_:./\\-]+" in str(refused.value)
    assert db.kv_scan("", 10) == []
    db.kv_put("k" * 256, "longest")
    assert db.kv_get("k" * 256) == "longest"


KEYS = ["a9", "a9-", "a9z", "a:", "aA", "a8z", "z", "z.", "zz", "Zz", "_x", "ab"]


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


@pytest.mark.parametrize(
    "prefix, limit, keys",
    [
        ("a9", 100, ["a9", "a9-", "a9z"]),
        ("a9", 1, ["a9"]),
        ("z", 100, ["z", "z.", "zz"]),
        ("", 4, ["Zz", "_x", "a8z", "a9"]),
        ("", 0, []),
        ("a", 2**63, ["a8z", "a9", "a9-", "a9z", "a:", "aA", "ab"]),
        ("z", 2**64 - 1, ["z", "z.", "zz"]),
        ("z", Index(2), ["z", "z."]),
    ],
)
def test_kv_scan_is_exact_at_the_prefix_bounds(db, prefix, limit, keys):
    for key in KEYS:
        db.kv_put(key, "v" + key)
    assert db.kv_scan(prefix, limit) == [(k, "v" + k) for k in keys]
    assert db.kv_scan(prefix=prefix, limit=limit) == [(k, "v" + k) for k in keys]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda db: db.kv_scan("", -1), OverflowError),
        (lambda db: db.kv_scan("", 2**64), OverflowError),
        (lambda db: db.kv_scan("", 2.0), TypeError),
        (lambda db: db.kv_scan(b"a", 1), TypeError),
        (lambda db: db.kv_scan("a\u00ff", 1), korvane.InvalidKvKeyError),
        (lambda db: db.kv_put("k", None), TypeError),
        (lambda db: db.kv_get(1), TypeError),
        (lambda db: db.kv_delete(key=None), TypeError),
        (lambda db: db.kv_get(), TypeError),
    ],
)
def test_kv_argument_errors(db, call, error):
    with pytest.raises(error):
        call(db)


@pytest.mark.parametrize(
    "name, signature",
    [
        ("kv_put", "($self, key, value)"),
        ("kv_get", "($self, key)"),
        ("kv_delete", "($self, key)"),
        ("kv_scan", "($self, prefix, limit)"),
        ("blob_put", "($self, data)"),
        ("blob_get", "($self, sha256)"),
        ("blob_stat", "($self, sha256)"),
    ],
)
def test_text_signatures(name, signature):
    assert getattr(korvane.Database, name).__text_signature__ == signature


# ---- blobs ----


class Bytes(bytes):
    pass


def test_blob_put_addresses_by_sha256_and_stores_once(db, db_path):
    data = os.urandom(1000)
    address = db.blob_put(data)
    assert address == hashlib.sha256(data).hexdigest()
    first = db.blob_stat(address)
    assert db.blob_put(Bytes(data)) == address
    second = db.blob_stat(address)
    with sqlite3.connect(db_path) as conn:
        assert conn.execute("SELECT COUNT(*) FROM blobs").fetchone()[0] == 1
    assert second.put_at > first.put_at
    assert (second.size, second.location, second.sha256) == (1000, "hot", address)
    assert isinstance(second.put_at, datetime.datetime)
    assert db.blob_get(address) == data

    empty = db.blob_put(b"")
    assert empty == hashlib.sha256(b"").hexdigest()
    assert db.blob_get(empty) == b""
    assert db.blob_stat(empty).size == 0


@pytest.mark.parametrize("size", [16383, 16384, 16385, 3 << 20])
def test_blob_get_returns_every_byte_of_larger_blobs(db_path, size):
    # Around the length up to which a read is one call, and well past it.
    data = os.urandom(size)
    with korvane.Database.open(db_path, snapshot_every_entries=None, max_blob_bytes=4 << 20) as db:
        address = db.blob_put(data)
        got = db.blob_get(address)
        assert type(got) is bytes and got == data
        assert hash(got) == hash(data)
        db.checkpoint()
        assert db.blob_get(address) == data


@pytest.mark.parametrize("data", [bytearray(b"x"), memoryview(b"x"), "x", None])
def test_blob_put_takes_bytes_only(db, data):
    with pytest.raises(TypeError, match="data"):
        db.blob_put(data)


def test_blob_cap_is_inclusive_and_refuses_before_queueing(db_path):
    with korvane.Database.open(db_path, snapshot_every_entries=None, max_blob_bytes=16) as db:
        assert db.blob_put(b"x" * 16) == hashlib.sha256(b"x" * 16).hexdigest()
        turns = db.metrics().turns
        with pytest.raises(korvane.BlobTooLargeError) as refused:
            db.blob_put(b"x" * 17)
        assert (refused.value.size, refused.value.max) == (17, 16)
        assert str(refused.value) == (
            "blob of 17 bytes is over the 16-byte cap (Tuning::max_blob_bytes)"
        )
        assert db.metrics().turns == turns


@pytest.mark.parametrize(
    "digest",
    ["a" * 63, "a" * 65, "A" * 64, "g" + "a" * 63, "", "a" * 63 + "\n"],
    ids=["63", "65", "upper", "g", "empty", "newline"],
)
def test_malformed_digests_are_refused(db, digest):
    for read in (db.blob_get, db.blob_stat):
        with pytest.raises(korvane.InvalidDigestError) as refused:
            read(digest)
        assert refused.value.digest == digest


def test_blob_stat_class(db):
    stat = db.blob_stat(db.blob_put(b"abc"))
    assert repr(stat) == (
        "<korvane.BlobStat sha256="
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad size=3 location=hot>"
    )
    assert str(stat) == repr(stat)
    assert hash(stat) == hash(stat) and stat != db.blob_stat(stat.sha256)
    assert type(stat).__module__ == "korvane"
    with pytest.raises(TypeError):
        korvane.BlobStat()
    with pytest.raises(AttributeError):
        stat.size = 4


def make_archive(path, with_table=True):
    conn = sqlite3.connect(path)
    conn.execute("CREATE TABLE other (x)")
    if with_table:
        add_blobs_table(conn)
    conn.commit()
    return conn


def add_blobs_table(conn):
    conn.execute(
        "CREATE TABLE blobs (blob_id INTEGER PRIMARY KEY, sha256 TEXT NOT NULL UNIQUE, "
        "size INTEGER, bytes, put_at TEXT)"
    )
    conn.commit()


def put_cold(conn, digest, size, data):
    conn.execute(
        "INSERT INTO blobs (sha256, size, bytes, put_at) VALUES (?, ?, ?, ?)",
        (digest, size, data, "2024-01-01T00:00:00.000000Z"),
    )
    conn.commit()


def test_cold_blobs_are_read_from_the_archive_file(db, db_path):
    archive = str(db.archive_path)
    assert archive.endswith("ledger_archive.db")
    cold_data = b"cold bytes"
    cold = hashlib.sha256(cold_data).hexdigest()
    hot = db.blob_put(b"hot")
    try:
        assert db.blob_get(cold) is None  # no archive file
        open(archive, "wb").close()
        assert db.blob_stat(cold) is None  # an empty one
        conn = make_archive(archive, with_table=False)
        assert db.blob_get(cold) is None  # no blobs table
        add_blobs_table(conn)
        put_cold(conn, cold, -5, cold_data)
        put_cold(conn, hot, 3, b"old")
        assert db.blob_get(cold) == cold_data
        stat = db.blob_stat(cold)
        assert (stat.location, stat.size, stat.sha256) == ("cold", 0, cold)
        assert stat.put_at == datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)
        assert db.blob_stat(hot).location == "hot"
        assert db.blob_get(hot) == b"hot"

        # A value that is not bytes fails the read; the next cold read opens the file
        # anew, so it sees a new file put in the old one's place.
        bad = "b" * 64
        put_cold(conn, bad, 1, 7)
        with pytest.raises(korvane.EngineError, match=r"blob b{64} holds a Integer\(7\), not bytes"):
            db.blob_get(bad)
        conn.close()
        os.remove(archive)
        conn = make_archive(archive)
        put_cold(conn, bad, 1, b"\x01")
        conn.close()
        assert db.blob_get(bad) == b"\x01"
    finally:
        # The final snapshot at close reads the archive file as a real one.
        if os.path.exists(archive):
            os.remove(archive)
