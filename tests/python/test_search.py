"""Vector, keyword and hybrid search through the Python Database class: exact answers
against a NumPy reference (ties and NaN scores by id in byte order), the refill past
retired and out-of-interval concepts, decay, the query sanitiser under fuzzing, the
fusion of the two arms, the refusals before anything is read, and filtered search
against an exact search over the walk's neighbourhood under every plan."""

import datetime as dt
import logging
import random
import sqlite3
import struct

import numpy as np
import pytest

import korvane
from conftest import JAN, concept, edge

DIM = 8
FEB = "2024-02-01T00:00:00.000000Z"
MAR = "2024-03-01T00:00:00.000000Z"


def cosine_reference(matrix, query):
    """Cosine distances as the store computes them: float32 sums, then 1 - dot/sqrt in
    float64, 1 for a zero vector, clamped to [0, 2], narrowed to float32."""
    m = matrix.astype(np.float32)
    q = np.asarray(query, dtype=np.float32)
    dots = (m * q).sum(axis=1, dtype=np.float32).astype(np.float64)
    norms = (m * m).sum(axis=1, dtype=np.float32).astype(np.float64)
    qn = np.float64((q * q).sum(dtype=np.float32))
    scale = norms * qn
    with np.errstate(invalid="ignore", divide="ignore"):
        d = 1.0 - dots / np.sqrt(scale)
    d = np.where(scale == 0, 1.0, np.clip(d, 0.0, 2.0))
    return d.astype(np.float32)


def reference_top_k(ids, distances, live, k):
    rows = [(float(d), i) for i, d, ok in zip(ids, distances, live) if ok]
    rows.sort(key=lambda r: (np.isnan(r[0]), 0.0 if np.isnan(r[0]) else r[0], r[1].encode()))
    return rows[:k]


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """300 concepts whose ids sort differently by bytes than by insertion; integer-valued
    vectors, so every sum is exact and many distances tie exactly (duplicates, scalar
    multiples, zero vectors); some concepts retired, some valid only in February."""
    rng = np.random.default_rng(7)
    n = 300
    ids = [f"c{i}" if i % 7 else f"\u00e9{i}" for i in range(n)]
    matrix = rng.integers(-2, 3, size=(n, DIM)).astype(np.float32)
    matrix[10:40] = matrix[5]          # a block of exact duplicates
    matrix[50:60] = matrix[6] * 2      # scalar multiples: the same direction
    matrix[70:75] = 0                  # no direction: distance 1 from anything
    retired = {i for i in range(n) if i % 5 == 0}
    february = {i for i in range(n) if i % 11 == 3}
    path = str(tmp_path_factory.mktemp("search") / "s.db")
    db = korvane.Database.open(path, snapshot_every_entries=None)
    upserts = []
    for i, cid in enumerate(ids):
        extra = {}
        if i in february:
            extra = {"valid_from": FEB, "valid_to": MAR}
        upserts.append(concept(cid, content=f"word{i % 3} common", retired=i in retired, **extra))
    db.write_concepts(upserts)
    db.register_model("m", DIM)
    db.upsert_embeddings("m", [(cid, matrix[i].tolist()) for i, cid in enumerate(ids)])
    yield db, ids, matrix, retired, february
    db.close()


def live_mask(n, retired, february, at=None):
    out = []
    for i in range(n):
        ok = i not in retired
        if at is not None:
            ok = ok and ((i in february and FEB <= at < MAR) or
                         (i not in february and JAN <= at))
        out.append(ok)
    return out


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("top_k", [1, 7, 40])
@pytest.mark.parametrize("at", [None, "2024-02-15T00:00:00.000000Z"])
def test_search_vector_matches_exact_reference(corpus, seed, top_k, at):
    db, ids, matrix, retired, february = corpus
    rng = np.random.default_rng(seed)
    # Queries that land on the duplicate block, the scalar multiples, and anywhere.
    query = [matrix[5], matrix[6], rng.integers(-2, 3, DIM)][seed % 3].astype(np.float32)
    hits = db.search_vector("m", query.tolist(), top_k=top_k, as_of_valid=at)
    want = reference_top_k(ids, cosine_reference(matrix, query),
                           live_mask(len(ids), retired, february, at), top_k)
    assert [(h.concept_id, h.score) for h in hits] == [(i, d) for d, i in want]
    assert all(h.vector_rank is None and h.keyword_rank is None for h in hits)


def test_each_search_right_after_a_one_row_write_answers_as_a_fresh_handle(db_path):
    """Rounds of a one-row upsert_embeddings followed at once by search_vector, on the
    writing handle and on a second one, after a bulk load: each search brings its
    handle's copy (shared by its pooled readers) up to the write through the change
    log, on a table large enough to be sketched, so chunks die row by row and the
    small chunks of recent writes merge. Integer vectors keep every sum exact and make
    many distances tie, so the order of rows within the copy shows in the ids kept."""
    n, dim = 5000, 16
    rng = np.random.default_rng(12)
    ids = [f"c{i}" for i in range(n)]
    matrix = rng.integers(-3, 4, size=(n, dim)).astype(np.float32)
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    other = korvane.Database.open(db_path, snapshot_every_entries=None)
    try:
        db.write_concepts([concept(cid) for cid in ids])
        db.register_model("m", dim)
        db.bulk_embeddings("m", list(zip(ids, matrix)))
        queries = rng.integers(-3, 4, size=(3, dim)).astype(np.float32)
        for handle in (db, other):
            handle.search_vector("m", queries[0], top_k=10)
        live = [True] * n
        for step in range(30):
            row = int(rng.integers(n))
            before = matrix[row].copy()
            matrix[row] = rng.integers(-3, 4, size=dim)
            (db, other)[step % 2].upsert_embeddings("m", [(ids[row], matrix[row])])
            # The row's new vector, its old one (which must be gone), or any.
            query = (matrix[row], before, queries[step % 3])[step % 3]
            want = [(i, d) for d, i in
                    reference_top_k(ids, cosine_reference(matrix, query), live, 10)]
            for handle in (db, other):
                hits = handle.search_vector("m", query, top_k=10)
                assert [(h.concept_id, h.score) for h in hits] == want, step
        fresh = korvane.Database.open(db_path, snapshot_every_entries=None)
        try:
            for query in queries:
                answers = [[(h.concept_id, h.score) for h in handle.search_vector(
                    "m", query, top_k=50)] for handle in (db, other, fresh)]
                assert answers[0] == answers[1] == answers[2]
        finally:
            fresh.close()
    finally:
        other.close()
        db.close()


def test_search_vector_all_tied_answers_smallest_ids(corpus):
    """Every distance equal (a zero query): the index's own rowid order is not byte
    order, so the answer is the live ids in byte order whatever k the index needed."""
    db, ids, matrix, retired, february = corpus
    hits = db.search_vector("m", [0.0] * DIM, top_k=12)
    live = sorted((i for n, i in enumerate(ids) if n not in retired), key=str.encode)
    assert [h.concept_id for h in hits] == live[:12]
    assert all(h.score == 1.0 for h in hits)


@pytest.mark.parametrize("bad, shown", [(float("nan"), "nan"), (float("inf"), "inf"),
                                        (float("-inf"), "-inf"), (1e39, "inf")])
def test_a_query_that_is_not_finite_is_refused_on_every_search(corpus, bad, shown):
    """No distance orders a NaN or infinite query: each search path refuses it, naming
    the argument and the element, before it reads anything (an unregistered model would
    otherwise answer ModelNotRegisteredError)."""
    db = corpus[0]
    query = [1.0] * DIM
    query[3] = bad
    narrowed = [float(shown) if i == 3 else 1.0 for i in range(DIM)]
    packed = struct.pack(f"<{DIM}f", *narrowed)
    calls = [
        ("query", lambda q: db.search_vector("m", q)),
        ("query", lambda q: db.search_vector("nope", q, as_of_valid=JAN, half_life=60)),
        ("query_vector", lambda q: db.hybrid_search("m", "word1", q)),
        ("query", lambda q: db.search_filtered("m", q, "c1", now=JAN)),
        ("query", lambda q: db.search_filtered("nope", q, "c1")),
    ]
    for name, call in calls:
        for given in (query, np.array(narrowed, dtype=np.float32), packed):
            with pytest.raises(ValueError, match=rf"^{name}\[3\] is {shown};"):
                call(given)


def test_search_vector_refills_past_retired_and_answers_all_when_few(db):
    db.write_concepts([concept(f"k{i:03}", retired=i < 30) for i in range(100)])
    db.register_model("m", 2)
    # The 30 nearest to (1, 0) are retired.
    db.upsert_embeddings("m", [(f"k{i:03}", [1.0, i / 100]) for i in range(100)])
    hits = db.search_vector("m", [1.0, 0.0], top_k=10)
    assert [h.concept_id for h in hits] == [f"k{i:03}" for i in range(30, 40)]
    assert len(db.search_vector("m", [1.0, 0.0], top_k=500)) == 70


def test_search_vector_half_life(db):
    db.write_concepts([concept("old", valid_from=JAN), concept("new", valid_from=FEB),
                       concept("same_age_b", valid_from=JAN), concept("same_age_a", valid_from=JAN)])
    db.register_model("m", 2)
    near = [1.0, 0.0]
    db.upsert_embeddings("m", [("old", near), ("new", [0.6, 0.8]), ("same_age_b", near),
                               ("same_age_a", near)])
    age = dt.datetime.fromisoformat(FEB.replace("Z", "+00:00")) - \
        dt.datetime.fromisoformat(JAN.replace("Z", "+00:00"))
    hits = db.search_vector("m", near, top_k=4, as_of_valid=FEB, half_life=age)
    # new: distance 0.4, age 0 -> 0.4; the others distance 0, halved -> 1.0, tied by id.
    assert [(h.concept_id, round(h.score, 6)) for h in hits] == [
        ("new", 0.4), ("old", 1.0), ("same_age_a", 1.0), ("same_age_b", 1.0)]
    assert hits == sorted(hits, key=lambda h: h.score)
    for seconds in (age.total_seconds(), int(age.total_seconds())):
        again = db.search_vector("m", near, top_k=4, as_of_valid=FEB, half_life=seconds)
        assert [h.score for h in again] == [h.score for h in hits]


def test_search_refusals(db):
    db.write_concepts([concept("a")])
    db.register_model("m", 4)
    # top_k 0 answers before anything is checked, even an unknown model or a bare half-life.
    assert db.search_vector("nope", [1.0], top_k=0, half_life=5) == []
    assert db.keyword_search("x", top_k=0, half_life=5) == []
    assert db.hybrid_search("nope", "x", [1.0], top_k=0) == []
    with pytest.raises(korvane.HalfLifeWithoutInstantError):
        db.search_vector("nope", [1.0, 2.0, 3.0, 4.0], half_life=60)
    with pytest.raises(korvane.HalfLifeWithoutInstantError):
        db.keyword_search("a", half_life=60)
    with pytest.raises(korvane.HalfLifeWithoutInstantError):
        db.hybrid_search("m", "a", [1.0] * 4, half_life=60)
    with pytest.raises(korvane.ModelNotRegisteredError):
        db.search_vector("nope", [1.0])
    with pytest.raises(korvane.ModelNotRegisteredError):
        db.hybrid_search("nope", "A", [1.0])  # even though the keyword arm would answer
    with pytest.raises(korvane.DimMismatchError) as err:
        db.search_vector("m", [1.0, 2.0, 3.0])
    assert (err.value.got, err.value.expected) == (3, 4)
    with pytest.raises(korvane.InvalidModelNameError):
        db.search_vector("Bad", [1.0])
    with pytest.raises(TypeError):
        db.search_vector("m", "1234")
    with pytest.raises(korvane.InvalidTimestampError):
        db.search_vector("m", [1.0] * 4, as_of_valid="tomorrow")
    half_lives = [(-1, ValueError), (float("nan"), ValueError), (float("inf"), ValueError),
                  (0, ValueError), (dt.timedelta(0), ValueError), (-0.0, ValueError),
                  (2.0 ** 64, ValueError), ("3600", TypeError),
                  (dt.timedelta(seconds=-1), TypeError)]
    for value, error in half_lives:
        with pytest.raises(error, match="half_life"):
            db.search_vector("m", [1.0] * 4, as_of_valid=JAN, half_life=value)
        with pytest.raises(error, match="half_life"):
            db.keyword_search("a", as_of_valid=JAN, half_life=value)
    with pytest.raises(OverflowError):
        db.search_vector("m", [1.0] * 4, top_k=-1)


def doc(cid, title, **overrides):
    return korvane.ConceptUpsert(cid, title, **{"valid_from": JAN, **overrides})


@pytest.fixture
def texts(db):
    db.write_concepts([
        doc("d2", "graph database", content="release notes"),
        doc("d1", "graph database", content="release notes"),
        doc("d3", "graph", content="foo bar"),
        doc("d4", "foo only"),
        doc("d5", "bar only"),
        doc("gone", "graph database release foo bar", retired=True),
        doc("later", "graph database", valid_from=FEB),
    ])
    return db


def test_keyword_search_ranks_ties_by_id_and_skips_retired(texts):
    hits = texts.keyword_search("graph database")
    ids = [cid for cid, _ in hits]
    assert "gone" not in ids
    at = ids.index("d1")
    assert ids[at + 1] == "d2" and hits[at][1] == hits[at + 1][1] < 0
    assert [r for _, r in hits] == sorted(r for _, r in hits)
    assert "later" not in [c for c, _ in texts.keyword_search("graph", as_of_valid=JAN)]
    assert "later" in [c for c, _ in texts.keyword_search("graph", as_of_valid=FEB)]
    # Untrusted text: the quote and OR are words, all of them required.
    assert texts.keyword_search('foo" OR bar') == []
    assert [c for c, _ in texts.keyword_search("foo bar")] == ["d3"]
    assert {c for c, _ in texts.keyword_search("foo OR bar", raw=True)} == {"d3", "d4", "d5"}
    assert texts.keyword_search("   ") == [] and texts.keyword_search("?!-") == []
    with pytest.raises(korvane.EngineError):
        texts.keyword_search('"unbalanced', raw=True)


@pytest.mark.parametrize("query, raw", [("   ", False), ("?!-", False), (" \u3000\t", True)])
def test_a_query_without_words_answers_empty_before_anything_is_checked(db, query, raw):
    # Not even the half-life's need of an instant: the query asks nothing.
    assert db.keyword_search(query, raw=raw, half_life=60) == []
    assert db.keyword_search(query, raw=raw, as_of_valid=JAN, half_life=60) == []


def test_decomposed_and_precomposed_text_find_each_other(db):
    """The tokenizer keeps a combining mark inside its word (and folds it away), so the
    sanitised query must keep it there too: split at the mark, "nai\u0308ve" would ask
    for the words "nai" and "ve", which no concept holds."""
    nfc, nfd = "na\u00efve caf\u00e9", "nai\u0308ve cafe\u0301"
    db.write_concepts([doc("composed", "x", content=nfc), doc("decomposed", "y", content=nfd),
                       doc("other", "z", content="nai ve")])
    for query in (nfc, nfd, "nai\u0308ve", "cafe\u0301", "na\u00efve"):
        assert {c for c, _ in db.keyword_search(query)} == {"composed", "decomposed"}, query
    # A mark that starts nothing separates: the words around it are still found.
    assert [c for c, _ in db.keyword_search("\u0301nai ve")] == ["other"]


def test_keyword_search_half_life_can_reorder(texts):
    texts.write_concepts([doc("fresh", "zeta", valid_from=FEB),
                          doc("stale", "zeta zeta zeta zeta")])
    plain = texts.keyword_search("zeta")
    assert [c for c, _ in plain] == ["stale", "fresh"]
    decayed = texts.keyword_search("zeta", as_of_valid=FEB, half_life=dt.timedelta(days=1))
    assert [c for c, _ in decayed] == ["fresh", "stale"]
    assert decayed[1][1] > plain[0][1]  # towards zero: worse


RANKED_SQL = ("SELECT c.id, bm25(concepts_fts) AS rank FROM concepts_fts"
              " JOIN concepts c ON c.rowid_pk = concepts_fts.rowid"
              " WHERE concepts_fts MATCH ?1 AND c.retired = 0{}"
              " ORDER BY rank ASC, c.id ASC LIMIT ?2")


def test_keyword_search_equals_the_engines_ordered_join(db, db_path):
    """The search keeps the best matches by rank itself and looks up only their concepts;
    its answer must be the engine's own ordered join, also where a tie group straddles
    the cut (ids sorting apart from insertion order) and where retired concepts fill
    all of the best it kept (then the engine ranks every match)."""
    upserts = []
    for i in range(600):
        cid = f"k{(i * 37) % 600:03}" if i % 5 else f"\u00e9{i}"
        tf = 1 + i % 4  # four groups of equal length, tied within each
        words = ["kappa"] * tf + ["lambda" if i % 3 == 1 else "pad"] + ["pad"] * (4 - tf)
        extra = {"valid_from": FEB, "valid_to": MAR} if i % 6 == 1 else {}
        # The two best groups, 300 concepts, all retired.
        retired = tf >= 3 or i % 10 == 3
        upserts.append(doc(cid, cid, content=" ".join(words), retired=retired, **extra))
    db.write_concepts(upserts)
    engine = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    instant_sql = RANKED_SQL.format(" AND c.valid_from <= ?3 AND ?3 < c.valid_to")
    try:
        for text, raw in [("kappa", False), ("kappa lambda", False),
                          ("kappa OR lambda", True), ("nothing", False)]:
            expression = text if raw else " ".join(f'"{w}"' for w in text.split())
            for top_k in (1, 4, 30, 100, 1000):
                for at in (None, "2024-01-15T00:00:00.000000Z", FEB):
                    if at is None:
                        want = engine.execute(RANKED_SQL.format(""), (expression, top_k))
                    else:
                        want = engine.execute(instant_sql, (expression, top_k, at))
                    got = db.keyword_search(text, top_k=top_k, raw=raw, as_of_valid=at)
                    assert got == want.fetchall(), (text, top_k, at)
    finally:
        engine.close()


@pytest.mark.parametrize("members", ["late", "spread", "mostly retired", "behind better ones"])
def test_keyword_search_long_tie_among_many_concepts_equals_the_ordered_join(
        db, db_path, members):
    """A tie of hundreds of matches among thousands of concepts, settled by reading
    concepts in id order where that is cheaper than looking every match up: the tied
    ids sorting after every other concept (the scan gives up and looks them up),
    spread among them, retired but for a few (the scan meets every concept), or ranked
    behind a few better matches, which must be looked up apart from the tie (a look-up
    that reached into the tie would leave the scan a part of it)."""
    upserts = [doc(f"m{i:04}", "filler", content="pad") for i in range(2400)]
    for i in range(300):
        late = members in ("late", "behind better ones")
        cid = f"z{(i * 7) % 300:03}" if late else f"m{i * 8 + 3:04}x"
        retired = i % 3 == 0 if members != "mostly retired" else i % 50 != 7
        upserts.append(doc(cid, cid, content="tied words here", retired=retired))
    if members == "behind better ones":
        upserts += [doc(f"b{i}", f"b{i}", content="tied tied here") for i in range(5)]
    db.write_concepts(upserts)
    engine = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        for top_k in (1, 10, 50, 250):
            want = engine.execute(RANKED_SQL.format(""), ('"tied"', top_k)).fetchall()
            assert db.keyword_search("tied", top_k=top_k) == want, top_k
    finally:
        engine.close()


def test_keyword_search_thousands_of_short_ties_equal_the_ordered_join(db, db_path):
    """A deep search looks its kept matches up in one list of thousands, which the
    engine is handed in slices: 44 ranks of 100 concepts each (every tie too short for a
    scan), ids sorting apart from insertion order, some retired; each row's rank must
    follow it across the slices."""
    upserts = []
    for i in range(4400):
        cid = f"k{(i * 37) % 4400:04}"
        tf = 1 + i % 44
        upserts.append(doc(cid, cid, content=" ".join(["kappa"] * tf + ["pad"] * (44 - tf)),
                           retired=i % 7 == 3))
    db.write_concepts(upserts)
    engine = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    try:
        for top_k in (10, 3000, 5000):
            want = engine.execute(RANKED_SQL.format(""), ('"kappa"', top_k)).fetchall()
            assert db.keyword_search("kappa", top_k=top_k) == want, top_k
    finally:
        engine.close()


ALPHABET = (list("abcXYZ019 _-:*^\"'()+{}[],.!?") + ["AND", "OR", "NOT", "NEAR", "title:",
            "content:", "\u00e9", "\u00df", "\u0663", "\u56fe", "\U0001F600", "\u200b",
            "\u0301", "\ufeff", "\u2028", "\\", "\x00", "\x7f", "\ud7ff", "NEAR/2"])


def test_keyword_search_sanitiser_fuzz_never_reaches_the_engine_as_syntax(texts):
    texts.register_model("m", 2)
    rng = random.Random(11)
    for _ in range(600):
        parts = [rng.choice(ALPHABET) for _ in range(rng.randint(0, 12))]
        parts += [chr(rng.randint(1, 0x10FFFF)) for _ in range(rng.randint(0, 3))]
        rng.shuffle(parts)
        text = "".join(p for p in parts if not 0xD800 <= ord(p[0]) <= 0xDFFF)
        hits = texts.keyword_search(text, top_k=3)  # never EngineError
        assert all(isinstance(c, str) and isinstance(r, float) for c, r in hits)
        texts.hybrid_search("m", text, [1.0, 0.0], top_k=2)


def test_hybrid_search_fuses_ranks(texts):
    texts.register_model("m", 2)
    texts.upsert_embeddings("m", [("d3", [1.0, 0.0]), ("d5", [0.9, 0.1]), ("d1", [0.0, 1.0])])
    hits = texts.hybrid_search("m", "graph, foo!", [1.0, 0.0], top_k=10)
    # Only d3 holds both words: first in both arms. d5 and d1 are vector-only.
    assert [(h.concept_id, h.vector_rank, h.keyword_rank) for h in hits] == [
        ("d3", 1, 1), ("d5", 2, None), ("d1", 3, None)]
    assert [h.score for h in hits] == [1 / 61 + 1 / 61, 1 / 62, 1 / 63]
    # Every score is the sum over the arms that found the concept of 1 / (rrf_k + rank).
    wide = texts.hybrid_search("m", "foo", [1.0, 0.0], top_k=10, rrf_k=5)
    vec = [h.concept_id for h in texts.search_vector("m", [1.0, 0.0], top_k=50)]
    kw = [c for c, _ in texts.keyword_search("foo", top_k=50)]
    for h in wide:
        want = sum(1 / (5 + arm.index(h.concept_id) + 1) for arm in (vec, kw)
                   if h.concept_id in arm)
        assert h.score == pytest.approx(want)
        assert h.vector_rank == (vec.index(h.concept_id) + 1 if h.concept_id in vec else None)
        assert h.keyword_rank == (kw.index(h.concept_id) + 1 if h.concept_id in kw else None)
    assert [h.score for h in wide] == sorted((h.score for h in wide), reverse=True)
    hits = texts.hybrid_search("m", "foo", [1.0, 0.0], top_k=10)
    same = texts.hybrid_search("m", "foo", [1.0, 0.0], rrf_k=60)
    assert [(h.concept_id, h.score) for h in same] == [(h.concept_id, h.score) for h in hits]
    assert texts.hybrid_search("m", "foo", [1.0, 0.0], depth=0) == []
    # Punctuation only: the keyword arm is empty, the vector arm's places remain.
    alone = texts.hybrid_search("m", "?!", [1.0, 0.0])
    assert [(h.concept_id, h.keyword_rank) for h in alone] == [("d3", None), ("d5", None),
                                                               ("d1", None)]
    assert [h.score for h in alone] == [1 / 61, 1 / 62, 1 / 63]
    # A vector-only first place and a keyword-only first place tie: by id.
    tie = texts.hybrid_search("m", "release", [0.9, 0.1], depth=1)
    assert [(h.concept_id, h.score) for h in tie] == [("d1", 1 / 61), ("d5", 1 / 61)]


def test_vector_hit_repr_and_identity(corpus):
    db = corpus[0]
    hit = db.search_vector("m", [1.0] * DIM, top_k=1)[0]
    assert repr(hit).startswith('<korvane.VectorHit "') and " score=" in repr(hit)
    assert {hit: 1}[hit] == 1
    with pytest.raises(TypeError):
        korvane.VectorHit()


def test_filter_strategy_members():
    post, pre = korvane.FilterStrategy.POST_FILTER, korvane.FilterStrategy.PRE_FILTER_CTE
    assert post is korvane.FilterStrategy.POST_FILTER
    assert (int(post), int(pre)) == (0, 1)
    assert post == 0 and pre == 1 and post != 1 and post != pre and pre == pre
    assert post != "POST_FILTER" and post != 0.5
    assert (repr(post), repr(pre)) == ("FilterStrategy.POST_FILTER", "FilterStrategy.PRE_FILTER_CTE")
    with pytest.raises(TypeError):
        hash(post)
    with pytest.raises(TypeError):
        post < pre


# ---- search_filtered ----

NOW = "2024-06-01T00:00:00.000000Z"
POST, PRE = korvane.FilterStrategy.POST_FILTER, korvane.FilterStrategy.PRE_FILTER_CTE


@pytest.fixture(scope="module")
def neighbourhoods(tmp_path_factory):
    """The 300 vectors of `corpus` (dimension 8) under "g", and walks out of a few starts:
    "hub" reaches a third of the corpus (priced for POST_FILTER), "few" a dozen at two
    depths (PRE_FILTER_CTE), "far" twelve concepts facing away from the query, so a
    forced post-filter comes back short and asks the index again. Some reached
    concepts are retired, valid only in February, or without a vector; one edge is
    valid only in February and one has a light weight and another type."""
    rng = np.random.default_rng(3)
    n = 300
    ids = [f"v{i:03}" for i in range(n)]
    matrix = rng.integers(-2, 3, size=(n, DIM)).astype(np.float32)
    query = np.array([2, 1, 0, -1, 1, 2, 0, 1], dtype=np.float32)
    far = list(range(200, 212))
    matrix[far] = -query
    matrix[100:110] = matrix[3]  # ties
    retired = {i for i in range(n) if i % 13 == 0}
    february = {i for i in range(n) if i % 17 == 5}
    unembedded = {7, 250}
    path = str(tmp_path_factory.mktemp("filtered") / "f.db")
    db = korvane.Database.open(path, snapshot_every_entries=None)
    upserts = [concept(s) for s in ("hub", "few", "far", "lone")]
    for i, cid in enumerate(ids):
        extra = {"valid_from": FEB, "valid_to": MAR} if i in february else {}
        upserts.append(concept(cid, retired=i in retired, **extra))
    db.write_concepts(upserts)
    edges = [edge("hub", ids[i]) for i in range(0, n, 3) if i not in retired]
    edges += [edge("few", ids[i]) for i in (1, 2, 4, 5, 7, 8)]
    edges += [edge(ids[i], ids[i + 50]) for i in (1, 2, 4, 5, 7, 8)]
    edges += [edge("few", ids[26]), edge("few", ids[40], valid_from=FEB, valid_to=MAR),
              edge("few", ids[41], weight=0.25), edge("few", ids[42], "other")]
    edges += [edge("far", ids[i]) for i in far]
    db.write_bulk_atomic(edges)
    db.register_model("g", DIM)
    db.upsert_embeddings("g", [(cid, matrix[i].tolist()) for i, cid in enumerate(ids)
                               if i not in unembedded])
    yield db, ids, matrix, query, february, unembedded
    db.close()


def exact_over_neighbourhood(fixture, start, top_k, at=None, **walk):
    """The reference: cosine distances of the whole corpus, kept for the concepts the
    walk reaches that hold a vector and are valid at `at` when given."""
    db, ids, matrix, query, february, unembedded = fixture
    reached = set(db.traverse_ids(start, as_of_valid=at, now=NOW, **walk))
    at_mask = live_mask(len(ids), set(), february, at)
    keep = [cid in reached and i not in unembedded and at_mask[i] for i, cid in enumerate(ids)]
    return reference_top_k(ids, cosine_reference(matrix, query), keep, top_k), reached


@pytest.mark.parametrize("start, top_k, at, walk, chosen", [
    ("hub", 10, None, {}, POST),
    ("hub", 20, "2024-04-01T00:00:00.000000Z", {}, POST),
    ("few", 5, None, {}, PRE),
    ("few", 5, "2024-02-15T00:00:00.000000Z", {}, PRE),
    ("few", 50, None, {"max_depth": 1, "min_weight": 0.5, "edge_types": ["rel"]}, PRE),
    ("far", 10, None, {}, PRE),
    ("lone", 10, None, {}, PRE),
])
def test_search_filtered_equals_exact_search_over_the_neighbourhood(
        neighbourhoods, caplog, start, top_k, at, walk, chosen):
    db, query = neighbourhoods[0], neighbourhoods[3]
    want, reached = exact_over_neighbourhood(neighbourhoods, start, top_k, at, **walk)
    plans = []
    for forced in (None, POST, PRE):
        caplog.clear()
        caplog.set_level(logging.DEBUG, logger="korvane.search")
        hits, plan = db.search_filtered("g", query.tolist(), start, top_k=top_k, strategy=forced,
                                        now=NOW, as_of_valid=at, **walk)
        assert [(h.concept_id, h.score) for h in hits] == [(i, d) for d, i in want], forced
        assert all(h.vector_rank is None and h.keyword_rank is None for h in hits)
        assert plan.strategy is (forced or chosen)
        assert (plan.candidates, plan.candidates_capped) == (len(reached), False)
        plans.append((plan.candidates, plan.k_prime, plan.post_filter_bytes,
                      plan.pre_filter_bytes))
        escalations = [(r.got, r.want, r.k_prime) for r in caplog.records
                       if r.getMessage() == ESCALATION]
        if start == "far" and forced is POST:
            # None of the k' nearest faces the query's way: one exact ranking answers.
            assert escalations == [(0, top_k, plan.k_prime)]
        elif plan.strategy is PRE:
            assert escalations == []
    assert plans[0] == plans[1] == plans[2]


ESCALATION = "post-filter saturated and short; escalating to PreFilterCTE"


def test_search_filtered_defaults_cap_and_refusals(neighbourhoods):
    db, query = neighbourhoods[0], neighbourhoods[3].tolist()
    hits, plan = db.search_filtered("g", query, "hub")  # now from the store's clock
    explicit = db.search_filtered("g", query, "hub", byte_budget=64 << 20, probe_cap=10000,
                                  now=NOW)
    assert [h.concept_id for h in hits] == [h.concept_id for h in explicit[0]]
    assert plan.k_prime == explicit[1].k_prime and plan.candidates == explicit[1].candidates
    # A capped probe: 40 walk rows are the start and 39 of its targets.
    hits, plan = db.search_filtered("g", query, "hub", probe_cap=40, now=NOW)
    assert (plan.candidates, plan.candidates_capped) == (40, True)
    assert len(hits) == 10
    # top_k 0: no probe, no model lookup, an all-zero exact plan.
    hits, plan = db.search_filtered("nope", query, "hub", top_k=0, byte_budget=0)
    assert hits == [] and plan.strategy is PRE
    assert (plan.candidates, plan.candidates_capped, plan.k_prime, plan.post_filter_bytes,
            plan.pre_filter_bytes) == (0, False, 0, 0, 0)
    # No candidates at all is still a 2-tuple.
    assert db.search_filtered("g", query, "nowhere", byte_budget=0)[0] == []
    for forced in (None, POST, PRE):
        with pytest.raises(korvane.SubgraphTooLargeError):
            db.search_filtered("g", query, "few", byte_budget=1, strategy=forced)
    refusals = [
        ({"model": "nope"}, korvane.ModelNotRegisteredError),
        ({"model": "Bad"}, korvane.InvalidModelNameError),
        ({"query": query[:3]}, korvane.DimMismatchError),
        ({"query": "abcd"}, TypeError),
        ({"branch": "ghost"}, korvane.UnknownBranchError),
        ({"strategy": 0}, TypeError),
        ({"strategy": "POST_FILTER"}, TypeError),
        ({"edge_types": "rel"}, TypeError),
        ({"min_weight": float("nan")}, ValueError),
        ({"max_depth": None}, TypeError),
        ({"top_k": -1}, OverflowError),
        ({"probe_cap": 2 ** 64}, OverflowError),
        ({"as_of_valid": "tomorrow"}, korvane.InvalidTimestampError),
        ({"now": "tomorrow"}, korvane.InvalidTimestampError),
    ]
    for change, error in refusals:
        call = {"model": "g", "query": query, "start_node": "few", **change}
        with pytest.raises(error):
            db.search_filtered(call.pop("model"), call.pop("query"), call.pop("start_node"),
                               **call)


def test_cost_estimate_repr_and_identity(neighbourhoods):
    db, query = neighbourhoods[0], neighbourhoods[3].tolist()
    _, capped = db.search_filtered("g", query, "hub", probe_cap=40, strategy=PRE, now=NOW)
    assert repr(capped) == "<korvane.CostEstimate strategy=PRE_FILTER_CTE candidates=40+>"
    _, whole = db.search_filtered("g", query, "far", strategy=POST, now=NOW)
    reached = len(db.traverse_ids("far", now=NOW))
    assert repr(whole) == f"<korvane.CostEstimate strategy=POST_FILTER candidates={reached}>"
    assert {whole: 1}[whole] == 1 and whole != capped
    with pytest.raises(TypeError):
        korvane.CostEstimate()
