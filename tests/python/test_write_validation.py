"""What the edge and concept write paths refuse before anything is queued: malformed
properties and weights (ValueError naming the edge), empty intervals, retirements to the
open end, and instants Python cannot read back (InvalidTimestampError). Each refusal
leaves the file without a trace of the call."""

import datetime as dt
import sqlite3

import pytest

import korvane
from conftest import JAN, concept, edge

UTC = dt.timezone.utc
FEB = "2024-02-01T00:00:00.000000Z"
YEAR_ZERO = "0000-06-01T00:00:00.000000Z"
EARLIEST = "0001-01-01T00:00:00.000000Z"
EDGE_NAME = '"a" -> "b" ("rel")'


@pytest.fixture
def ab(db):
    """The store with the two endpoints every edge here joins."""
    for cid in ("a", "b"):
        db.upsert_concept(concept(cid))
    return db


def stored_links(db_path):
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as conn:
        return conn.execute("SELECT COUNT(*) FROM links").fetchone()[0]


def write_one(db, e):
    db.assert_edge(e)


def write_in_batch(db, e):
    db.write_bulk_atomic([edge("a", "b", edge_type="ok"), e])


WRITE_PATHS = pytest.mark.parametrize("write", [write_one, write_in_batch],
                                      ids=["assert_edge", "write_bulk_atomic"])


# ---- properties and weight: a malformed argument ----

@WRITE_PATHS
@pytest.mark.parametrize("properties,reason", [
    ('"text"', "properties must be a JSON object, got a string"),
    ("[1]", "properties must be a JSON object, got an array"),
    ("null", "properties must be a JSON object, got null"),
    ('{"k": "a\0b"}', "properties is not JSON: control character in a string"),
    ("{}\0", "properties is not JSON"),
    ('{"k": NaN}', "properties is not JSON"),
    ('{"k": 1,}', "properties is not JSON"),
    ("{'k': 1}", "properties is not JSON"),
    ('{"k": ' * 1000 + "1" + "}" * 1000, "properties is not JSON: nesting deeper than 512"),
    ("", "properties is not JSON"),
], ids=["string", "array", "null", "raw NUL inside", "raw NUL after", "NaN", "trailing comma",
        "single quotes", "1000 deep", "empty"])
def test_properties_must_be_a_json_object(ab, db_path, write, properties, reason):
    e = edge("a", "b", properties=properties)  # a value is built unchecked; the write checks
    with pytest.raises(ValueError) as caught:
        write(ab, e)
    assert EDGE_NAME in str(caught.value) and reason in str(caught.value)
    assert not isinstance(caught.value, korvane.KorvaneError)
    assert stored_links(db_path) == 0


@WRITE_PATHS
@pytest.mark.parametrize("weight,shown", [
    (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"), (-1, "-1"),
    (-5e-324, "-0.000"),
])
def test_weight_must_be_finite_and_not_negative(ab, db_path, write, weight, shown):
    with pytest.raises(ValueError) as caught:
        write(ab, edge("a", "b", weight=weight))
    message = str(caught.value)
    assert EDGE_NAME in message and "weight must be finite and not negative, got " + shown in message
    assert stored_links(db_path) == 0


def test_refusal_names_the_argument_and_the_batch_position(ab):
    with pytest.raises(ValueError, match=r"^assert_edge\(\) argument 'edge': edge "):
        ab.assert_edge(edge("a", "b", properties="[]"))
    batch = [edge("a", "b", edge_type="t1"), edge("b", "a", weight=-2.0)]
    with pytest.raises(ValueError, match=r"^write_bulk_atomic\(\) argument 'edges\[1\]': "
                                         r'edge "b" -> "a" \("rel"\)'):
        ab.write_bulk_atomic(batch)


@pytest.mark.parametrize("weight,properties", [
    (0, "{}"), (-0.0, "{}"), (1e300, '{"k": [1, {"x": null}], "s": "\\u0000"}'),
    (2.5, '{"k": ' * 511 + "1" + "}" * 511),
], ids=["zero", "negative zero", "escaped NUL", "511 deep"])
def test_good_payloads_are_stored_verbatim(ab, db_path, weight, properties):
    ab.assert_edge(edge("a", "b", weight=weight, properties=properties))
    ab.write_bulk_atomic([edge("b", "a", weight=weight, properties=properties)])
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as conn:
        rows = conn.execute("SELECT weight, properties FROM links").fetchall()
    assert rows == [(weight, properties)] * 2


# ---- intervals: never empty ----

# valid_from=None with no valid_to: the refusal names the start, which the caller gave,
# and not the end the default filled in.
OPEN_START = (f'timestamp "{korvane.OPEN}" cannot start this interval: valid_from is the open '
              "end, which lies after every instant, so no interval starts there; give the "
              "instant it starts at")


def order_refusal(value, after):
    return f'timestamp "{value}" cannot end this interval: valid_to must lie after valid_from {after}'


EMPTY_INTERVALS = pytest.mark.parametrize("valid_from,valid_to,value,message", [
    (FEB, JAN, JAN, order_refusal(JAN, FEB)),
    (JAN, JAN, JAN, order_refusal(JAN, JAN)),
    # [OPEN, OPEN) would hold an edge key's one open slot for ever, and no retirement
    # closes it.
    (None, None, korvane.OPEN, OPEN_START),
    (None, FEB, FEB, order_refusal(FEB, korvane.OPEN)),
    ("2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z", JAN, order_refusal(JAN, JAN)),
], ids=["inverted", "[T, T)", "[OPEN, OPEN)", "[OPEN, T)", "short form"])


@WRITE_PATHS
@EMPTY_INTERVALS
def test_an_empty_interval_is_refused(ab, db_path, write, valid_from, valid_to, value, message):
    e = edge("a", "b", valid_from=valid_from, valid_to=valid_to)
    with pytest.raises(korvane.InvalidTimestampError) as caught:
        write(ab, e)
    assert (caught.value.value, str(caught.value)) == (value, message)
    assert caught.value.written is None
    assert stored_links(db_path) == 0


def stored_concepts(db_path):
    with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as conn:
        return conn.execute("SELECT id, valid_from, valid_to FROM concepts ORDER BY id").fetchall()


def upsert_one(db, c):
    db.upsert_concept(c)


def upsert_in_chunks(db, c):
    # The bad row last, past the first chunk: every row is checked before any is sent.
    db.write_concepts([concept(f"ok{i:03d}") for i in range(100)] + [c])


@pytest.mark.parametrize("write", [upsert_one, upsert_in_chunks],
                         ids=["upsert_concept", "write_concepts"])
@EMPTY_INTERVALS
def test_a_concept_with_an_empty_interval_is_refused(db, db_path, write, valid_from, valid_to,
                                                     value, message):
    db.upsert_concept(korvane.ConceptUpsert("c", "kept", valid_from=JAN))
    before = stored_concepts(db_path)
    with pytest.raises(korvane.InvalidTimestampError) as caught:
        write(db, concept("c", valid_from=valid_from, valid_to=valid_to))
    assert (caught.value.value, str(caught.value)) == (value, message)
    assert caught.value.written == (0 if write is upsert_in_chunks else None)
    assert stored_concepts(db_path) == before
    assert db.reconstruct(None).concepts["c"].title == "kept"


@pytest.mark.parametrize("refuse", [
    lambda db: db.upsert_concept(concept("c", valid_from=FEB, valid_to=JAN)),
    lambda db: db.assert_edge(edge("a", "b", valid_from=FEB, valid_to=JAN)),
    lambda db: db.retire_edge("a", "b", "rel", FEB, JAN),
], ids=["concept", "edge", "retirement"])
def test_an_interval_refusal_says_what_is_wrong_with_a_well_formed_instant(ab, refuse):
    with pytest.raises(korvane.InvalidTimestampError) as caught:
        refuse(ab)
    assert str(caught.value) == (f'timestamp "{JAN}" cannot end this interval: '
                                 f"valid_to must lie after valid_from {FEB}")


def test_a_stored_concept_with_an_empty_interval_is_read_as_it_is(db_path):
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        db.upsert_concept(concept("c"))
    # A file written before concept writes refused empty intervals (its log row too).
    later = (dt.datetime.now(UTC) + dt.timedelta(minutes=1)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    with sqlite3.connect(db_path) as conn:
        conn.execute(f"UPDATE concepts SET valid_from = '{FEB}', valid_to = '{JAN}', "
                     f"recorded_at = '{later}'")
    conn.close()
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        assert db.reconstruct(None).concepts["c"].title == "C"
        db.upsert_concept(concept("c", valid_from=JAN, valid_to=FEB))  # mended by a write
    assert stored_concepts(db_path) == [("c", JAN, FEB)]


@pytest.mark.parametrize("valid_to", [
    None,
    korvane.OPEN,
    dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
], ids=["None", "OPEN", "datetime"])
def test_retiring_to_the_open_end_is_refused_in_every_spelling(ab, valid_to):
    ab.assert_edge(edge("a", "b"))
    with pytest.raises(ValueError, match=r"^retire_edge needs an instant for valid_to"):
        ab.retire_edge("a", "b", "rel", JAN, valid_to)
    assert ab.reconstruct(None).edges == [("a", "b", "rel", dt.datetime(2024, 1, 1, tzinfo=UTC),
                                           None, "main")]


# ---- instants before year 1 ----

@pytest.mark.parametrize("write", [
    lambda db: db.upsert_concept(concept("c", valid_from=YEAR_ZERO)),
    lambda db: db.upsert_concept(concept("c", valid_from=None, valid_to=YEAR_ZERO)),
    lambda db: db.assert_edge(edge("a", "b", valid_from=YEAR_ZERO)),
    lambda db: db.assert_edge(edge("a", "b", valid_from="0000-01-01T00:00:00Z", valid_to=FEB)),
    lambda db: db.write_bulk_atomic([edge("a", "b", edge_type="ok"),
                                     edge("a", "b", valid_from=YEAR_ZERO)]),
    lambda db: db.retire_edge("a", "b", "rel", JAN, YEAR_ZERO),
    lambda db: db.retire_edge("a", "b", "rel", YEAR_ZERO, FEB),
], ids=["concept from", "concept to", "edge from", "edge short form", "batch", "retire to",
        "retire from"])
def test_instants_before_year_one_are_refused_on_write(ab, db_path, write):
    ab.assert_edge(edge("a", "b", edge_type="kept"))
    with pytest.raises(korvane.InvalidTimestampError) as caught:
        write(ab)
    assert caught.value.value.startswith("0000-")
    assert caught.value.reason.startswith("before 0001-01-01T00:00:00.000000Z")
    assert stored_links(db_path) == 1 and set(ab.reconstruct(None).concepts) == {"a", "b"}


def test_the_first_instant_of_year_one_is_written_and_read_back(ab):
    first = dt.datetime(1, 1, 1, tzinfo=UTC)
    ab.upsert_concept(concept("c", valid_from=EARLIEST))
    ab.assert_edge(edge("a", "b", valid_from=first))
    ab.retire_edge("a", "b", "rel", EARLIEST, JAN)
    assert ("a", "b", "rel", first, dt.datetime(2024, 1, 1, tzinfo=UTC), "main") in (
        ab.reconstruct(None).edges)


def test_a_stored_year_zero_instant_reads_as_invalid_timestamp(db_path):
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        for cid in ("a", "b"):
            db.upsert_concept(concept(cid))
    # A file written before writes refused such instants.
    with sqlite3.connect(db_path) as conn:
        conn.execute(
            "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at) "
            f"VALUES ('a', 'b', 'rel', '{YEAR_ZERO}', '2024-06-01T00:00:00.000000Z')")
    conn.close()
    with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
        with pytest.raises(korvane.InvalidTimestampError) as caught:
            db.reconstruct(None).edges
    assert caught.value.value == YEAR_ZERO
    with pytest.raises(korvane.InvalidTimestampError) as caught:
        korvane._render_timestamp("0000-12-31T23:59:59.999999Z")
    assert caught.value.value == "0000-12-31T23:59:59.999999Z"
