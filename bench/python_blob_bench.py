"""blob_put and blob_get from Python, against the same bytes through plain files.

For blobs of 4 KiB, 1 MiB and 16 MiB, in one process, each op on distinct bytes (a blob
read again and again would measure a cache, not a read):
  - blob_put of new bytes (hash on the calling thread, then the write actor's insert)
    against writing each into a new file (open, write, close) without and with fsync,
    and against doing the store's work by hand: hashlib's SHA-256, then one insert
    through Python's sqlite3 into a table of the same columns, under the store's
    pragmas (WAL, synchronous NORMAL, the default autocheckpoint) in its own file;
  - blob_get of the stored blobs in turn against reading each file back from the page
    cache (os.open, os.read of its size, os.close: one copy into a new bytes object,
    the best Python has).
Figures are per op, the median over the rounds after one that warms the caches; the
ratio is korvane's time over the peer's. The store keeps synchronous NORMAL in WAL mode
(a commit is durable at the next checkpoint), so the file peers bracket it: the file
write without fsync and with it. The engine writes a blob twice, into the WAL and, at
the checkpoint a large put sets off, into the database file, each in page-sized
pieces with a sync each; the by-hand peer pays that too, so put / by hand is what the
store adds, and by hand / write+fsync what the engine's WAL costs. The hash alone is
shown as well: it is part of every put and of the by-hand peer.

Usage: python bench/python_blob_bench.py (with korvane importable, e.g.
PYTHONPATH=build/bindings/python:python after a Release build). Say the machine's load
(uptime) with the figures. KORVANE_BLOB_BENCH_SIZES=4096,1048576 picks sizes.
"""

import hashlib
import logging
import os
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

import korvane

import bench_timing  # bench/, beside this file

SIZES = [int(s) for s in os.environ.get(
    "KORVANE_BLOB_BENCH_SIZES", "4096,1048576,16777216").split(",")]
BYTES_PER_ROUND = 128 << 20  # how many bytes each round moves, at most
MIN_OPS, MAX_OPS = 8, 512
ROUNDS = 5  # the first warms the caches and is not counted


def label(size):
    return f"{size >> 20} MiB" if size >= 1 << 20 else f"{size >> 10} KiB"


def ops_for(size):
    return max(MIN_OPS, min(MAX_OPS, BYTES_PER_ROUND // size))


def payloads(size, count, tag):
    """`count` distinct byte strings of `size`: one random body, a distinct head each."""
    body = os.urandom(size)
    return [f"{tag}:{i}:".encode().ljust(32, b".") + body[32:] for i in range(count)]


def per_op(run, count):
    """Seconds per op of run(i) over i < count."""
    start = time.perf_counter()
    for i in range(count):
        run(i)
    return (time.perf_counter() - start) / count


def write_file(path, data, sync):
    fd = os.open(path, os.O_CREAT | os.O_TRUNC | os.O_WRONLY, 0o644)
    try:
        os.write(fd, data)
        if sync:
            os.fsync(fd)
    finally:
        os.close(fd)


def read_file(path, size):
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.read(fd, size)
    finally:
        os.close(fd)


def open_by_hand(path):
    """A plain sqlite3 file set up as the store sets up its writer."""
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode = WAL")
    con.execute("PRAGMA synchronous = NORMAL")
    con.execute("CREATE TABLE blobs (blob_id INTEGER PRIMARY KEY, sha256 TEXT NOT NULL UNIQUE, "
                "size INTEGER NOT NULL, bytes BLOB NOT NULL, put_at TEXT NOT NULL)")
    return con


def put_by_hand(con, data):
    address = hashlib.sha256(data).hexdigest()
    con.execute("INSERT INTO blobs (sha256, size, bytes, put_at) VALUES (?, ?, ?, ?) "
                "ON CONFLICT (sha256) DO UPDATE SET put_at = excluded.put_at",
                (address, len(data), data, "2026-01-01T00:00:00.000000Z"))
    return address


def fmt(seconds):
    if seconds >= 1e-3:
        return f"{seconds * 1e3:8.2f} ms"
    return f"{seconds * 1e6:8.1f} us"


def bench_size(root, size):
    count = ops_for(size)
    store = root / f"blobs-{size}.db"
    files = root / f"files-{size}"
    files.mkdir()
    db = korvane.Database.open(str(store), snapshot_every_entries=None,
                               max_blob_bytes=max(size, korvane.DEFAULT_MAX_BLOB_BYTES))
    by_hand_con = open_by_hand(str(root / f"by-hand-{size}.db"))
    try:
        put, nosync, fsync, by_hand, digest = [], [], [], [], []
        addresses = []
        for r in range(ROUNDS):
            data = payloads(size, count, f"round {r}")
            addresses = [None] * count
            # Interleaved op by op, so the three meet the same state of the kernel's
            # dirty pages (the file writes are throttled by writeback as the store is).
            times = [0.0] * 5
            for i in range(count):
                t0 = time.perf_counter()
                addresses[i] = db.blob_put(data[i])
                t1 = time.perf_counter()
                write_file(files / f"{r}-{i}", data[i], False)
                t2 = time.perf_counter()
                write_file(files / f"{r}-{i}-sync", data[i], True)
                t3 = time.perf_counter()
                put_by_hand(by_hand_con, data[i])
                t4 = time.perf_counter()
                hashlib.sha256(data[i]).hexdigest()
                t5 = time.perf_counter()
                for k, (a, b) in enumerate([(t0, t1), (t1, t2), (t2, t3), (t3, t4), (t4, t5)]):
                    times[k] += b - a
            for series, total in zip((put, nosync, fsync, by_hand, digest), times):
                series.append(total / count)
            del data
            if r < ROUNDS - 1:
                for i in range(count):
                    os.unlink(files / f"{r}-{i}")
                    os.unlink(files / f"{r}-{i}-sync")
        # The last round's blobs and files are what the reads read, all distinct.
        last = [files / f"{ROUNDS - 1}-{i}" for i in range(count)]
        got = db.blob_get(addresses[0])
        assert got is not None and len(got) == size and got == read_file(last[0], size)
        bench_timing.with_statistics(db)
        get, read = [], []
        for _ in range(ROUNDS):
            get.append(per_op(lambda i: db.blob_get(addresses[i]), count))
            read.append(per_op(lambda i: read_file(last[i], size), count))
    finally:
        db.close()
        by_hand_con.close()

    def med(xs):
        return statistics.median(xs[1:])

    p, n, f, g, rd = med(put), med(nosync), med(fsync), med(get), med(read)
    h, d = med(by_hand), med(digest)
    print(f"{label(size)} blobs, {count} distinct per round")
    print(f"  blob_put                  {fmt(p)}")
    print(f"  file write, no fsync      {fmt(n)}   put / write        {p / n:6.2f}x")
    print(f"  file write + fsync        {fmt(f)}   put / write+fsync  {p / f:6.2f}x")
    print(f"  by hand: hashlib+sqlite3  {fmt(h)}   put / by hand      {p / h:6.2f}x"
          f"   by hand / write+fsync {h / f:6.2f}x")
    print(f"  SHA-256 alone (hashlib)   {fmt(d)}   hash / write+fsync {d / f:6.2f}x")
    print(f"  blob_get                  {fmt(g)}")
    print(f"  file read (page cache)    {fmt(rd)}   get / read         {g / rd:6.2f}x")
    sys.stdout.flush()


def main():
    logging.disable(logging.WARNING)  # the put's slow-hold warnings, expected at 16 MiB
    print(f"load: {os.getloadavg()[0]:.1f}; SQLite {sqlite3.sqlite_version} for the by-hand peer")
    with tempfile.TemporaryDirectory(prefix="korvane-blob-bench-") as tmp:
        root = Path(tmp)
        for size in SIZES:
            bench_size(root, size)


if __name__ == "__main__":
    main()
