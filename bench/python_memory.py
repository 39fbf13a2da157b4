"""Does a long run of small Database calls keep the process's memory flat?

Runs 100,000 calls of each kind through one handle and prints the resident set size
before and after each run. Each kind walks a different path through the binding: a
write that succeeds, a write the core refuses (the exception path), a direct read, a
read that builds result objects, and a call refused by a closed handle. Every run is
preceded by a warm-up of 10,000 calls, so caches that fill once (SQLite's page cache,
the reader pool, the interpreter's free lists) are full before the "before" figure.

Then, at a file of about 1 GiB (250,000 kv rows of 1,000 characters, laid by plain SQL
through the schema's triggers), what the readers cost in resident memory: the process's
anonymous and file-backed resident sets before and after 1 and then 8 threads each read
40,000 scattered keys through one handle (so its pool opens up to 8 readers). Mapped file pages are the
kernel's page cache, counted once however many readers map them; a reader's own memory
is its share of the anonymous growth.

Usage: python bench/python_memory.py [calls]   (KORVANE_MEMORY_BIG=0 skips the 1 GiB file)
"""

import gc
import os
import random
import sqlite3
import sys
import threading
import tempfile
from pathlib import Path

import korvane

import bench_timing  # bench/, beside this file

JAN = "2024-01-01T00:00:00Z"


def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/self/status")


def rss_kib():
    return status_kib("VmRSS")


BIG_ROWS = 250_000
BIG_VALUE = 1_000
BIG_READS = 40_000


def big_file_readers(folder):
    """Resident memory of the readers at a file of about 1 GiB (module docstring)."""
    path = Path(folder) / "big.db"
    korvane.Database.open(path, snapshot_every_entries=None).close()
    conn = sqlite3.connect(path)
    rng = random.Random(7)
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
    chunk = "".join(rng.choice(alphabet) for _ in range(BIG_VALUE * 2))
    with conn:
        conn.executemany("INSERT INTO kv_store (key, value, updated_at) VALUES (?, ?, ?)",
                         ((f"k{i:07}", chunk[i % BIG_VALUE:i % BIG_VALUE + BIG_VALUE],
                          "2024-01-01T00:00:00.000000Z")
                          for i in range(BIG_ROWS)))
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()
    print(f"file: {path.stat().st_size / 2**30:.2f} GiB; 1 min load {os.getloadavg()[0]:.2f}")
    db = bench_timing.with_statistics(korvane.Database.open(path, snapshot_every_entries=None))
    for threads in (1, 8):
        gc.collect()
        anon, mapped = status_kib("RssAnon"), status_kib("RssFile")

        def read(slot):
            keys = random.Random(slot + 100 * threads).sample(range(BIG_ROWS), BIG_READS)
            for i in keys:
                assert db.kv_get(f"k{i:07}") is not None

        pool = [threading.Thread(target=read, args=(t,)) for t in range(threads)]
        for thread in pool:
            thread.start()
        for thread in pool:
            thread.join()
        gc.collect()
        grown = status_kib("RssAnon") - anon
        print(f"{threads} reading thread(s), {BIG_READS:,} keys each: anonymous RSS "
              f"{anon / 1024:7.1f} -> {status_kib('RssAnon') / 1024:7.1f} MiB "
              f"({grown / 1024:+.1f}, {grown / 1024 / threads:+.1f} per thread), file-backed "
              f"{mapped / 1024:7.1f} -> {status_kib('RssFile') / 1024:7.1f} MiB")
    db.close()


def measure(label, call, calls):
    for i in range(calls // 10):
        call(i)
    gc.collect()
    before = rss_kib()
    for i in range(calls):
        call(i)
    gc.collect()
    after = rss_kib()
    print(f"{label:<44} {calls:>7} calls  RSS {before / 1024:7.1f} -> {after / 1024:7.1f} MiB"
          f"  ({(after - before) / 1024:+.1f} MiB)")
    return after - before


def refused(call):
    def run(i):
        try:
            call(i)
        except korvane.KorvaneError:
            pass
    return run


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    with tempfile.TemporaryDirectory() as folder:
        db = korvane.Database.open(Path(folder) / "memory.db", snapshot_every_entries=None)
        ids = [f"c{i}" for i in range(10)]
        for cid in ids:
            db.upsert_concept(korvane.ConceptUpsert(cid, cid, valid_from=JAN))
        bench_timing.with_statistics(db)
        # First, while the log is short: without a cadence every reconstruction folds it.
        growth = [measure("reconstruct(None).concepts (10 concepts)",
                          lambda i: db.reconstruct(None).concepts, calls)]
        upserts = [korvane.ConceptUpsert(cid, cid, valid_from=JAN, extra='{"n": 1}')
                   for cid in ids]
        missing = korvane.EdgeAssertion("c0", "nobody", "rel", valid_from=JAN)

        growth += [
            measure("upsert_concept (update of 10 ids)",
                    lambda i: db.upsert_concept(upserts[i % 10]), calls),
            measure("assert_edge refused (NotFoundError)",
                    refused(lambda i: db.assert_edge(missing)), calls),
            measure("metrics() + kinds (direct form)", lambda i: db.metrics().kinds, calls),
        ]
        db.close()
        growth.append(measure("metrics() on a closed handle (refused)",
                              refused(lambda i: db.metrics()), calls))
    print(f"largest growth: {max(growth) / 1024:+.1f} MiB")
    if os.environ.get("KORVANE_MEMORY_BIG", "1") != "0":
        with tempfile.TemporaryDirectory() as folder:
            big_file_readers(folder)


if __name__ == "__main__":
    main()
