"""upsert_embeddings and bulk_embeddings of N vectors of 384 float32 from a NumPy array,
timed from Python, with the share of each call spent converting the rows.

The rows are (concept_id, row of a 2-D float32 array) pairs, each vector a NumPy view
read through the buffer protocol. Each load goes into a fresh store holding the N
concepts and the registered model:
  upsert  upsert_embeddings: the vector index kept up to date row by row;
  bulk    bulk_embeddings: the index dropped, the rows written, the index built once.
The conversion of the same rows is timed on its own in the same process through a call
that converts every row and is then refused before anything is queued (an unregistered
model): that is the cost of reading the Python objects, and the share printed is it
over each load's time.

Figures: seconds per load, rows/s, and the ratios bulk/upsert and conversion/load.

Usage: python bench/python_embedding_write_bench.py [rows] [dim]
  rows  default 100,000
  dim   default 384
"""

import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import korvane

import bench_timing  # bench/, beside this file

JAN = "2024-01-01T00:00:00.000000Z"
SEED_CHUNK = 10_000


def fresh_store(path, n, dim):
    db = korvane.Database.open(str(path), snapshot_every_entries=None)
    for start in range(0, n, SEED_CHUNK):
        db.write_concepts([korvane.ConceptUpsert(f"c{i}", "t", valid_from=JAN)
                           for i in range(start, min(n, start + SEED_CHUNK))])
    db.register_model("m", dim)
    return bench_timing.with_statistics(db)


def timed(call):
    t0 = time.perf_counter()
    result = call()
    return time.perf_counter() - t0, result


def conversion_seconds(db, rows):
    t0 = time.perf_counter()
    try:
        db.upsert_embeddings("unregistered", rows)
    except korvane.ModelNotRegisteredError:
        pass
    return time.perf_counter() - t0


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    dim = int(sys.argv[2]) if len(sys.argv) > 2 else 384
    vectors = np.random.default_rng(7).standard_normal((n, dim), dtype=np.float32)
    rows = [(f"c{i}", vectors[i]) for i in range(n)]
    print(f"{n} rows x {dim} float32 ({vectors.nbytes / 2**20:.0f} MiB)")
    figures = {}
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("upsert", "bulk"):
            db = fresh_store(Path(tmp) / f"{name}.db", n, dim)
            convert = min(conversion_seconds(db, rows) for _ in range(3))
            load = getattr(db, f"{name}_embeddings")
            seconds, written = timed(lambda: load("m", rows))
            assert written == n
            figures[name] = seconds
            print(f"{name:7s} {seconds:8.2f} s  {n / seconds:10.0f} rows/s  "
                  f"conversion {convert:6.3f} s = {100 * convert / seconds:5.1f}% of the load")
            db.close()
    print(f"ratio bulk/upsert {figures['bulk'] / figures['upsert']:.3f}")


if __name__ == "__main__":
    main()
