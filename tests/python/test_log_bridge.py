"""Core log events reach Python's logging, from any thread, and never hang the exit."""

import logging
import subprocess
import sys
import time

import pytest

import _korvane

TRACE, DEBUG, INFO, WARN, ERROR = range(5)


@pytest.mark.parametrize("level,python_level", [
    (TRACE, 5), (DEBUG, logging.DEBUG), (INFO, logging.INFO), (WARN, logging.WARNING),
    (ERROR, logging.ERROR),
])
def test_event_reaches_logger_named_after_target(caplog, level, python_level):
    caplog.set_level(1)
    _korvane._log_for_testing(level, "korvane::temporal::cadence", "snapshot written")
    (record,) = [r for r in caplog.records if r.name == "korvane.temporal.cadence"]
    assert (record.levelno, record.getMessage()) == (python_level, "snapshot written")


def test_event_from_a_foreign_thread_arrives_in_order(caplog):
    caplog.set_level(logging.INFO)
    for n in range(3):
        _korvane._log_for_testing(INFO, "korvane::connection", f"event {n}", from_thread=True)
    deadline = time.monotonic() + 5
    while len(caplog.records) < 3 and time.monotonic() < deadline:
        time.sleep(0.001)  # the drain runs at the main thread's next bytecode boundary
    assert [r.getMessage() for r in caplog.records] == ["event 0", "event 1", "event 2"]
    assert {r.name for r in caplog.records} == {"korvane.connection"}


def test_failing_handler_is_reported_as_unraisable(monkeypatch):
    class Broken(logging.Handler):
        def emit(self, record):
            raise RuntimeError("handler is broken")

    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    logger = logging.getLogger("korvane.broken")
    monkeypatch.setattr(logger, "handlers", [Broken()])
    monkeypatch.setattr(logger, "propagate", False)
    _korvane._log_for_testing(WARN, "korvane::broken", "first")
    _korvane._log_for_testing(WARN, "korvane::broken", "second")  # the bridge still works
    assert [str(s.exc_value) for s in seen] == ["handler is broken"] * 2


EXIT_SCRIPT = """
import logging, sys, threading, _korvane
logging.basicConfig(stream=sys.stdout, format="%(name)s %(message)s")
def spin():
    while True:
        _korvane._log_for_testing(3, "korvane::spin", "tick", from_thread=True)
for _ in range(3):
    threading.Thread(target=spin, daemon=True).start()
_korvane._log_for_testing(3, "korvane::last", "queued at exit", from_thread=True)
"""


def test_interpreter_exit_with_threads_still_logging():
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert "korvane.last queued at exit" in done.stdout
