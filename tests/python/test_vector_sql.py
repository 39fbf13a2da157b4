"""Our vector SQL as a caller reaches it through diagnostic_query: the exact top-k scan
against a NumPy reference, plain-SQL writes from another connection seen at once, and
refusals raised as EngineError with the scan's message."""

import random
import sqlite3
import struct

import pytest

import korvane

INDEX = "idx_embeddings_m_vec"
TOP_K = f"SELECT id, distance FROM vector_top_k('{INDEX}', ?, ?)"


def pack(vector):
    return struct.pack(f"<{len(vector)}f", *vector)


def plain_connection(path):
    """Python's sqlite3 on the same file: it knows nothing of our SQL but the marker
    an embedding table's index needs to be written."""
    conn = sqlite3.connect(path)
    conn.create_function("libsql_vector_idx", 1, lambda value: None, deterministic=True)
    return conn


@pytest.fixture
def store(db_path):
    """A store with an embedding table of 300 random vectors of 24 values at rowids
    1..300, laid by plain SQL."""
    korvane.Database.open(db_path, snapshot_every_entries=None).close()
    rng = random.Random(5)
    vectors = [[rng.gauss(0, 1) for _ in range(24)] for _ in range(300)]
    conn = plain_connection(db_path)
    conn.execute("CREATE TABLE embeddings_m (concept_id TEXT PRIMARY KEY, "
                 "embedding F32_BLOB(24) NOT NULL)")
    conn.execute(f"CREATE INDEX {INDEX} ON embeddings_m (libsql_vector_idx(embedding))")
    conn.executemany("INSERT INTO embeddings_m (rowid, concept_id, embedding) VALUES (?, ?, ?)",
                     [(i + 1, f"c{i + 1}", pack(v)) for i, v in enumerate(vectors)])
    conn.commit()
    conn.close()
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    yield db, vectors
    db.close()


@pytest.mark.parametrize("k", [0, 7, 300, 1000])
def test_top_k_matches_a_numpy_reference(store, k):
    np = pytest.importorskip("numpy")
    db, vectors = store
    matrix = np.asarray(vectors, dtype=np.float32).astype(np.float64)
    query = np.asarray([random.Random(9).gauss(0, 1) for _ in range(24)], dtype=np.float32)
    distances = 1 - (matrix @ query) / (np.linalg.norm(matrix, axis=1) * np.linalg.norm(query))
    order = np.lexsort((np.arange(len(vectors)), distances))[:k]

    rows = db.diagnostic_query(TOP_K, [pack(query.tolist()), k])
    assert [row[0] for row in rows] == [int(i) + 1 for i in order]
    assert [row[1] for row in rows] == pytest.approx(distances[order].tolist(), abs=1e-5)


def test_plain_writes_from_another_connection_count_at_once(store, db_path):
    db, vectors = store
    query = pack(vectors[41])
    assert db.diagnostic_query(TOP_K, [query, 1])[0][0] == 42
    conn = plain_connection(db_path)
    conn.execute("DELETE FROM embeddings_m WHERE rowid = 42")
    conn.commit()
    assert 42 not in [row[0] for row in db.diagnostic_query(TOP_K, [query, 300])]
    conn.execute("INSERT INTO embeddings_m (rowid, concept_id, embedding) VALUES (500, 'new', ?)",
                 [query])
    conn.commit()
    conn.close()
    assert db.diagnostic_query(TOP_K, [query, 1]) == [(500, 0.0)]


@pytest.mark.parametrize("sql, params, message", [
    ("SELECT id FROM vector_top_k('idx_nope', ?, 3)", [pack([1.0] * 24)],
     "no index named 'idx_nope'"),
    (TOP_K, [pack([1.0] * 24), -1], "k must be a non-negative integer"),
    (TOP_K, [pack([1.0] * 3), 3], "where the query has 12 bytes"),
    ("SELECT vector_distance_cos(?, ?)", [pack([1.0, 2.0]), pack([1.0])], "differ in length"),
])
def test_refusals_are_engine_errors_with_the_reason(store, sql, params, message):
    db, _ = store
    with pytest.raises(korvane.EngineError, match=message):
        db.diagnostic_query(sql, params)
