"""Conversions at the Python boundary: instants, spans, embeddings, weights and JSON text."""

import array
import datetime as dt
import math
import struct

import pytest

import korvane

UTC = dt.timezone.utc
OPEN = "9999-12-31T23:59:59.999999Z"


class NoOffset(dt.tzinfo):
    """A tzinfo whose utcoffset() is None: the datetime is naive all the same."""

    def utcoffset(self, when):
        return None


@pytest.mark.parametrize("given,expected", [
    (None, OPEN),
    ("2024-03-01T12:00:00Z", "2024-03-01T12:00:00.000000Z"),
    ("2024-03-01T12:00:00.123456Z", "2024-03-01T12:00:00.123456Z"),
    (OPEN, OPEN),
    (dt.datetime(2024, 3, 1, 14, 30, tzinfo=dt.timezone(dt.timedelta(hours=2))),
     "2024-03-01T12:30:00.000000Z"),
    (dt.datetime(5, 1, 2, 3, 4, 5, 6, tzinfo=UTC), "0005-01-02T03:04:05.000006Z"),
    (dt.datetime(1969, 7, 20, 20, 17, 40, 123456, tzinfo=UTC), "1969-07-20T20:17:40.123456Z"),
    (dt.datetime(2024, 1, 1, 0, 0, 0, 1, tzinfo=dt.timezone(dt.timedelta(hours=-5))),
     "2024-01-01T05:00:00.000001Z"),
], ids=repr)
def test_coerce_timestamp(given, expected):
    assert korvane._coerce_timestamp(given) == expected


def test_coerce_timestamp_without_argument_is_open():
    assert korvane._coerce_timestamp() == OPEN
    assert korvane._coerce_timestamp(value=None) == OPEN


NAIVE_REASON = ("naive datetime: it carries no offset, so which instant it names is unknown. "
                "Attach a timezone (datetime.timezone.utc, or your own) rather than letting one "
                "be assumed")
DATE_REASON = ("a date names a day, not an instant. Pass an aware datetime, or the canonical "
               "string YYYY-MM-DDTHH:MM:SS.ffffffZ")
SHAPE_REASON = "expected YYYY-MM-DDTHH:MM:SS.ffffffZ"


@pytest.mark.parametrize("given,value,reason", [
    ("2024-03-01T12:00:00.5Z", "2024-03-01T12:00:00.5Z", SHAPE_REASON),
    ("2024-03-01 12:00:00", "2024-03-01 12:00:00", SHAPE_REASON),
    ("", "", SHAPE_REASON),
    # The shape alone is not enough: the instant must exist.
    ("2024-13-01T00:00:00.000000Z", "2024-13-01T00:00:00.000000Z", "month out of range"),
    ("2023-02-29T00:00:00Z", "2023-02-29T00:00:00Z", "day out of range for month"),
    (dt.datetime(2024, 3, 1, 12), "2024-03-01 12:00:00", NAIVE_REASON),
    (dt.datetime(2024, 3, 1, tzinfo=NoOffset()), "2024-03-01 00:00:00", NAIVE_REASON),
    (dt.date(2024, 3, 1), "2024-03-01", DATE_REASON),
    # Aware datetimes whose UTC instant falls outside datetime's own years.
    (dt.datetime(1, 1, 1, 0, 30, tzinfo=dt.timezone(dt.timedelta(hours=1))),
     "0001-01-01 00:30:00+01:00", "its UTC instant lies outside the years 1 to 9999"),
    (dt.datetime(9999, 12, 31, 23, 30, tzinfo=dt.timezone(dt.timedelta(hours=-1))),
     "9999-12-31 23:30:00-01:00", "its UTC instant lies outside the years 1 to 9999"),
], ids=repr)
def test_coerce_timestamp_refuses(given, value, reason):
    with pytest.raises(korvane.InvalidTimestampError) as caught:
        korvane._coerce_timestamp(given)
    error = caught.value
    assert (error.value, error.reason, error.written) == (value, reason, None)
    assert str(error) == f'timestamp "{value}" is not canonical: {reason}'


@pytest.mark.parametrize("given,type_name", [
    (1709294400, "int"), (1.5, "float"), (b"2024-03-01T12:00:00Z", "bytes"),
    (dt.time(12), "time"), (["2024-03-01T12:00:00Z"], "list"),
])
def test_coerce_timestamp_other_types(given, type_name):
    with pytest.raises(TypeError) as caught:
        korvane._coerce_timestamp(given)
    assert str(caught.value) == (
        "expected a canonical timestamp string, an aware datetime, or None for an open "
        f"interval; got {type_name}")


@pytest.mark.parametrize("text,expected", [
    (OPEN, None),
    ("2024-03-01T12:30:00.000000Z", dt.datetime(2024, 3, 1, 12, 30, tzinfo=UTC)),
    ("2024/03/01 12:30:00.000000Z", dt.datetime(2024, 3, 1, 12, 30, tzinfo=UTC)),
    ("1969-12-31T23:59:59.999999Z", dt.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
])
def test_render_timestamp(text, expected):
    rendered = korvane._render_timestamp(text)
    assert rendered == expected
    if rendered is not None:
        assert rendered.tzinfo is UTC


@pytest.mark.parametrize("text,reason", [
    ("2024-03-01T12:30:00.00000Z", "stored timestamp is not canonical (wrong length)"),
    ("", "stored timestamp is not canonical (wrong length)"),
    ("2024-03-01T12:30:0x.000000Z", "stored timestamp is not canonical"),
    ("2024-0+-01T12:30:00.000000Z", "stored timestamp is not canonical"),
])
def test_render_timestamp_refuses(text, reason):
    with pytest.raises(korvane.InvalidTimestampError) as caught:
        korvane._render_timestamp(text)
    assert (caught.value.value, caught.value.reason) == (text, reason)


def test_render_timestamp_out_of_datetime_range_is_pythons_value_error():
    with pytest.raises(ValueError, match="month") as caught:
        korvane._render_timestamp("2024-13-01T00:00:00.000000Z")
    assert not isinstance(caught.value, korvane.KorvaneError)
    with pytest.raises(TypeError, match=r"_render_timestamp\(\) argument 'canonical'"):
        korvane._render_timestamp(None)


@pytest.mark.parametrize("instant", [
    dt.datetime(2024, 2, 29, 23, 59, 59, 999999, tzinfo=UTC),
    dt.datetime(1900, 1, 1, 0, 0, 0, 1, tzinfo=UTC),
    dt.datetime(1, 1, 1, tzinfo=UTC),
    dt.datetime(9999, 12, 31, 23, 59, 59, 999998, tzinfo=UTC),
], ids=str)
def test_instants_round_trip(instant):
    text = korvane._coerce_timestamp(instant)
    assert korvane._render_timestamp(text) == instant
    assert korvane._coerce_timestamp(korvane._render_timestamp(text)) == text
    interval = korvane.Interval(instant, text)
    assert interval.valid_from == interval.valid_to == instant


def test_open_end_round_trips_as_none():
    interval = korvane.Interval(None, None)
    assert (interval.valid_from, interval.valid_to) == (None, None)
    assert repr(interval) == f'Interval(valid_from="{OPEN}", valid_to="{OPEN}")'


@pytest.mark.parametrize("weight,shown", [
    (0.1 + 0.2, "0.30000000000000004"), (2, "2"), (0.5, "0.5"), (-0.0, "-0"),
    (1e21, "1000000000000000000000"), (float("nan"), "NaN"), (float("-inf"), "-inf"),
])
def test_weights_are_kept_exactly(weight, shown):
    edge = korvane.EdgeAssertion("a", "b", "rel", valid_from=None, weight=weight)
    assert type(edge.weight) is float
    assert edge.weight == weight or (math.isnan(weight) and math.isnan(edge.weight))
    assert math.copysign(1, edge.weight) == math.copysign(1, weight)
    assert repr(edge).endswith(f"weight={shown})")


@pytest.mark.parametrize("text", [
    '{"b": 1, "a": [1, 2.50, "x"]}',
    '{ }',
    '{"nested":{"deep":{"k":"v\\u00e9"}},"n":1e3}',
])
def test_json_text_is_kept_verbatim(text):
    concept = korvane.ConceptUpsert("c1", "t", valid_from=None, extra=text)
    assert concept.extra == text
    edge = korvane.EdgeAssertion("a", "b", "rel", valid_from=None, properties=text)
    assert edge.properties == text


def test_spans_become_timedeltas():
    assert korvane.BULK_ATOMIC_WARN_HOLD == dt.timedelta(microseconds=250000)
    with pytest.raises(korvane.ArchiveWindowError) as caught:
        korvane._raise_db_error("ArchiveWindow")
    assert caught.value.window == dt.timedelta(seconds=90)


ONE = b"\x00\x00\x80\x3f"


@pytest.mark.parametrize("given,expected", [
    (b"", []),
    (ONE, [1.0]),
    (ONE + struct.pack("<f", -2.5), [1.0, -2.5]),
    (bytearray(ONE), [0.0, 0.0, 128.0, 63.0]),
    (memoryview(ONE), [0.0, 0.0, 128.0, 63.0]),
    ([1, 2.5, True], [1.0, 2.5, 1.0]),
    ((0.1,), [struct.unpack("<f", struct.pack("<f", 0.1))[0]]),
    (array.array("f", [3.0, 4.0]), [3.0, 4.0]),
    ([1e300, -1e300], [math.inf, -math.inf]),
], ids=repr)
def test_coerce_embedding(given, expected):
    assert korvane._coerce_embedding(given) == expected


def test_coerce_embedding_keeps_every_bit_pattern():
    nan = struct.pack("<I", 0x7FC00001)
    (value,) = korvane._coerce_embedding(nan)
    assert math.isnan(value)


@pytest.mark.parametrize("given,error,message", [
    ("1.0", TypeError,
     "expected a sequence of floats or packed little-endian float32 bytes, got str"),
    ([1.0, "x"], TypeError,
     "expected a sequence of floats or packed little-endian float32 bytes, got list"),
    (None, TypeError,
     "expected a sequence of floats or packed little-endian float32 bytes, got NoneType"),
    ((x for x in [1.0]), TypeError,
     "expected a sequence of floats or packed little-endian float32 bytes, got generator"),
    (b"\x00" * 6, ValueError,
     "packed float32 buffer has 6 bytes, which is not a multiple of 4 \u2014" + " " * 14
     + "check the dtype (expected little-endian float32, e.g." + " " * 14
     + 'arr.astype("<f4").tobytes())'),
], ids=repr)
def test_coerce_embedding_refuses(given, error, message):
    with pytest.raises(error) as caught:
        korvane._coerce_embedding(given)
    assert str(caught.value) == message


def f32(values):
    """The float32 values a list of numbers narrows to."""
    return list(struct.unpack(f"<{len(values)}f", struct.pack(f"<{len(values)}f", *values)))


VALUES = [0.1, -2.5, 3e38, 1e-45, 0.0]


@pytest.mark.parametrize("given", [
    array.array("f", VALUES),
    array.array("d", VALUES),
    memoryview(array.array("f", VALUES)),
    memoryview(array.array("d", VALUES)),
    memoryview(struct.pack("<5f", *VALUES)).cast("f"),
    memoryview(array.array("d", [v for x in VALUES for v in (x, 99.0)]))[::2],
], ids=["array f", "array d", "memoryview f", "memoryview d", "cast bytes", "strided d"])
def test_coerce_embedding_reads_float_buffers(given):
    assert korvane._coerce_embedding(given) == f32(VALUES)


def test_coerce_embedding_reads_numpy_arrays_in_place():
    np = pytest.importorskip("numpy")
    values = f32(VALUES)
    wide = np.array(VALUES + [1e300, -1e300], dtype=np.float64)
    cases = {
        "float32": np.array(VALUES, dtype=np.float32),
        "float64": np.array(VALUES, dtype=np.float64),
        "big-endian float32": np.array(VALUES, dtype=">f4"),
        "big-endian float64": np.array(VALUES, dtype=">f8"),
        "strided float32": np.array([[v, 7.0] for v in VALUES], dtype=np.float32)[:, 0],
        "reversed float64": np.array(VALUES[::-1], dtype=np.float64)[::-1],
        "a row of a matrix": np.array([VALUES, VALUES], dtype=np.float32)[1],
        "float16, item by item": np.array(VALUES[:2], dtype=np.float16),
        "int32, item by item": np.array([1, -2], dtype=np.int32),
    }
    expected = {"float16, item by item": [0.0999755859375, -2.5], "int32, item by item": [1.0, -2.0]}
    for name, given in cases.items():
        assert korvane._coerce_embedding(given) == expected.get(name, values), name
    assert korvane._coerce_embedding(wide)[-2:] == [math.inf, -math.inf]
    assert korvane._coerce_embedding(np.zeros(0, dtype=np.float32)) == []
    # Every bit pattern of a float32 array is kept, as it is for packed bytes.
    bits = np.array([0x7FC00001, 0x7F800000, 0xFF800000], dtype=np.uint32).view(np.float32)
    nan, inf, minus_inf = korvane._coerce_embedding(bits)
    assert math.isnan(nan) and (inf, minus_inf) == (math.inf, -math.inf)


def test_coerce_embedding_refuses_more_than_one_dimension():
    np = pytest.importorskip("numpy")
    for given, shown in [(np.zeros((2, 3), dtype=np.float32), "2-dimensional ndarray of shape (2, 3)"),
                         (np.zeros((3, 1)), "2-dimensional ndarray of shape (3, 1)"),
                         (np.zeros((1, 1, 2), dtype=np.int64),
                          "3-dimensional ndarray of shape (1, 1, 2)")]:
        with pytest.raises(TypeError) as caught:
            korvane._coerce_embedding(given)
        assert str(caught.value) == ("expected a one-dimensional sequence of floats or packed "
                                     "little-endian float32 bytes, got a " + shown)
    # A 0-dimensional array is one number, not a vector.
    with pytest.raises(TypeError, match="got ndarray$"):
        korvane._coerce_embedding(np.zeros((), dtype=np.float32))


def test_coerce_embedding_lists_read_items_by_the_float_protocol():
    class Half:
        def __float__(self):
            return 0.5

    class Shrinking:
        """Empties the list it sits in while it converts."""

        def __init__(self, owner):
            self.owner = owner

        def __float__(self):
            self.owner.clear()
            return 1.0

    class Reversed(list):
        def __iter__(self):
            return reversed(self[:])

    assert korvane._coerce_embedding([Half(), 2]) == [0.5, 2.0]
    owner = []
    owner.extend([Shrinking(owner), 2.0, 3.0])
    assert korvane._coerce_embedding(owner) == [1.0]
    # A subclass is iterated as it iterates itself.
    assert korvane._coerce_embedding(Reversed([1.0, 2.0])) == [2.0, 1.0]
