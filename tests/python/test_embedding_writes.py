"""Embedding writes through the Python Database class (upsert_embeddings,
bulk_embeddings): what they store, the refusals before anything is written, the vector
index after a bulk load however it ended, and progress, cancel and `written`."""

import array
import math
import sqlite3
import struct

import numpy as np
import pytest

import korvane
from conftest import concept

DIM = 4
INDEX = "idx_embeddings_m_vec"
LOADS = ["upsert_embeddings", "bulk_embeddings"]


@pytest.fixture
def seeded(db):
    db.write_concepts([concept(f"c{i}") for i in range(100)])
    db.register_model("m", DIM)
    return db


def vec(i, salt=0.0):
    return [i + salt, i + 0.5, -i, 1.0]


def rows_of(n, salt=0.0):
    return [(f"c{i}", vec(i, salt)) for i in range(n)]


def stored(db):
    return db.diagnostic_query("SELECT COUNT(*) FROM embeddings_m")[0][0]


def blob_of(db, cid):
    return db.diagnostic_query("SELECT embedding FROM embeddings_m WHERE concept_id = ?",
                               [cid])[0][0]


def has_index(db):
    return db.diagnostic_query(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", [INDEX])[0][0] == 1


def by_hand(path, statement):
    with sqlite3.connect(path) as conn:
        conn.execute(statement)


@pytest.mark.parametrize("load", LOADS)
def test_signatures(load):
    assert getattr(korvane.Database, load).__text_signature__ == (
        "($self, model, rows, *, progress=None, cancel=None)")


@pytest.mark.parametrize("load", LOADS)
def test_a_load_stores_the_float32_bytes_and_replaces_earlier_vectors(seeded, load):
    seen = []
    assert getattr(seeded, load)("m", rows_of(70), progress=seen.append) == 70
    assert [p["rows"] for p in seen] == [30, 30, 10]
    assert [p["written"] for p in seen] == [30, 60, 70]
    assert {p["total"] for p in seen} == {70}

    # Every accepted form of a vector, written over the first load.
    forms = [
        ("c0", np.array([0.1, 0.2, 0.3, 0.4], dtype=np.float32)),
        ("c1", np.array([[9, 9], [0.1, 0.2], [0.3, 0.4]], dtype=np.float64)[1:].ravel()),
        ("c2", np.arange(8, dtype=np.float32)[::2]),  # strided
        ("c3", struct.pack("<4f", 0.1, 0.2, 0.3, 0.4)),
        ("c4", array.array("d", [0.1, 0.2, 0.3, 0.4])),
        ("c5", (0.1, 0.2, 0.3, 0.4)),
    ]
    assert getattr(seeded, load)("m", forms) == len(forms)
    assert stored(seeded) == 70
    expected = struct.pack("<4f", 0.1, 0.2, 0.3, 0.4)
    for cid in ("c0", "c1", "c3", "c4", "c5"):
        assert blob_of(seeded, cid) == expected, cid
    assert blob_of(seeded, "c2") == struct.pack("<4f", 0, 2, 4, 6)
    assert blob_of(seeded, "c69") == struct.pack("<4f", *vec(69))
    assert has_index(seeded)


@pytest.mark.parametrize("load", LOADS)
@pytest.mark.parametrize("model,bad_row,error,match", [
    ("m", ("c40", [1.0, math.nan, 0, 0]), ValueError, r"rows\[40\]\[1\]\[1\] is nan"),
    ("m", ("c40", np.array([1, 2, 3, np.inf], dtype=np.float32)), ValueError, r"\[3\] is inf"),
    ("m", ("c40", [1.0, 2.0, 3.0]), korvane.DimMismatchError, "3"),
    ("m", ["c40", vec(40)], TypeError, r"takes a sequence of \(concept_id, embedding\) pairs"),
    ("m", (40, vec(40)), TypeError, r"takes a sequence of \(concept_id, embedding\) pairs"),
    ("m", ("c40", vec(40), 1), TypeError, r"takes a sequence of \(concept_id, embedding\)"),
    ("m", ("c40", "0.1 0.2"), TypeError, None),
    ("nobody", ("c40", vec(40)), korvane.ModelNotRegisteredError, "embeddings_nobody"),
    ("Bad", ("c40", vec(40)), korvane.InvalidModelNameError, None),
])
def test_a_refused_row_writes_nothing(seeded, load, model, bad_row, error, match):
    rows = rows_of(60)
    rows[40] = bad_row
    seen = []
    with pytest.raises(error, match=match) as info:
        getattr(seeded, load)(model, rows, progress=seen.append)
    assert seen == [] and stored(seeded) == 0 and has_index(seeded)
    if error is korvane.DimMismatchError:
        assert (info.value.got, info.value.expected, info.value.written) == (3, DIM, 0)
    if match and match.startswith("takes"):
        assert str(info.value).startswith(f"{load} takes")


def test_arguments_are_checked_in_order(seeded):
    with pytest.raises(TypeError, match="model"):
        seeded.upsert_embeddings(5, rows_of(1))
    with pytest.raises(TypeError, match="cancel"):
        seeded.upsert_embeddings("Bad", rows_of(1), cancel=5)
    with pytest.raises(korvane.InvalidModelNameError):
        seeded.upsert_embeddings("Bad", 5)
    with pytest.raises(TypeError):
        seeded.bulk_embeddings("m", 5)
    # Any iterable of pairs; empty writes nothing. The bulk load reads the model first,
    # so a misspelt model is refused even with no rows; the upsert sends nothing at all.
    assert seeded.bulk_embeddings("m", (r for r in rows_of(3))) == 3
    token = korvane.CancelToken()
    token.cancel()
    assert seeded.bulk_embeddings("m", [], cancel=token) == 0
    with pytest.raises(korvane.ModelNotRegisteredError) as info:
        seeded.bulk_embeddings("nobody", [])
    assert info.value.written == 0 and info.value.model == "nobody"
    assert seeded.upsert_embeddings("nobody", []) == 0


# The engine's foreign-key refusal names no row; the error keeps its class and says
# which concept and model.
@pytest.mark.parametrize("load", LOADS)
def test_an_id_naming_no_concept_is_named_in_the_error(seeded, load):
    rows = rows_of(60)
    rows[40] = ("ghost", vec(40))
    with pytest.raises(korvane.EngineError) as info:
        getattr(seeded, load)("m", rows)
    assert str(info.value) == ('engine: FOREIGN KEY constraint failed: the embedding of model "m" '
                               'names concept "ghost", which does not exist (sqlite error 787)')
    assert info.value.written == 30 == stored(seeded)


def test_a_bulk_load_rebuilds_the_index_after_a_failed_chunk_and_a_cancel(seeded):
    rows = rows_of(60)
    rows[40] = ("ghost", vec(40))  # no such concept: the engine's foreign-key failure
    with pytest.raises(korvane.EngineError) as info:
        seeded.bulk_embeddings("m", rows)
    assert info.value.written == 30 == stored(seeded)
    assert has_index(seeded)

    token = korvane.CancelToken()
    with pytest.raises(korvane.BulkCancelledError) as info:
        seeded.bulk_embeddings("m", rows_of(90, 1.0), progress=lambda p: token.cancel(),
                               cancel=token)
    assert info.value.written == 30
    assert blob_of(seeded, "c29") == struct.pack("<4f", *vec(29, 1.0))
    assert stored(seeded) == 30  # the second chunk was never sent
    assert has_index(seeded)


def test_a_raising_progress_callable_keeps_a_failed_rebuild_as_its_cause(seeded, db_path):
    boom = RuntimeError("stop")

    def progress(p):
        # Another program takes the index's name, so the rebuild after the stop fails.
        by_hand(db_path, f"CREATE TABLE {INDEX} (x)")
        raise boom

    with pytest.raises(RuntimeError) as info:
        seeded.bulk_embeddings("m", rows_of(90), progress=progress)
    assert info.value is boom
    assert info.value.written == 30 == stored(seeded)
    cause = info.value.__cause__
    assert isinstance(cause, korvane.EngineError) and INDEX in str(cause)
    assert cause.written == 30

    # Without a raising callable, the rebuild's failure is the call's own exception.
    with pytest.raises(korvane.EngineError, match=INDEX) as info:
        seeded.bulk_embeddings("m", rows_of(40))
    assert info.value.written == 40
    by_hand(db_path, f"DROP TABLE {INDEX}")
    assert seeded.bulk_embeddings("m", rows_of(5)) == 5
    assert has_index(seeded)


def test_a_raising_progress_callable_alone_has_no_cause(seeded):
    def progress(p):
        raise KeyError("late")

    with pytest.raises(KeyError) as info:
        seeded.upsert_embeddings("m", rows_of(45), progress=progress)
    assert info.value.written == 30 == stored(seeded)
    assert info.value.__cause__ is None
