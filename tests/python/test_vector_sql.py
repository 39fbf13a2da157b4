"""Our vector SQL as a caller reaches it through diagnostic_query: the exact top-k scan
against a NumPy reference, plain-SQL writes from another connection seen at once, and
refusals raised as EngineError with the scan's message; for a registered model (whose
table keeps a version counter and is scanned from the handle's vector cache), the same
answers whoever writes: plain SQL, a rolled-back transaction, the writer, another
handle."""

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


# A registered model: its table keeps a version counter, so the handle's readers scan a
# snapshot of it kept in memory. Whoever writes, the scan must answer as the rows do.

def reference_top_k(rows, query, k):
    """The exact answer over `rows` ({rowid: vector}): ids nearest first, ties by rowid."""
    np = pytest.importorskip("numpy")
    ids = sorted(rows)
    matrix = np.asarray([rows[i] for i in ids], dtype=np.float32).astype(np.float64)
    q = np.asarray(query, dtype=np.float32).astype(np.float64)
    distances = 1 - (matrix @ q) / (np.linalg.norm(matrix, axis=1) * np.linalg.norm(q))
    order = np.lexsort((np.asarray(ids), distances))[:k]
    return [ids[i] for i in order]


@pytest.fixture
def registered(db_path):
    """A handle whose model m (24 values) holds 200 random vectors at rowids 1..200,
    written by plain SQL after register_model; yields the handle and the rows."""
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    db.register_model("m", 24)
    rng = random.Random(3)
    rows = {i + 1: [rng.gauss(0, 1) for _ in range(24)] for i in range(200)}
    conn = plain_connection(db_path)
    conn.executemany("INSERT INTO embeddings_m (rowid, concept_id, embedding) VALUES (?, ?, ?)",
                     [(i, f"c{i}", pack(v)) for i, v in rows.items()])
    conn.commit()
    conn.close()
    yield db, rows
    db.close()


def nearest(db, query, k):
    return [row[0] for row in db.diagnostic_query(TOP_K, [pack(query), k])]


def test_registration_lays_a_counter_the_archive_and_the_registry_do_not_list(registered):
    db, _ = registered
    assert db.diagnostic_query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'embeddings\\_%' "
        "ESCAPE '\\'") == [("embeddings_m",)]
    assert db.registered_models() == ["m"]
    assert db.diagnostic_query(
        "SELECT name FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'embeddings_m' "
        "ORDER BY name") == [(f"trg_embeddings_m_version_{event}",)
                             for event in ("delete", "displace_insert", "displace_update",
                                           "insert", "update")]
    assert db.diagnostic_query(
        "SELECT version FROM vector_versions WHERE table_name = 'embeddings_m'") == [(200,)]


def test_plain_sql_writes_are_seen_as_the_rows_are(registered, db_path):
    db, rows = registered
    rng = random.Random(8)
    query = [rng.gauss(0, 1) for _ in range(24)]
    assert nearest(db, query, 10) == reference_top_k(rows, query, 10)
    conn = plain_connection(db_path)
    steps = [
        ("INSERT INTO embeddings_m (rowid, concept_id, embedding) VALUES (300, 'n', ?)",
         [pack(query)], lambda r: r.__setitem__(300, query)),
        ("UPDATE embeddings_m SET embedding = ? WHERE rowid = 5", [pack(query)],
         lambda r: r.__setitem__(5, query)),
        ("DELETE FROM embeddings_m WHERE rowid IN (5, 6, 7)", [],
         lambda r: [r.pop(i) for i in (5, 6, 7)]),
    ]
    for sql, params, apply in steps:
        conn.execute(sql, params)
        conn.commit()
        apply(rows)
        assert nearest(db, query, 250) == reference_top_k(rows, query, 250), sql
    # A transaction rolled back leaves nothing behind, whatever was read meanwhile.
    conn.execute("INSERT INTO embeddings_m (rowid, concept_id, embedding) VALUES (400, 'x', ?)",
                 [pack(query)])
    assert nearest(db, query, 1) == [300]
    conn.rollback()
    assert nearest(db, query, 250) == reference_top_k(rows, query, 250)
    conn.close()


def test_the_writer_and_a_second_handle_are_seen(registered, db_path):
    from conftest import concept
    db, rows = registered
    other = korvane.Database.open(db_path, snapshot_every_entries=None)
    try:
        query = [1.0] * 24
        assert nearest(db, query, 5) == nearest(other, query, 5) == reference_top_k(rows, query, 5)
        db.write_concepts([concept("a"), concept("b")])
        other.upsert_embeddings("m", [("a", query), ("b", [-1.0] * 24)])
        cur = db.diagnostic_query("SELECT rowid, concept_id FROM embeddings_m "
                                  "WHERE concept_id IN ('a', 'b') ORDER BY concept_id")
        rows[cur[0][0]] = query
        rows[cur[1][0]] = [-1.0] * 24
        for handle in (db, other):
            assert nearest(handle, query, 300) == reference_top_k(rows, query, 300)
        db.bulk_embeddings("m", [("a", [-1.0] * 24)])  # drops and rebuilds the index
        rows[cur[0][0]] = [-1.0] * 24
        for handle in (db, other):
            assert nearest(handle, query, 300) == reference_top_k(rows, query, 300)
    finally:
        other.close()


def test_a_registered_model_answers_as_a_table_without_counter(registered, db_path):
    """The cached scan and the row scan give the same ids and the same distances."""
    db, rows = registered
    conn = plain_connection(db_path)
    conn.execute("CREATE TABLE plain (concept_id TEXT PRIMARY KEY, embedding BLOB)")
    conn.execute("CREATE INDEX idx_plain_vec ON plain (libsql_vector_idx(embedding))")
    conn.execute("INSERT INTO plain (rowid, concept_id, embedding) "
                 "SELECT rowid, concept_id, embedding FROM embeddings_m")
    conn.commit()
    conn.close()
    rng = random.Random(4)
    for k in (1, 10, 200, 250):
        query = pack([rng.gauss(0, 1) for _ in range(24)])
        assert db.diagnostic_query(TOP_K, [query, k]) == db.diagnostic_query(
            "SELECT id, distance FROM vector_top_k('idx_plain_vec', ?, ?)", [query, k])


def test_a_file_with_counters_opens_again(registered, db_path):
    db, rows = registered
    db.close()
    reopened = korvane.Database.open(db_path, snapshot_every_entries=None)
    try:
        query = rows[17]
        assert nearest(reopened, query, 1) == [17]
        reopened.register_model("m", 24)  # again: nothing executed
        assert reopened.diagnostic_query(
            "SELECT version FROM vector_versions WHERE table_name = 'embeddings_m'") == [(200,)]
    finally:
        reopened.close()


def test_a_large_cached_scan_answers_as_the_row_scan(db_path):
    """A table large enough for the cached scan to run in slices at once: 70,000 rows of
    four small integers (so most distances tie and ties straddle every slice boundary),
    rowids with gaps. The cached scan and the row scan agree row for row at every k."""
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    try:
        db.register_model("m", 4)
        rng = random.Random(8)
        conn = plain_connection(db_path)
        conn.execute("CREATE TABLE plain (concept_id TEXT PRIMARY KEY, embedding BLOB)")
        conn.execute("CREATE INDEX idx_plain_vec ON plain (libsql_vector_idx(embedding))")
        rows = [(3 * i + rng.randint(0, 2), f"c{i}", pack([rng.randint(-1, 1) for _ in range(4)]))
                for i in range(70_000)]
        for table in ("embeddings_m", "plain"):
            conn.executemany(f"INSERT INTO {table} (rowid, concept_id, embedding) "
                             "VALUES (?, ?, ?)", rows)
        conn.commit()
        conn.close()
        for query, k in (([1, 0, 0, 0], 1), ([1, 1, 0, -1], 10), ([0, 1, 1, 1], 5000),
                         ([0, 0, 0, 0], 70), ([1, -1, 1, 0], 70_001)):
            cached = db.diagnostic_query(TOP_K, [pack(query), k])
            assert len(cached) == min(k, 70_000)
            assert cached == db.diagnostic_query(
                "SELECT id, distance FROM vector_top_k('idx_plain_vec', ?, ?)", [pack(query), k])
    finally:
        db.close()


OLDER_TRIGGER = ("CREATE TRIGGER trg_embeddings_m_version_{event} AFTER {EVENT} ON embeddings_m "
                 "BEGIN UPDATE vector_versions SET version = version + 1 "
                 "WHERE table_name = 'embeddings_m'; END")
EVENTS = ("insert", "update", "delete")


def table_triggers(db):
    return db.diagnostic_query("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' "
                               "AND tbl_name = 'embeddings_m' ORDER BY name")


@pytest.mark.parametrize("altered", [False, True])
def test_a_file_with_the_older_counter_triggers_is_upgraded_at_open(registered, db_path, altered):
    """A file whose table has the three counter triggers laid before the change log gets
    the current ones at open, and its copy then follows plain-SQL writes; a file whose
    older triggers were altered keeps them, and its rows are read as before."""
    db, rows = registered
    current = table_triggers(db)
    db.close()
    conn = plain_connection(db_path)
    for name, _ in current:
        conn.execute(f"DROP TRIGGER {name}")
    conn.execute("DROP TABLE vector_changes")
    for event in EVENTS:
        text = OLDER_TRIGGER.format(event=event, EVENT=event.upper())
        if altered and event == "delete":
            text = text.replace("version + 1", "version + 2")
        conn.execute(text)
    conn.commit()
    older = conn.execute("SELECT name, sql FROM sqlite_master WHERE type = 'trigger' "
                         "AND tbl_name = 'embeddings_m' ORDER BY name").fetchall()
    conn.close()
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    try:
        assert table_triggers(db) == (older if altered else current)
        query = [random.Random(2).gauss(0, 1) for _ in range(24)]
        assert nearest(db, query, 50) == reference_top_k(rows, query, 50)
        conn = plain_connection(db_path)
        conn.execute("UPDATE embeddings_m SET embedding = ? WHERE rowid = 9", [pack(query)])
        conn.execute("DELETE FROM embeddings_m WHERE rowid = 10")
        conn.commit()
        conn.close()
        rows[9] = query
        del rows[10]
        assert nearest(db, query, 50) == reference_top_k(rows, query, 50)
        logged = db.diagnostic_query("SELECT count(*) FROM sqlite_master WHERE name = "
                                     "'vector_changes'")
        assert logged == [(0 if altered else 1,)]
    finally:
        db.close()


# The current triggers find the row a REPLACE displaces by concept_id and log rowids:
# they fit only a rowid table keyed by concept_id alone. Any other table keeps its older
# triggers, and every write to it still works.
@pytest.mark.parametrize("ddl,key,fits", [
    ("CREATE TABLE docs (concept_id TEXT PRIMARY KEY, embedding BLOB)", "concept_id", True),
    ("CREATE TABLE docs (id TEXT PRIMARY KEY, embedding BLOB)", "id", False),
    ("CREATE TABLE docs (id TEXT PRIMARY KEY, concept_id TEXT, embedding BLOB)", "id", False),
    ("CREATE TABLE docs (concept_id TEXT PRIMARY KEY, slot INTEGER UNIQUE, embedding BLOB)",
     "concept_id", False),
    ("CREATE TABLE docs (concept_id TEXT PRIMARY KEY, embedding BLOB) WITHOUT ROWID",
     "concept_id", False),
], ids=["keyed by concept_id", "another key", "concept_id not the key", "another unique key",
        "without rowid"])
def test_the_counter_upgrade_leaves_a_table_its_triggers_do_not_fit(db_path, ddl, key, fits):
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.register_model("m", 4)  # lays the counters' side tables
    conn = plain_connection(db_path)
    conn.execute(ddl)
    conn.execute("CREATE INDEX idx_docs_vec ON docs (libsql_vector_idx(embedding))")
    conn.execute("INSERT INTO vector_versions (table_name, version) VALUES ('docs', 0)")
    for event in EVENTS:
        conn.execute(OLDER_TRIGGER.replace("embeddings_m", "docs").format(
            event=event, EVENT=event.upper()))
    conn.commit()
    older = conn.execute("SELECT name FROM sqlite_master WHERE type = 'trigger' "
                         "AND tbl_name = 'docs' ORDER BY name").fetchall()
    conn.close()

    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        triggers = db.diagnostic_query("SELECT name FROM sqlite_master WHERE type = 'trigger' "
                                       "AND tbl_name = 'docs' ORDER BY name")
        assert len(triggers) == (5 if fits else 3) and (fits or triggers == older)
    conn = plain_connection(db_path)
    for statement in ("INSERT", "INSERT OR REPLACE", "REPLACE"):
        conn.execute(f"{statement} INTO docs ({key}, embedding) VALUES ('a', ?)",
                     [pack([1, 0, 0, 0])])
    conn.execute("UPDATE docs SET embedding = ?", [pack([0, 1, 0, 0])])
    conn.execute("DELETE FROM docs")
    conn.commit()
    assert conn.execute("SELECT version FROM vector_versions WHERE table_name = 'docs'"
                        ).fetchone()[0] >= 3
    conn.close()


@pytest.mark.parametrize("query", [[3e19, 0, 0, 0], [1e-45, 0, 0, 0], [-3e38, 0, 0, 0]])
def test_vectors_of_extreme_size_score_as_cosine_says(db_path, query):
    """A float32 square of these overflows or underflows; the distances are still those
    of their directions, from the cached scan, the row scan and vector_distance_cos."""
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    try:
        db.register_model("m", 4)
        conn = plain_connection(db_path)
        conn.execute("CREATE TABLE plain (concept_id TEXT PRIMARY KEY, embedding BLOB)")
        conn.execute("CREATE INDEX idx_plain_vec ON plain (libsql_vector_idx(embedding))")
        rows = [[1, 0, 0, 0], [0, 1, 0, 0], [-1, 0, 0, 0], [0, 5e-30, 0, 0], [0, 0, 2e38, 0]]
        for table in ("embeddings_m", "plain"):
            conn.executemany(f"INSERT INTO {table} (rowid, concept_id, embedding) "
                             "VALUES (?, ?, ?)",
                             [(i + 1, f"c{i + 1}", pack(r)) for i, r in enumerate(rows)])
        conn.commit()
        conn.close()
        sign = 1 if query[0] > 0 else -1
        want = {1: 1 - sign, 2: 1.0, 3: 1 + sign, 4: 1.0, 5: 1.0}
        for index in (INDEX, "idx_plain_vec"):
            got = dict(db.diagnostic_query(
                f"SELECT id, distance FROM vector_top_k('{index}', ?, 5)", [pack(query)]))
            assert got == want, index
        for rowid, expected in want.items():
            assert db.diagnostic_query(
                "SELECT vector_distance_cos(?, embedding) FROM plain WHERE rowid = ?",
                [pack(query), rowid]) == [(expected,)]
        assert db.diagnostic_query("SELECT vector_distance_cos(?, ?)",
                                   [pack([0, 5e-30, 0, 0]), pack([0, 0, 3e19, 3e19])]) == [(1.0,)]
    finally:
        db.close()
