"""The searches from Python, each against a baseline run in the same process.

On one store of 100,000 concepts (a title and a short text from a Zipf vocabulary) with a
384-float vector each, one query at a time:
  - search_vector, top 10: queries/s against NumPy's exact answer on the same matrix
    (matrix-vector product, cosine distances with the row norms computed beforehand,
    argpartition, a sort of the ten kept), and against the sqlite-vec extension's vec0
    table (cosine metric, k = 10) loaded into Python's sqlite3, when its prebuilt library
    is found: KORVANE_VEC0 names it (e.g. package/vec0.so unpacked from the npm tarball of
    `npm pack sqlite-vec-linux-x64`), else ./vec0.so; without it that baseline says it is
    skipped. The extension is loaded here only, never by the store.
  - search_filtered from a start node whose out-edges reach 0.1 %, 1 %, 10 % and 50 % of
    the corpus (probe_cap above the corpus, so the neighbourhood is whole): the latency
    of the plan the planner chose and of the other plan forced, their recall against
    NumPy's exact search over the same neighbourhood (must be 1.0 for both), the plan's
    figures, and the latency of the probe alone (traverse_ids of the same walk).
  - keyword_search and hybrid_search, top 10, two-word queries: queries/s against the
    same bm25() query (the join to concepts that leaves retired rows out, the same order)
    on the store's own full-text index through Python's sqlite3; hybrid also against
    that query at depth 50 plus NumPy's top 50 fused by reciprocal rank in Python.
Figures are medians of several rounds after one that warms the caches. For the
mid-frequency words at top 10 also: a search right after a one-row write (kv_put) against
the same search again at once.

NumPy runs on OpenBLAS when Debian's libopenblas0-pthread is installed (the script
re-executes itself with its directory first on LD_LIBRARY_PATH, whichever BLAS the system's
alternative selects); the first line says which BLAS NumPy loaded.

Usage: python bench/python_search_bench.py (with korvane importable, e.g.
PYTHONPATH=build-rel/bindings/python:python after a Release build,
-DCMAKE_BUILD_TYPE=Release). Say the machine's load (uptime) with the figures.
While working on one section: KORVANE_SEARCH_BENCH_ONLY=vector,filtered,text (any of
them, comma-separated) runs only those, and KORVANE_SEARCH_BENCH_STORE=<file> keeps the
store in that file, building it only when the file does not exist yet (the same random
draws are made either way, so the queries do not change).
"""

import os
import sqlite3
import statistics
import sys
import tempfile
import time
from pathlib import Path

OPENBLAS_DIR = "/usr/lib/x86_64-linux-gnu/openblas-pthread"
if (__name__ == "__main__" and Path(OPENBLAS_DIR).is_dir()
        and "KORVANE_BENCH_BLAS" not in os.environ
        and "numpy" not in sys.modules):
    # The loader reads LD_LIBRARY_PATH once, at start: set it and start again.
    env = dict(os.environ, KORVANE_BENCH_BLAS="openblas")
    env["LD_LIBRARY_PATH"] = ":".join(p for p in (OPENBLAS_DIR, env.get("LD_LIBRARY_PATH")) if p)
    os.execve(sys.executable, [sys.executable] + sys.argv, env)

import numpy as np  # noqa: E402

import korvane  # noqa: E402
from bench_timing import interleaved_medians, with_statistics  # noqa: E402

ROWS = 100_000
DIM = 384
TOP_K = 10
ROUNDS = 7
QUERIES = 20
MODEL = "bench"
JAN = "2024-01-01T00:00:00.000000Z"
NOW = "2024-06-01T00:00:00.000000Z"
FRACTIONS = [0.001, 0.01, 0.1, 0.5]
VOCABULARY = 5000
RRF = 60


def per_query_seconds(run, queries):
    """Median over ROUNDS of the mean time of one query, after a warming round."""
    for q in queries[:3]:
        run(q)
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for q in queries:
            run(q)
        times.append((time.perf_counter() - start) / len(queries))
    return statistics.median(times)


def words_for(rng, count):
    ranks = np.minimum(rng.zipf(1.3, count), VOCABULARY) - 1
    return [f"w{r}" for r in ranks]


def build_store(path, matrix, rng, reuse=False):
    """The store at `path`; with `reuse`, the one already there, after the same draws."""
    ids = [f"c{i:06}" for i in range(ROWS)]
    words = words_for(rng, ROWS * 23)
    hubs = [f"hub{f}" for f in FRACTIONS]
    if reuse:
        members = {hub: np.sort(rng.choice(ROWS, int(ROWS * fraction), replace=False))
                   for hub, fraction in zip(hubs, FRACTIONS)}
        return korvane.Database.open(path, snapshot_every_entries=None), ids, members
    db = korvane.Database.open(path, snapshot_every_entries=None)
    upserts = []
    for i, cid in enumerate(ids):
        w = words[i * 23:(i + 1) * 23]
        upserts.append(korvane.ConceptUpsert(cid, " ".join(w[:3]), content=" ".join(w[3:]),
                                             valid_from=JAN))
    upserts += [korvane.ConceptUpsert(h, h, valid_from=JAN) for h in hubs]
    db.write_concepts(upserts)
    db.register_model(MODEL, DIM)
    db.bulk_embeddings(MODEL, [(cid, matrix[i].tobytes()) for i, cid in enumerate(ids)])
    members = {}
    edges = []
    for hub, fraction in zip(hubs, FRACTIONS):
        chosen = np.sort(rng.choice(ROWS, int(ROWS * fraction), replace=False))
        members[hub] = chosen
        edges += [korvane.EdgeAssertion(hub, ids[i], "rel", valid_from=JAN) for i in chosen]
    db.bulk_import(edges)
    return db, ids, members


def numpy_top_k(matrix, norms, query, k=TOP_K):
    distances = 1 - (matrix @ query) / (norms * np.linalg.norm(query))
    kept = np.argpartition(distances, k)[:k] if k < len(distances) else np.arange(len(distances))
    return kept[np.argsort(distances[kept], kind="stable")]


def find_vec0():
    candidates = [os.environ.get("KORVANE_VEC0"), "vec0.so"]
    for c in candidates:
        if c and Path(c).is_file():
            return str(Path(c).resolve())
    return None


def vec0_connection(library, matrix):
    conn = sqlite3.connect(":memory:")
    conn.enable_load_extension(True)
    conn.load_extension(library.removesuffix(".so"))
    conn.enable_load_extension(False)
    conn.execute(f"CREATE VIRTUAL TABLE v USING vec0(embedding float[{DIM}] "
                 "distance_metric=cosine)")
    conn.executemany("INSERT INTO v(rowid, embedding) VALUES (?, ?)",
                     ((i + 1, matrix[i].tobytes()) for i in range(ROWS)))
    conn.commit()
    return conn


def numpy_blas():
    """The BLAS library mapped into this process, as its file name says."""
    with open("/proc/self/maps") as maps:
        names = {line.split()[-1] for line in maps if "blas" in line.rsplit("/", 1)[-1]}
    return ", ".join(sorted(names)) or "none found"


def ratio(ours, theirs):
    return f"{theirs / ours:.2f}x" if ours > 0 else "n/a"


def bench_vector(db, ids, matrix, norms, queries):
    print(f"search_vector top {TOP_K} over {ROWS:,} x {DIM}")
    ours = per_query_seconds(lambda q: db.search_vector(MODEL, q, top_k=TOP_K), queries)
    theirs = per_query_seconds(lambda q: numpy_top_k(matrix, norms, q), queries)
    for q in queries[:5]:
        got = [h.concept_id for h in db.search_vector(MODEL, q, top_k=TOP_K)]
        assert got == [ids[i] for i in numpy_top_k(matrix, norms, q)], "korvane != NumPy"
    print(f"  korvane       {1 / ours:10.1f} q/s")
    print(f"  NumPy exact   {1 / theirs:10.1f} q/s   korvane/NumPy {ratio(ours, theirs)}")
    library = find_vec0()
    if library is None:
        print("  sqlite-vec    skipped: no vec0.so (set KORVANE_VEC0 to the library from "
              "`npm pack sqlite-vec-linux-x64`)")
        return
    conn = vec0_connection(library, matrix)
    knn = ("SELECT rowid, distance FROM v WHERE embedding MATCH ? AND k = ? "
           "ORDER BY distance")
    vec = per_query_seconds(lambda q: conn.execute(knn, (q.tobytes(), TOP_K)).fetchall(), queries)
    agree = 0
    for q in queries[:5]:
        got = [ids[r - 1] for r, _ in conn.execute(knn, (q.tobytes(), TOP_K))]
        agree += got == [h.concept_id for h in db.search_vector(MODEL, q, top_k=TOP_K)]
    print(f"  sqlite-vec    {1 / vec:10.1f} q/s   korvane/sqlite-vec {ratio(ours, vec)}"
          f"   (same ten on {agree}/5 queries)")
    conn.close()


def bench_filtered(db, ids, matrix, norms, members, queries):
    print(f"search_filtered top {TOP_K}, neighbourhood of one hub's out-edges")
    post = korvane.FilterStrategy.POST_FILTER
    pre = korvane.FilterStrategy.PRE_FILTER_CTE
    print(f"  {'fraction':>8} {'C':>7} {'probe ms':>8} {'plan':>14} {'k_prime':>7} {'ms':>8}"
          f" {'recall':>6} | {'other plan':>14} {'ms':>8} {'recall':>6}")
    for hub, fraction in zip(members, FRACTIONS):
        rows = members[hub]
        sub, sub_norms = matrix[rows], norms[rows]

        def call(q, strategy=None):
            return db.search_filtered(MODEL, q, hub, max_depth=1, top_k=TOP_K,
                                      probe_cap=ROWS + 10, strategy=strategy, now=NOW)

        def recall(strategy):
            found = wanted = 0
            for q in queries:
                want = {ids[rows[i]] for i in numpy_top_k(sub, sub_norms, q)}
                found += len(want & {h.concept_id for h in call(q, strategy)[0]})
                wanted += len(want)
            return found / wanted

        plan = call(queries[0])[1]
        other = pre if plan.strategy == post else post
        probe_s = per_query_seconds(
            lambda q: db.traverse_ids(hub, max_depth=1, limit=ROWS + 10, now=NOW), queries[:5])
        chosen_s = per_query_seconds(lambda q: call(q), queries)
        other_s = per_query_seconds(lambda q: call(q, other), queries)
        name = repr(plan.strategy).removeprefix("FilterStrategy.")
        other_name = repr(other).removeprefix("FilterStrategy.")
        print(f"  {fraction * 100:7.1f}% {plan.candidates:7} {probe_s * 1e3:8.2f} {name:>14}"
              f" {plan.k_prime:7}"
              f" {chosen_s * 1e3:8.2f} {recall(None):6.3f} | {other_name:>14}"
              f" {other_s * 1e3:8.2f} {recall(other):6.3f}")


def bench_text(db, path, matrix, norms, rng):
    print(f"keyword_search / hybrid_search top {TOP_K}, two-word queries")
    texts = [" ".join(words_for(rng, 2)) for _ in range(QUERIES * 5)]
    vectors = rng.standard_normal((len(texts), DIM), dtype=np.float32)
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    conn.execute("PRAGMA cache_size=-1000000")
    sql = ("SELECT c.id, bm25(concepts_fts) AS rank FROM concepts_fts "
           "JOIN concepts c ON c.rowid_pk = concepts_fts.rowid "
           "WHERE concepts_fts MATCH ? AND c.retired = 0 ORDER BY rank ASC, c.id ASC LIMIT ?")

    def fts(text, limit):
        expression = " ".join(f'"{w}"' for w in text.split())
        return conn.execute(sql, (expression, limit)).fetchall()

    for text in texts[:5]:
        assert [c for c, _ in db.keyword_search(text, top_k=TOP_K)] == \
            [c for c, _ in fts(text, TOP_K)], "korvane != FTS5"
    order = list(range(len(texts)))
    ours = per_query_seconds(lambda i: db.keyword_search(texts[i], top_k=TOP_K), order)
    theirs = per_query_seconds(lambda i: fts(texts[i], TOP_K), order)
    print(f"  keyword_search   {1 / ours:10.1f} q/s")
    print(f"  FTS5 bm25()      {1 / theirs:10.1f} q/s   korvane/FTS5 {ratio(ours, theirs)}")

    depth = max(5 * TOP_K, 50)
    ids = [f"c{i:06}" for i in range(ROWS)]

    def composite(i):
        scores = {}
        for rank, (cid, _) in enumerate(fts(texts[i], depth), 1):
            scores[cid] = scores.get(cid, 0.0) + 1 / (RRF + rank)
        for rank, row in enumerate(numpy_top_k(matrix, norms, vectors[i], depth), 1):
            cid = ids[row]
            scores[cid] = scores.get(cid, 0.0) + 1 / (RRF + rank)
        return sorted(scores.items(), key=lambda kv: (-kv[1], kv[0]))[:TOP_K]

    order = list(range(QUERIES))
    hybrid = per_query_seconds(
        lambda i: db.hybrid_search(MODEL, texts[i], vectors[i], top_k=TOP_K), order)
    mixed = per_query_seconds(composite, order)
    print(f"  hybrid_search    {1 / hybrid:10.1f} q/s   korvane/FTS5 {ratio(hybrid, theirs)}")
    print(f"  FTS5 + NumPy RRF {1 / mixed:10.1f} q/s   korvane/composite {ratio(hybrid, mixed)}")
    conn.close()


KEYWORD_BANDS = [("mid-frequency", 200, 800), ("common", 20_000, ROWS)]
KEYWORD_TOP_KS = [1, 10, 50]


def bench_keyword(db, path, rng):
    """Single words by how many concepts hold them, against what plain SQLite needs for
    the same answer: the FTS5 bm25() statement, then one look-up of the top_k best
    rowids in concepts (live ones, ordered by rank then id); and the one joined
    statement for scale. Times per query; the ratio is korvane's time over the peer's."""
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    conn.execute("PRAGMA cache_size=-1000000")
    conn.execute("CREATE VIRTUAL TABLE temp.vocabulary USING fts5vocab(main, concepts_fts, row)")
    ranked = ("SELECT rowid, bm25(concepts_fts) AS rank FROM concepts_fts "
              "WHERE concepts_fts MATCH ? ORDER BY rank LIMIT ?")
    joined = ("SELECT c.id, bm25(concepts_fts) AS rank FROM concepts_fts "
              "JOIN concepts c ON c.rowid_pk = concepts_fts.rowid "
              "WHERE concepts_fts MATCH ? AND c.retired = 0 ORDER BY rank ASC, c.id ASC LIMIT ?")

    def two_step(word, k):
        best = conn.execute(ranked, (f'"{word}"', k)).fetchall()
        rank_of = dict(best)
        marks = ",".join("?" * len(best))
        rows = conn.execute(f"SELECT rowid_pk, id FROM concepts WHERE rowid_pk IN ({marks}) "
                            "AND retired = 0", [r for r, _ in best]).fetchall()
        return sorted(((cid, rank_of[r]) for r, cid in rows), key=lambda x: (x[1], x[0]))

    print("keyword_search, one word, by how many concepts hold it (time per query; "
          "ratio = korvane / peer)")
    print(f"  {'words':>14} {'matches':>15} {'top_k':>5} {'korvane':>10} {'FTS5+lookup':>12}"
          f" {'ratio':>6} {'joined':>10} {'ratio':>6}")
    for band, low, high in KEYWORD_BANDS:
        terms = conn.execute("SELECT term, doc FROM temp.vocabulary WHERE doc BETWEEN ? AND ? "
                             "ORDER BY doc", (low, high)).fetchall()
        if not terms:
            print(f"  {band}: no word in [{low}, {high}]")
            continue
        picked = [terms[int(i)] for i in rng.choice(len(terms), min(QUERIES, len(terms)),
                                                    replace=False)]
        words = [t for t, _ in picked]
        docs = [d for _, d in picked]
        for k in KEYWORD_TOP_KS:
            for w in words[:5]:
                # Equal ranks are common (every concept has the same length), and the
                # peer's LIMIT cuts a tie anywhere: the ranks must agree, the ids may not.
                assert [r for _, r in db.keyword_search(w, top_k=k)] == \
                    [r for _, r in two_step(w, k)], "korvane != FTS5"
            # Each round runs the three in turn, so their ratios see one machine state.
            rounds = interleaved_medians({
                "ours": lambda: [db.keyword_search(w, top_k=k) for w in words],
                "peer": lambda: [two_step(w, k) for w in words],
                "join": lambda: [conn.execute(joined, (f'"{w}"', k)).fetchall() for w in words],
            }, ROUNDS + 1, slow_call=60)
            ours, peer, join = (rounds[key] / len(words) for key in ("ours", "peer", "join"))
            print(f"  {band:>14} {min(docs):>7}-{max(docs):<7} {k:>5} {ours * 1e3:8.3f}ms"
                  f" {peer * 1e3:10.3f}ms {ours / peer:5.2f}x {join * 1e3:8.3f}ms"
                  f" {ours / join:5.2f}x")
            if k == TOP_K:
                after, warm = after_write_seconds(db, words, k)
                print(f"  {'':>14} {'':>15} {'':>5} {after * 1e3:8.3f}ms right after a one-row"
                      f" write, {warm * 1e3:.3f}ms warm: {after / warm:.2f}x")
    conn.close()


def after_write_seconds(db, words, k):
    """Median times of a search right after a one-row write (a kv_put, which leaves the
    full-text index alone but is a commit every reader sees) and of the same search again
    at once (warm)."""
    after, warm = [], []
    for round_ in range(ROUNDS):
        for i, w in enumerate(words):
            db.kv_put("bench-one-row", f"{round_}-{i}")
            start = time.perf_counter()
            db.keyword_search(w, top_k=k)
            middle = time.perf_counter()
            db.keyword_search(w, top_k=k)
            end = time.perf_counter()
            after.append(middle - start)
            warm.append(end - middle)
    return statistics.median(after), statistics.median(warm)


def main():
    rng = np.random.default_rng(2024)
    matrix = rng.standard_normal((ROWS, DIM), dtype=np.float32)
    norms = np.sqrt(np.einsum("ij,ij->i", matrix, matrix))
    queries = list(rng.standard_normal((QUERIES, DIM), dtype=np.float32))
    sections = set(filter(None, os.environ.get(
        "KORVANE_SEARCH_BENCH_ONLY", "vector,filtered,text,keyword").split(",")))
    kept = os.environ.get("KORVANE_SEARCH_BENCH_STORE")
    with tempfile.TemporaryDirectory() as tmp:
        path = kept or str(Path(tmp) / "search.db")
        start = time.perf_counter()
        db, ids, members = build_store(path, matrix, rng, reuse=bool(kept) and Path(path).exists())
        print(f"load: {time.perf_counter() - start:.1f} s; uptime:"
              f" {os.getloadavg()[0]:.2f} (1 min load), {os.cpu_count()} cores")
        print(f"NumPy's BLAS: {numpy_blas()}")
        with_statistics(db)
        try:
            if "vector" in sections:
                bench_vector(db, ids, matrix, norms, queries)
            if "filtered" in sections:
                bench_filtered(db, ids, matrix, norms, members, queries)
            if "text" in sections:
                bench_text(db, path, matrix, norms, rng)
            if "keyword" in sections:
                bench_keyword(db, path, rng)
        finally:
            db.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
