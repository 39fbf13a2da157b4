"""Shared fixtures for the tests that open a store."""

import threading
import time

import pytest

import _korvane
import korvane

JAN = "2024-01-01T00:00:00.000000Z"


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "ledger.db")


@pytest.fixture
def db(db_path):
    """An open store without a snapshot cadence, closed after the test."""
    handle = korvane.Database.open(db_path, snapshot_every_entries=None)
    yield handle
    handle.close()


def concept(cid, **overrides):
    return korvane.ConceptUpsert(cid, cid.upper(), **{"valid_from": JAN, **overrides})


def edge(source, target, edge_type="rel", **overrides):
    return korvane.EdgeAssertion(source, target, edge_type, **{"valid_from": JAN, **overrides})


def flush_log():
    """Hands every event the store has logged so far to `logging` before returning: a
    marker logged on this thread is flushed behind them, in order (the bridge keeps one
    queue). So a warning that is not in caplog afterwards was never logged."""
    _korvane._log_for_testing(0, "korvane::test::flush", "flush")


def logged_record(caplog, name, seconds=5):
    """The one record of logger `name` in `caplog`, once any record arrived (waiting up to
    `seconds`: the store's log drains at a bytecode boundary of this thread)."""
    deadline = time.monotonic() + seconds
    while not caplog.records and time.monotonic() < deadline:
        time.sleep(0.001)
    (record,) = [r for r in caplog.records if r.name == name]
    return record


def run_threads(count, body):
    """Runs body(0) ... body(count - 1) on threads of their own and asserts that none
    raised."""
    errors = []

    def guarded(n):
        try:
            body(n)
        except BaseException as e:  # noqa: BLE001  (reported to the test)
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(n,)) for n in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
