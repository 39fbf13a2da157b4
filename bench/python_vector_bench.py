"""vector_top_k from Python, against NumPy on the same vectors.

For 100,000 vectors of 384 and of 768 float32 values, k = 10, one query at a time:
  - korvane, vector cache: a model registered with register_model (so its table keeps a
    version counter) and filled by plain SQL; one diagnostic_query("SELECT id FROM
    vector_top_k(...)") call scans the handle's in-memory snapshot of the table (in up to
    four slices at once, each reading the snapshot's one-byte sketch first and scoring
    exactly only the rows it cannot rule out). Also shown: the first call after a
    one-row write, which brings the copy up to date from the change log (the rows the
    write touched, read again) rather than from the whole table;
  - korvane, row scan: the same rows in a table laid by plain SQL (no counter), which
    vector_top_k reads through the engine on every call, with a page cache that holds
    the table;
  - NumPy: the matrix-vector product with the query, cosine distances, argpartition and
    a sort of the k kept, with the row norms computed beforehand (an index a NumPy user
    would keep). It runs in a subprocess for each BLAS: the one NumPy loads by default,
    and OpenBLAS (Debian's libopenblas0-pthread, through LD_LIBRARY_PATH, so the system's
    default is left alone) on one thread and on every core. Without that package the
    OpenBLAS lines say they are skipped.
Figures: median of seven calls after one that warms the caches, as vectors answered for
per second of wall-clock time and the float32 bytes that stands for (the cached scan
reads about a quarter of them); ratios are of wall-clock times, whatever cores each side
uses (NumPy's default BLAS and one-thread OpenBLAS use one, korvane up to four, OpenBLAS
every core). The nearest ten must agree everywhere. Last, the cached scan at d = 384 on
vectors that all lie within 1 % of one another, where the sketch rules out nothing: its
time against the spread-out corpus's.

Target: the cached scan at least NumPy's figure with the default BLAS.

One write, one search (`onewrite`, run alone): as a user meets it, through the
store's own calls. Concepts are written, the model registered and filled by
bulk_embeddings, the handle closed; then, three times, a fresh handle makes its first
search (its copy read from the table, printed apart) and runs 15 rounds of
upsert_embeddings of one existing row (a new vector) followed at once by search_vector
(top 10), each followed by the same search again, which is the warm search it is set
against. Figures: medians over the 45 rounds (and each handle's own ratio), the search
after a write over the warm one.

Usage: python bench/python_vector_bench.py (with korvane importable, e.g.
PYTHONPATH=build-rel/bindings/python:python after a Release build). Say the machine's
load (uptime) with the figures.
  python bench/python_vector_bench.py onewrite [ROWSxDIM ...]   (default 20000x384
  100000x384; e.g. 1000000x128 too)
"""

import json
import os
import statistics
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import korvane

import bench_timing  # bench/, beside this file

ROWS = 100_000
TOP_K = 10
ROUNDS = 7
MODEL = "bench"
INDEX = "idx_embeddings_bench_vec"
PLAIN_INDEX = "idx_plain_vec"
BIG_CACHE_KIB = -1_000_000
OPENBLAS_DIR = "/usr/lib/x86_64-linux-gnu/openblas-pthread"


def median_seconds(run):
    run()
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def corpus(dim):
    rng = np.random.default_rng(dim)
    return (rng.standard_normal((ROWS, dim), dtype=np.float32),
            rng.standard_normal(dim, dtype=np.float32))


def numpy_top_k(matrix, query, norms):
    distances = 1 - (matrix @ query) / (norms * np.linalg.norm(query))
    kept = np.argpartition(distances, TOP_K)[:TOP_K]
    return kept[np.argsort(distances[kept], kind="stable")]


def numpy_child(dim):
    """Runs in the subprocess: NumPy's figure on the corpus, as JSON on stdout."""
    matrix, query = corpus(dim)
    norms = np.sqrt(np.einsum("ij,ij->i", matrix, matrix))
    nearest = [int(i) + 1 for i in numpy_top_k(matrix, query, norms)]
    seconds = median_seconds(lambda: numpy_top_k(matrix, query, norms))
    with open("/proc/self/maps") as maps:
        blas = sorted({Path(line.split()[-1]).parent.name for line in maps
                       if "blas" in line.lower()})
    print(json.dumps({"seconds": seconds, "nearest": nearest, "blas": blas}))


def numpy_run(dim, env_extra):
    env = {**os.environ, **env_extra}
    out = subprocess.run([sys.executable, __file__, "--numpy-child", str(dim)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def build_store(path, matrix):
    db = korvane.Database.open(path, snapshot_every_entries=None)
    db.register_model(MODEL, matrix.shape[1])
    db.close()
    conn = sqlite3.connect(path)
    conn.create_function("libsql_vector_idx", 1, lambda value: None, deterministic=True)
    conn.execute("CREATE TABLE plain (concept_id TEXT PRIMARY KEY, embedding BLOB NOT NULL)")
    conn.execute(f"CREATE INDEX {PLAIN_INDEX} ON plain (libsql_vector_idx(embedding))")
    rows = [(i + 1, f"concept-{i + 1}", matrix[i].tobytes()) for i in range(ROWS)]
    # The model's table has no concepts behind it: plain SQL, foreign keys off.
    conn.executemany(f"INSERT INTO embeddings_{MODEL} (rowid, concept_id, embedding) "
                     "VALUES (?, ?, ?)", rows)
    conn.executemany("INSERT INTO plain (rowid, concept_id, embedding) VALUES (?, ?, ?)", rows)
    conn.commit()
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        bench_timing.with_statistics(db)


def line(name, seconds, dim, baseline=None, baseline_name=""):
    rate = ROWS / seconds
    text = (f"  {name:<46} {seconds * 1e3:8.2f} ms  {rate / 1e6:6.2f} M vectors/s  "
            f"{rate * dim * 4 / 1e9:6.2f} GB/s")
    if baseline:
        text += f"  {baseline / seconds:6.2f}x {baseline_name}"
    print(text)


def run_dimension(directory, dim):
    matrix, query = corpus(dim)
    path = str(Path(directory) / f"vectors-{dim}.db")
    build_store(path, matrix)
    print(f"d = {dim}, {ROWS} vectors, k = {TOP_K} ({ROWS * dim * 4 / 1e6:.0f} MB of vectors)")

    baselines = [("numpy, default BLAS", {})]
    if Path(OPENBLAS_DIR).is_dir():
        baselines += [("numpy, OpenBLAS, 1 thread",
                       {"LD_LIBRARY_PATH": OPENBLAS_DIR, "OPENBLAS_NUM_THREADS": "1"}),
                      ("numpy, OpenBLAS, every core",
                       {"LD_LIBRARY_PATH": OPENBLAS_DIR})]
    figures = {}
    expected = None
    for name, env in baselines:
        got = numpy_run(dim, env)
        expected = expected or got["nearest"]
        if got["nearest"] != expected:
            sys.exit(f"{name}: nearest ten differ: {got['nearest']} against {expected}")
        figures[name] = got["seconds"]
        line(f"{name} ({', '.join(got['blas']) or '?'})", got["seconds"], dim)
    if len(baselines) == 1:
        print(f"  numpy with OpenBLAS: skipped ({OPENBLAS_DIR} missing; "
              "apt-get install libopenblas0-pthread)")

    params = [query.tobytes()]
    cached_sql = f"SELECT id FROM vector_top_k('{INDEX}', ?, {TOP_K})"
    plain_sql = f"SELECT id FROM vector_top_k('{PLAIN_INDEX}', ?, {TOP_K})"
    db = korvane.Database.open(path, snapshot_every_entries=None,
                               reader_cache_size=BIG_CACHE_KIB)
    try:
        for sql in (cached_sql, plain_sql):
            got = [row[0] for row in db.diagnostic_query(sql, params)]
            if got != expected:
                sys.exit(f"nearest ten differ: {got} against {expected}")
        cached = median_seconds(lambda: db.diagnostic_query(cached_sql, params))
        plain = median_seconds(lambda: db.diagnostic_query(plain_sql, params))

        # The first call after a one-row write: the copy follows the change log.
        writer = sqlite3.connect(path)
        rebuilds = []
        for i in range(3):
            writer.execute(f"UPDATE embeddings_{MODEL} SET concept_id = concept_id "
                           "WHERE rowid = 1")
            writer.commit()
            start = time.perf_counter()
            db.diagnostic_query(cached_sql, params)
            rebuilds.append(time.perf_counter() - start)
        writer.close()
    finally:
        db.close()
    line("korvane vector_top_k, vector cache", cached, dim)
    for name in figures:
        print(f"  {'':<46} {figures[name] / cached:6.2f}x {name}")
    line("korvane vector_top_k, row scan (no counter)", plain, dim)
    print(f"  {'':<46} {plain / cached:6.2f}x faster with the vector cache")
    line("korvane first call after a one-row write", statistics.median(rebuilds), dim)
    return cached


def run_clustered(directory):
    """The sketch's worst case: every vector is one vector plus a little noise, so every
    similarity lies within the sketch's radius of the tenth and nothing is ruled out; the
    scan reads the sketch and then scores every row exactly."""
    dim = 384
    rng = np.random.default_rng(7)
    base = rng.standard_normal(dim, dtype=np.float32)
    matrix = base + np.float32(0.01) * rng.standard_normal((ROWS, dim), dtype=np.float32)
    query = base + np.float32(0.01) * rng.standard_normal(dim, dtype=np.float32)
    path = str(Path(directory) / "clustered.db")
    build_store(path, matrix)
    cached_sql = f"SELECT id, distance FROM vector_top_k('{INDEX}', ?, {TOP_K})"
    plain_sql = f"SELECT id, distance FROM vector_top_k('{PLAIN_INDEX}', ?, {TOP_K})"
    db = korvane.Database.open(path, snapshot_every_entries=None)
    try:
        # Distances this close differ in their last bits between NumPy's sums and ours:
        # the reference is the row scan, which scores with the same kernel.
        got = db.diagnostic_query(cached_sql, [query.tobytes()])
        expected = db.diagnostic_query(plain_sql, [query.tobytes()])
        if got != expected:
            sys.exit(f"clustered: nearest ten differ: {got} against {expected}")
        seconds = median_seconds(lambda: db.diagnostic_query(cached_sql, [query.tobytes()]))
    finally:
        db.close()
    print(f"d = {dim}, {ROWS} vectors within 1 % of one another (nothing ruled out)")
    line("korvane vector_top_k, vector cache", seconds, dim)
    return seconds


JAN = "2024-01-01T00:00:00.000000Z"
ONEWRITE_HANDLES = 3
ONEWRITE_ROUNDS = 15
CONCEPT_CHUNK = 10_000


def onewrite_store(path, rows, dim):
    rng = np.random.default_rng(rows + dim)
    db = korvane.Database.open(path, snapshot_every_entries=None)
    try:
        for start in range(0, rows, CONCEPT_CHUNK):
            db.write_concepts([korvane.ConceptUpsert(f"c{i}", "t", valid_from=JAN)
                               for i in range(start, min(rows, start + CONCEPT_CHUNK))])
        db.register_model(MODEL, dim)
        for start in range(0, rows, 100_000):
            block = rng.standard_normal((min(rows, start + 100_000) - start, dim),
                                        dtype=np.float32)
            db.bulk_embeddings(MODEL, [(f"c{start + i}", block[i]) for i in range(len(block))])
        bench_timing.with_statistics(db)
    finally:
        db.close()


def run_onewrite(directory, rows, dim):
    """A search right after a one-row write against the same search warm."""
    path = str(Path(directory) / f"onewrite-{rows}-{dim}.db")
    start = time.perf_counter()
    onewrite_store(path, rows, dim)
    print(f"{rows} x {dim}: store built in {time.perf_counter() - start:.1f} s")
    rng = np.random.default_rng(11)
    queries = rng.standard_normal((ONEWRITE_ROUNDS, dim), dtype=np.float32)
    after, warm, firsts, ratios = [], [], [], []
    for _ in range(ONEWRITE_HANDLES):
        db = korvane.Database.open(path, snapshot_every_entries=None)
        try:
            start = time.perf_counter()
            db.search_vector(MODEL, queries[0], top_k=TOP_K)
            firsts.append(time.perf_counter() - start)
            mine_after, mine_warm = [], []
            for query in queries:
                row = int(rng.integers(rows))
                db.upsert_embeddings(MODEL, [(f"c{row}",
                                              rng.standard_normal(dim, dtype=np.float32))])
                start = time.perf_counter()
                got = db.search_vector(MODEL, query, top_k=TOP_K)
                mine_after.append(time.perf_counter() - start)
                start = time.perf_counter()
                again = db.search_vector(MODEL, query, top_k=TOP_K)
                mine_warm.append(time.perf_counter() - start)
                if [(h.concept_id, h.score) for h in got] != \
                        [(h.concept_id, h.score) for h in again]:
                    sys.exit("onewrite: the warm search answered differently")
        finally:
            db.close()
        after += mine_after
        warm += mine_warm
        ratios.append(statistics.median(mine_after) / statistics.median(mine_warm))
    median_after = statistics.median(after)
    median_warm = statistics.median(warm)
    print(f"  first search of a fresh handle {statistics.median(firsts) * 1e3:8.2f} ms")
    print(f"  search after a one-row write   {median_after * 1e3:8.2f} ms (median of "
          f"{len(after)}; p90 {np.percentile(after, 90) * 1e3:.2f} ms)")
    print(f"  warm search                    {median_warm * 1e3:8.2f} ms (p90 "
          f"{np.percentile(warm, 90) * 1e3:.2f} ms)")
    print(f"  after / warm {median_after / median_warm:5.2f}x (per handle: "
          f"{', '.join(f'{r:.2f}x' for r in ratios)})")


def onewrite_main(sizes):
    print(f"onewrite; {os.cpu_count()} cores; load {os.getloadavg()}")
    with tempfile.TemporaryDirectory(prefix="korvane-onewrite-bench-") as directory:
        for size in sizes or ["20000x384", "100000x384"]:
            rows, dim = (int(part) for part in size.split("x"))
            run_onewrite(directory, rows, dim)
    print(f"load {os.getloadavg()}")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--numpy-child":
        numpy_child(int(sys.argv[2]))
        return
    if len(sys.argv) >= 2 and sys.argv[1] == "onewrite":
        onewrite_main(sys.argv[2:])
        return
    print(f"numpy {np.__version__}; {os.cpu_count()} cores; load {os.getloadavg()}")
    with tempfile.TemporaryDirectory(prefix="korvane-vector-bench-") as directory:
        spread = {dim: run_dimension(directory, dim) for dim in (384, 768)}
        clustered = run_clustered(directory)
        print(f"  {'':<46} {clustered / spread[384]:6.2f}x the time at d = 384 above")


if __name__ == "__main__":
    main()
