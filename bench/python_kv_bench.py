"""kv_get from Python, against Python's own sqlite3 module reading the same rows.

Both read the kv_store table of one file, in one process: korvane.Database.kv_get (the
interpreter lock released for the whole read) and sqlite3 with one connection per thread
running the same point query. Each runs with 1 and with 8 threads, every thread calling
for a fixed span of time over keys in a shuffled order; calls/s are summed over the
threads. Median of three rounds.

Targets: korvane on 1 thread at least sqlite3's figure; korvane on 8 threads at least 5x
its own 1-thread figure.

A control shows what the interpreter allows: hashlib.sha256 releases the interpreter lock
for the whole digest of a buffer of 2 KiB or more, as kv_get does for the whole read, so
a buffer sized to take as long as one kv_get gives the scaling any call of that length
can reach, whatever it does without the lock. Every call hands the lock over twice, and
with several threads each hand-over wakes a sleeping thread.

Usage: python bench/python_kv_bench.py
"""

import hashlib
import random
import sqlite3
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

import korvane

import bench_timing  # bench/, beside this file

KEYS = 8_192  # a multiple of the 256 keys read between clock checks
SPAN = 1.5  # seconds per measurement
ROUNDS = 3
QUERY = "SELECT value FROM kv_store WHERE key = ?"


def run_threads(threads, make_reader, keys):
    """Calls/s over all threads; make_reader() -> (read(key), close())."""
    barrier = threading.Barrier(threads + 1)
    counts = [0] * threads

    def worker(slot):
        read, close = make_reader()
        order = keys[:]
        random.Random(slot).shuffle(order)
        barrier.wait()
        deadline = time.perf_counter() + SPAN
        calls = 0
        while calls == 0 or time.perf_counter() < deadline:
            start = calls % len(order)
            for key in order[start:start + 256]:
                read(key)
            calls += 256
        counts[slot] = calls
        close()

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for thread in pool:
        thread.start()
    barrier.wait()
    start = time.perf_counter()
    for thread in pool:
        thread.join()
    return sum(counts) / (time.perf_counter() - start)


def control_buffer(seconds_per_call):
    """Bytes whose sha256, called as the readers call kv_get, takes `seconds_per_call`
    (at least the 2 KiB from which hashlib releases the interpreter lock): a straight
    line through the per-call times of two sizes."""

    def per_call(size, calls=20_000):
        data = bytes(size)
        start = time.perf_counter()
        for _ in range(calls):
            hashlib.sha256(data)
        return (time.perf_counter() - start) / calls

    small, large = 2048, 65536
    t_small, t_large = per_call(small), per_call(large)
    per_byte = (t_large - t_small) / (large - small)
    return bytes(max(small, int(small + (seconds_per_call - t_small) / per_byte)))


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "kv.db")
        keys = [f"bench:key:{i:06d}" for i in range(KEYS)]
        db = korvane.Database.open(path, snapshot_every_entries=None)
        for key in keys:
            db.kv_put(key, "value-" + key)
        assert db.kv_get(keys[0]) == "value-" + keys[0]
        bench_timing.with_statistics(db)

        def korvane_reader():
            return db.kv_get, lambda: None

        def sqlite_reader():
            conn = sqlite3.connect(path)
            return (lambda key: conn.execute(QUERY, (key,)).fetchone()), conn.close

        assert sqlite_reader()[0](keys[0]) == ("value-" + keys[0],)
        results = {}
        for name, reader in (("korvane", korvane_reader), ("sqlite3", sqlite_reader)):
            for threads in (1, 8):
                runs = [run_threads(threads, reader, keys) for _ in range(ROUNDS)]
                results[name, threads] = statistics.median(runs)
        db.close()

    control = control_buffer(1 / results["korvane", 1])

    def control_reader():
        return (lambda _key: hashlib.sha256(control)), lambda: None

    for threads in (1, 8):
        runs = [run_threads(threads, control_reader, keys) for _ in range(ROUNDS)]
        results["control", threads] = statistics.median(runs)

    print(f"kv_get point reads, {KEYS} keys, {SPAN}s per run, median of {ROUNDS} runs")
    for (name, threads), rate in results.items():
        print(f"  {name:8s} {threads} thread{'s' if threads > 1 else ' '} {rate:12,.0f} calls/s")
    one = results["korvane", 1] / results["sqlite3", 1]
    scale = results["korvane", 8] / results["korvane", 1]
    sqlite_scale = results["sqlite3", 8] / results["sqlite3", 1]
    print(f"  korvane / sqlite3 on 1 thread = {one:.2f}x (target >= 1)")
    print(f"  korvane 8 threads / 1 thread  = {scale:.2f}x (target >= 5); "
          f"sqlite3: {sqlite_scale:.2f}x")
    print(f"  korvane / sqlite3 on 8 threads = "
          f"{results['korvane', 8] / results['sqlite3', 8]:.2f}x")
    control_scale = results["control", 8] / results["control", 1]
    print(f"  control: sha256 of {len(control)} bytes, the lock released as long as one kv_get "
          f"({1e6 / results['control', 1]:.1f} us/call): 8 threads / 1 thread = "
          f"{control_scale:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
