"""Edge reads from several Python threads at once: calls/s of `edges(plan)` on 1 and 8
threads sharing one handle, for a small read (a ceiling of 50 rows) and a whole-store
read, and the ratio 8/1. `edges` releases the interpreter lock for the whole core read
and takes it back only to build the result, so the core part of the calls overlaps.

Baselines in the same run: what the machine gives parallel work at the moment
(hashlib over 1 MiB buffers, which releases the interpreter lock: on a shared machine
8 threads rarely get 8 cores), and the same reads through Python's own sqlite3 module,
one connection per thread on the same file (it takes the interpreter lock back per row).

    PYTHONPATH=build-release/bindings/python:python /usr/bin/python3 \
        bench/python_edges_threads_bench.py [edges]
"""

import hashlib
import os
import sqlite3
import sys
import tempfile
import threading
import time

import korvane

import bench_timing  # bench/, beside this file

JAN = "2024-01-01T00:00:00Z"
VALID = "2024-06-01T00:00:00.000000Z"
SECONDS = 2.0
THREADS = (1, 8)


def build(path, edges):
    db = korvane.Database.open(path, snapshot_every_entries=None)
    sources = max(1, edges // 50)
    db.write_concepts([korvane.ConceptUpsert("c%d" % i, "C", valid_from=JAN)
                       for i in range(sources + 50)])
    batch = [korvane.EdgeAssertion("c%d" % (i % sources), "c%d" % (sources + i // sources % 50), "rel",
                                   valid_from=JAN) for i in range(edges)]
    for start in range(0, edges, 5000):
        db.write_bulk_atomic(batch[start:start + 5000])
    return db


def rate(threads, make_call):
    """Calls/s of `threads` threads each calling its own `make_call()` for SECONDS."""
    counts = [0] * threads
    start = threading.Barrier(threads + 1)
    stop = threading.Event()

    def worker(slot):
        call = make_call()
        call()
        start.wait()
        n = 0
        while not stop.is_set():
            call()
            n += 1
        counts[slot] = n

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    time.sleep(SECONDS)
    stop.set()
    for t in pool:
        t.join()
    return sum(counts) / (time.perf_counter() - t0)


def main():
    edges = int(sys.argv[1]) if len(sys.argv) > 1 else 20_000
    print("load: %r" % (os.getloadavg(),))
    block = b"x" * (1 << 20)
    machine = {n: rate(n, lambda: lambda: hashlib.sha256(block)) for n in THREADS}
    print("%-12s hashlib %9.0f calls/s on 1 thread, %9.0f on 8: x%.2f"
          % ("machine", machine[1], machine[8], machine[8] / machine[1]))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "threads.db")
        db = bench_timing.with_statistics(build(path, edges))
        reads = {
            "limit 50": (korvane.ReadPlan(valid=VALID, limit=50), " LIMIT 50"),
            "all %d" % edges: (korvane.ReadPlan(valid=VALID), ""),
        }
        sql = ("SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, "
               "l.branch_id FROM links_current l WHERE l.valid_from <= ?1 AND ?1 < l.valid_to")
        for label, (plan, ceiling) in reads.items():
            assert len(db.edges(plan)) == (50 if ceiling else edges)
            ours = {n: rate(n, lambda: lambda: db.edges(plan)) for n in THREADS}

            def sqlite_call():
                conn = sqlite3.connect(path, check_same_thread=False)
                text = sql + ceiling
                return lambda: conn.execute(text, (VALID,)).fetchall()

            theirs = {n: rate(n, sqlite_call) for n in THREADS}
            print("%-12s korvane %9.0f calls/s on 1 thread, %9.0f on 8: x%.2f"
                  % (label, ours[1], ours[8], ours[8] / ours[1]))
            print("%-12s sqlite3 %9.0f calls/s on 1 thread, %9.0f on 8: x%.2f"
                  % ("", theirs[1], theirs[8], theirs[8] / theirs[1]))
        db.close()


if __name__ == "__main__":
    main()
