"""The embedding model registry through the Python Database class: registration and its
refusals, the listing, and the declared dimension read back from the schema."""

import sqlite3

import pytest

import korvane


def by_hand(path, *statements):
    """DDL from another program sharing the file."""
    with sqlite3.connect(path) as conn:
        for statement in statements:
            conn.execute(statement)


def schema_objects(path, name):
    with sqlite3.connect(path) as conn:
        return conn.execute("SELECT type FROM sqlite_master WHERE name = ?", (name,)).fetchall()


def test_register_creates_table_and_index_once(db, db_path):
    assert db.register_model("minilm", 384) is None
    assert schema_objects(db_path, "embeddings_minilm") == [("table",)]
    assert schema_objects(db_path, "idx_embeddings_minilm_vec") == [("index",)]
    assert db.declared_dimension("minilm") == 384
    assert db.declared_dimension(model="minilm") == 384

    db.register_model(model="minilm", dim=384)
    with pytest.raises(korvane.DimMismatchError) as other:
        db.register_model("minilm", 768)
    assert (other.value.got, other.value.expected, other.value.model) == (768, 384, "minilm")
    assert db.declared_dimension("minilm") == 384
    assert db.registered_models() == ["minilm"]


@pytest.mark.parametrize("dim,expected", [(0, 1), (65537, 65536), (2**64 - 1, 65536)])
def test_dimensions_outside_the_range_are_refused_before_queueing(db, dim, expected):
    turns = db.metrics().turns
    with pytest.raises(korvane.DimMismatchError) as refused:
        db.register_model("m", dim)
    assert (refused.value.got, refused.value.expected, refused.value.model) == (dim, expected, "m")
    assert db.metrics().turns == turns
    assert db.registered_models() == []


@pytest.mark.parametrize("dim,error", [
    (-1, OverflowError), (2**64, OverflowError), (None, TypeError), (8.0, TypeError),
    ("8", TypeError),
], ids=repr)
def test_dim_must_be_a_non_negative_int(db, dim, error):
    with pytest.raises(error, match="register_model\\(\\) argument 'dim'"):
        db.register_model("m", dim)


@pytest.mark.parametrize("name", ["", "Bad", "_a", "1a", "a-b", "caf\u00e9", "a" * 49])
def test_model_names_are_checked_first(db, name):
    # The name is judged before `dim` is even converted.
    for call in (lambda: db.register_model(name, "not a dim"),
                 lambda: db.declared_dimension(name)):
        with pytest.raises(korvane.InvalidModelNameError) as refused:
            call()
        assert refused.value.model == name
    assert db.registered_models() == []


def test_longest_name_and_widest_dimension(db):
    db.register_model("a" * 48, 65536)
    assert db.declared_dimension("a" * 48) == 65536


def test_model_argument_must_be_a_str(db):
    with pytest.raises(TypeError, match="argument 'model'"):
        db.register_model(b"m", 4)
    with pytest.raises(TypeError, match="argument 'model'"):
        db.declared_dimension(None)


def test_listing_skips_tables_no_registration_could_make(db, db_path):
    for model in ("b", "a", "a_9"):
        db.register_model(model, 4)
    by_hand(db_path,
            "CREATE TABLE embeddings_Bad (embedding F32_BLOB(4))",
            "CREATE TABLE embeddingsx (embedding F32_BLOB(4))",
            "CREATE TABLE embeddings_ (embedding F32_BLOB(4))",
            'CREATE TABLE "embeddings_x-y" (embedding F32_BLOB(4))',
            "CREATE VIEW embeddings_view AS SELECT 1 AS embedding")
    assert db.registered_models() == ["a", "a_9", "b"]


def test_declared_dimension_reads_the_declared_type(db, db_path):
    by_hand(db_path,
            'CREATE TABLE embeddings_spaced (embedding " f32_blob( 384 ) ")',
            "CREATE TABLE embeddings_plus (embedding F32_BLOB(+8))",
            "CREATE TABLE embeddings_plain (concept_id TEXT, embedding BLOB)")
    assert db.declared_dimension("spaced") == 384
    assert db.declared_dimension("plus") == 8
    with pytest.raises(korvane.ModelNotRegisteredError) as odd:
        db.declared_dimension("plain")
    assert odd.value.table == (
        "embeddings_plain (column `embedding` is declared BLOB, not F32_BLOB(n))")
    assert str(odd.value) == (
        "embedding model plain is not registered (no embeddings_plain (column `embedding` is "
        "declared BLOB, not F32_BLOB(n)) table)")
    with pytest.raises(korvane.ModelNotRegisteredError) as missing:
        db.declared_dimension("never")
    assert (missing.value.model, missing.value.table) == ("never", "embeddings_never")


def test_signatures(db):
    assert db.register_model.__text_signature__ == "($self, model, dim)"
    assert db.registered_models.__text_signature__ == "($self)"
    assert db.declared_dimension.__text_signature__ == "($self, model)"
