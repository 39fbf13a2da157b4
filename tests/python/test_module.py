"""The extension module: what importing it registers, in which order, with which values."""

import datetime as dt
import importlib
import subprocess
import sys

import pytest

import _korvane
import korvane
from test_names import ALL

# The names after "__version__" and the 57 exception classes, in registration order.
REGISTERED_AFTER_EXCEPTIONS = ALL[58:]


def test_version_and_docstring():
    assert korvane.__version__ == _korvane.__version__ == "0.19.1"
    assert _korvane.__doc__ == ""


def test_all_lists_registrations_in_order():
    names = _korvane.__all__
    assert type(names) is list
    assert names[0] == "__version__"
    assert names[58:] == REGISTERED_AFTER_EXCEPTIONS
    assert len(names) == len(set(names))
    assert all(hasattr(_korvane, name) for name in names)
    assert korvane.__all__ == names
    assert all(getattr(korvane, name) is getattr(_korvane, name) for name in names)


@pytest.mark.parametrize("name,value", [
    ("OPEN", "9999-12-31T23:59:59.999999Z"),
    ("CHAIN_CHECK_SAMPLE_LIMIT", 32),
    ("BUCKET_BOUNDS_MICROS", [100, 300, 1000, 3000, 10000, 30000, 100000, 300000, 1000000]),
    ("RRF_K", 60),
    ("DEFAULT_MAX_BLOB_BYTES", 8388608),
    ("BULK_ATOMIC_WARN_HOLD", dt.timedelta(microseconds=250000)),
    ("MAX_ARCHIVE_SESSIONS", 4096),
    ("CHUNK_ROWS_EDGES", 90),
    ("CHUNK_ROWS_CONCEPTS", 70),
    ("CHUNK_ROWS_ANNOTATIONS", 600),
    ("CHUNK_ROWS_EMBEDDINGS", 30),
])
def test_constants(name, value):
    constant = getattr(korvane, name)
    assert constant == value and type(constant) is type(value)


def test_engine_linked_and_chunk_budget_ms():
    assert korvane.engine_linked() is True
    assert korvane.chunk_budget_ms() == 3 and type(korvane.chunk_budget_ms()) is int
    for function in (korvane.engine_linked, korvane.chunk_budget_ms):
        with pytest.raises(TypeError, match=r"takes no arguments"):
            function(1)


EDGE = korvane.EdgeAssertion("a", "b", "rel", valid_from=None)


@pytest.mark.parametrize("count,expected", [
    (0, dt.timedelta(0)),
    (1, dt.timedelta(microseconds=7)),      # 7400 ns, cut to whole microseconds
    (2, dt.timedelta(microseconds=29)),
    (20000, dt.timedelta(seconds=2, microseconds=175200)),
])
def test_estimate_bulk_hold(count, expected):
    assert korvane.estimate_bulk_hold([EDGE] * count) == expected
    assert korvane.estimate_bulk_hold(edges=tuple([EDGE] * count)) == expected


def test_estimate_bulk_hold_warn_threshold():
    hold = korvane.BULK_ATOMIC_WARN_HOLD
    assert korvane.estimate_bulk_hold([EDGE] * 2872) < hold < korvane.estimate_bulk_hold([EDGE] * 2873)


@pytest.mark.parametrize("edges", ["ab", [EDGE, 1], 5, None, {"a": EDGE}])
def test_estimate_bulk_hold_refuses(edges):
    with pytest.raises(TypeError, match=r"^estimate_bulk_hold\(\) argument 'edges"):
        korvane.estimate_bulk_hold(edges)


@pytest.mark.parametrize("name,signature", [
    ("engine_linked", "()"), ("chunk_budget_ms", "()"), ("estimate_bulk_hold", "(edges)"),
    ("_mark_forked", "()"), ("_db_error_variants", "()"),
    ("_raise_db_error", "(name)"), ("_coerce_timestamp", "(value=None)"),
    ("_render_timestamp", "(canonical)"), ("_coerce_embedding", "(obj)"),
])
def test_function_text_signatures(name, signature):
    function = getattr(korvane, name)
    assert function.__name__ == name
    assert function.__text_signature__ == signature
    assert function.__doc__ is None or not function.__doc__.startswith(name)


def test_first_docstring_sentences():
    assert korvane.engine_linked.__doc__.startswith(
        "Whether the libSQL engine is actually bound into this extension.")
    assert korvane.estimate_bulk_hold.__doc__.startswith(
        "How long `write_bulk_atomic` will hold the write actor for this batch.")
    assert korvane.chunk_budget_ms.__doc__.startswith(
        "The chunk budget the write actor holds itself to, in milliseconds.")
    assert korvane._raise_db_error.__doc__.startswith(
        "Raise the Python exception a given `DbError` variant maps to.")


def test_second_module_object_shares_the_classes():
    saved = sys.modules.pop("_korvane")
    try:
        again = importlib.import_module("_korvane")
        assert again is not saved
        assert again.Interval is saved.Interval
        assert again.KorvaneError is saved.KorvaneError
        assert again.__all__ == saved.__all__
        assert again.BUCKET_BOUNDS_MICROS is not saved.BUCKET_BOUNDS_MICROS
    finally:
        sys.modules["_korvane"] = saved


def test_import_starts_no_thread():
    code = ("import threading, korvane; "
            "assert threading.active_count() == 1; "
            "import os; assert len(os.listdir('/proc/self/task')) == 1")
    subprocess.run([sys.executable, "-c", code], check=True)
