"""reconstruct_on from Python on a log of about 250,000 rows, against reconstruct on the
whole ledger in the same run, both folded from the start of the log (the store is
opened without snapshots, so reconstruct folds every row too).

The ledger: 50,000 concepts written three times, 60,000 edges asserted and 40,000 of
them closed by a restatement; a branch "experiment" forked half way takes a tenth of
the later edges; below it a chain of four more forks (d1 -> d2 -> d3 -> d4), each
with a few edges of its own, for the figure on a deep lineage. Times are medians of
five calls of the whole Python call (core fold, edge resolution, result object).

    PYTHONPATH=build-release/bindings/python:python /usr/bin/python3 \
        bench/python_reconstruct_on_bench.py [scale]

`scale` (default 1.0) multiplies every count.
"""

import os
import statistics
import sys
import tempfile
import time

import korvane

import bench_timing  # bench/, beside this file

JAN = "2024-01-01T00:00:00Z"
CHUNK = 5000


def chunks(rows):
    for start in range(0, len(rows), CHUNK):
        yield rows[start:start + CHUNK]


def concepts(db, ids, title):
    for part in chunks([korvane.ConceptUpsert(i, title, valid_from=JAN) for i in ids]):
        db.write_concepts(part)


def edges(db, rows):
    for part in chunks(rows):
        db.write_bulk_atomic(part)


def link(i, n, branch=None, valid_to=None):
    return korvane.EdgeAssertion("c%d" % (i % n), "c%d" % ((i * 7 + 1) % n), "rel%d" % (i % 3),
                                 valid_from="2024-01-%02dT00:00:00Z" % (1 + i // n % 28),
                                 valid_to=valid_to, branch=branch)


def build(path, scale):
    n = int(50_000 * scale)
    links = int(60_000 * scale)
    closes = int(40_000 * scale)
    db = korvane.Database.open(path, snapshot_every_entries=None)
    ids = ["c%d" % i for i in range(n)]
    concepts(db, ids, "first")
    concepts(db, ids, "second")
    edges(db, [link(i, n) for i in range(links // 2)])
    db.fork("experiment")
    concepts(db, ids, "third")
    later = [link(i, n, branch="experiment" if i % 10 == 0 else None)
             for i in range(links // 2, links)]
    edges(db, later)
    # Closing restatements: main's own, and every tenth on the branch over main's belief.
    edges(db, [link(i, n, valid_to="2024-12-01T00:00:00Z",
                    branch="experiment" if i % 10 == 5 else None) for i in range(closes)])
    parent = "experiment"
    for depth in range(1, 5):
        name = "d%d" % depth
        db.fork(name, parent)
        edges(db, [link(i * 13 + depth, n, branch=name) for i in range(200)])
        parent = name
    return db


def median_seconds(fn, runs=5):
    fn()
    samples = []
    for _ in range(runs):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    print("load: %r" % (os.getloadavg(),))
    with tempfile.TemporaryDirectory() as folder:
        t0 = time.perf_counter()
        db = build(os.path.join(folder, "fold.db"), scale)
        print("built in %.1fs, %d log rows" % (
            time.perf_counter() - t0,
            db.diagnostic_query("SELECT COUNT(*) FROM transaction_log")[0][0]))
        bench_timing.with_statistics(db)
        now = "2100-01-01T00:00:00Z"
        sizes = {}

        def timed(label, call):
            state = call()
            sizes[label] = (len(state.edges), len(state.concepts))
            return median_seconds(call)

        whole = timed("reconstruct", lambda: db.reconstruct(now))
        figures = [("reconstruct(now) on the whole ledger", "reconstruct", whole)]
        for branch in ("experiment", "main", "d4"):
            label = "reconstruct_on(now, %s)" % branch
            figures.append((label, label, timed(label, lambda: db.reconstruct_on(now, branch))))
        for text, label, seconds in figures:
            print("%-40s %7.3f s  (%d edges, %d concepts)  ratio to reconstruct %.2f"
                  % (text, seconds, sizes[label][0], sizes[label][1], seconds / whole))
        db.close()


if __name__ == "__main__":
    main()
