"""vector_top_k from Python, against NumPy on the same vectors in the same process.

For 100,000 vectors of 384 and of 768 float32 values, k = 10, one thread:
  - korvane: one diagnostic_query("SELECT id FROM vector_top_k(...)") call, which scans
    the embedding table on the store's diagnostic connection, first as the store opens
    it (the engine's default page cache of 2 MiB, which the table overflows), then with
    reader_cache_size large enough to hold the table;
  - NumPy: the matrix-vector product with the query, cosine distances, argpartition and
    a sort of the k kept, once with the row norms computed beforehand (an index a
    NumPy user would keep) and once computing them in the query as the scan does.
Figures: median of seven calls after one that warms the caches, as vectors scanned per
second and the bytes of vector data that implies. The nearest ten must agree.

Target: the scan at least NumPy's figure with the BLAS NumPy loads by default.

Usage: python bench/python_vector_bench.py
"""

import statistics
import sqlite3
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import korvane

ROWS = 100_000
TOP_K = 10
ROUNDS = 7
INDEX = "idx_embeddings_bench_vec"
BIG_CACHE_KIB = -1_000_000


def blas_in_use():
    """The BLAS libraries NumPy has loaded (this process's mappings), and what NumPy's
    build says it links."""
    loaded = set()
    try:
        with open("/proc/self/maps") as maps:
            for line in maps:
                path = line.split()[-1]
                if "blas" in path.lower() or "lapack" in path.lower():
                    loaded.add(str(Path(path).resolve()))
    except OSError:
        pass
    try:
        from threadpoolctl import threadpool_info
        pools = [f"{p['internal_api']} {p.get('version')}" for p in threadpool_info()]
    except ImportError:
        pools = []
    built = getattr(np.__config__, "blas_opt_info", {}).get("libraries", "?")
    return sorted(loaded), pools, built


def median_seconds(run):
    run()
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def build_store(path, matrix):
    korvane.Database.open(path, snapshot_every_entries=None).close()
    conn = sqlite3.connect(path)
    conn.create_function("libsql_vector_idx", 1, lambda value: None, deterministic=True)
    conn.execute("CREATE TABLE embeddings_bench (concept_id TEXT PRIMARY KEY, "
                 f"embedding F32_BLOB({matrix.shape[1]}) NOT NULL)")
    conn.execute(f"CREATE INDEX {INDEX} ON embeddings_bench (libsql_vector_idx(embedding))")
    conn.executemany("INSERT INTO embeddings_bench (rowid, concept_id, embedding) "
                     "VALUES (?, ?, ?)",
                     ((i + 1, f"concept-{i + 1}", matrix[i].tobytes()) for i in range(ROWS)))
    conn.commit()
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()


def numpy_top_k(matrix, query, norms=None):
    if norms is None:
        norms = np.sqrt(np.einsum("ij,ij->i", matrix, matrix))
    distances = 1 - (matrix @ query) / (norms * np.linalg.norm(query))
    kept = np.argpartition(distances, TOP_K)[:TOP_K]
    return kept[np.argsort(distances[kept], kind="stable")]


def line(name, seconds, dim, baseline=None, baseline_name=""):
    rate = ROWS / seconds
    text = (f"  {name:<44} {seconds * 1e3:8.2f} ms  {rate / 1e6:6.2f} M vectors/s  "
            f"{rate * dim * 4 / 1e9:6.2f} GB/s")
    if baseline:
        text += f"  {baseline / seconds:5.2f}x {baseline_name}"
    print(text)


def run_dimension(directory, dim):
    rng = np.random.default_rng(dim)
    matrix = rng.standard_normal((ROWS, dim), dtype=np.float32)
    query = rng.standard_normal(dim, dtype=np.float32)
    path = str(Path(directory) / f"vectors-{dim}.db")
    build_store(path, matrix)
    print(f"d = {dim}, {ROWS} vectors, k = {TOP_K} ({ROWS * dim * 4 / 1e6:.0f} MB of vectors)")

    norms = np.sqrt(np.einsum("ij,ij->i", matrix, matrix))
    expected = [int(i) + 1 for i in numpy_top_k(matrix, query, norms)]
    numpy_kept = median_seconds(lambda: numpy_top_k(matrix, query, norms))
    numpy_fresh = median_seconds(lambda: numpy_top_k(matrix, query))
    line("numpy: matvec + argpartition, norms kept", numpy_kept, dim)
    line("numpy: the same, norms in the query", numpy_fresh, dim)

    sql = f"SELECT id FROM vector_top_k('{INDEX}', ?, {TOP_K})"
    params = [query.tobytes()]
    for name, options in [("korvane vector_top_k, store as opened", {}),
                          ("korvane vector_top_k, cache holds table",
                           {"reader_cache_size": BIG_CACHE_KIB})]:
        db = korvane.Database.open(path, snapshot_every_entries=None, **options)
        try:
            got = [row[0] for row in db.diagnostic_query(sql, params)]
            if got != expected:
                sys.exit(f"nearest ten differ: {got} against {expected}")
            seconds = median_seconds(lambda: db.diagnostic_query(sql, params))
        finally:
            db.close()
        line(name, seconds, dim, numpy_kept, "of numpy (norms kept)")
        line("", seconds, dim, numpy_fresh, "of numpy (norms in the query)")


def main():
    loaded, pools, built = blas_in_use()
    print(f"numpy {np.__version__}; BLAS loaded: {', '.join(loaded) or 'none found'}; "
          f"threadpoolctl: {', '.join(pools) or 'not installed'}; built against: {built}")
    with tempfile.TemporaryDirectory(prefix="korvane-vector-bench-") as directory:
        for dim in (384, 768):
            run_dimension(directory, dim)


if __name__ == "__main__":
    main()
