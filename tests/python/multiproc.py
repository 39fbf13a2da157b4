"""The one harness of the tests that run several processes on one file.

run_processes spawns each job and collects what the processes report, reading while
they run (a process that put more than a pipe holds could not exit otherwise), then
names every process that did not end or did not exit cleanly.

A scenario worker (run_worker) opens a handle with the snapshot cadence on, on the
system clock or on a fake clock some seconds off it (processes whose clocks disagree
are the case stamps must survive), runs a session function on it, optimizes and closes
it, and again until its time is up; it reports what its sessions had acknowledged, how
many sessions ran to their end, and every failure, the warnings the store logged in it
included.

Busy policy of the workers: none is tolerated. A write waits out another process's
write lock for the store's busy timeout (5 s), far longer than any hold these sessions
make, so a write that still finds the file locked is a fault: it is reported like any
other failure, never retried, skipped or swallowed, and the test fails on it. A test
also asserts that each process did its work (assert_each_did_its_work), so a run in
which a process wrote nothing cannot pass.
"""

import collections
import datetime as dt
import logging
import multiprocessing
import queue
import time

import korvane

SPAWN = multiprocessing.get_context("spawn")

# A cadence that anchors often: snapshots at many instants while the writers run.
CADENCE = {"snapshot_every_entries": 20, "snapshot_poll_seconds": 0.02}


def run_processes(jobs, timeout=120):
    """Runs each (target, args) of `jobs` in a spawned process as target(*args, report)
    and returns what the processes put on `report`, in the order it arrived, followed by
    a text for each process that did not end in `timeout` seconds (it is killed) or
    exited with another code than 0."""
    report = SPAWN.Queue()
    children = [SPAWN.Process(target=target, args=(*args, report)) for target, args in jobs]
    for child in children:
        child.start()
    found = []

    def drain(wait):
        while True:
            try:
                found.append(report.get(timeout=wait))
            except queue.Empty:
                return

    deadline = time.monotonic() + timeout
    while any(child.is_alive() for child in children) and time.monotonic() < deadline:
        drain(0.05)
    for child in children:
        child.join(timeout=max(0.0, deadline - time.monotonic()))
    drain(0.1)  # what the last processes put before they ended
    for child in children:
        if child.is_alive():
            child.kill()
            child.join()
            found.append(f"process {child.pid} did not end")
        elif child.exitcode != 0:
            found.append(f"process {child.pid} exited with {child.exitcode}")
    return found


def utc_now():
    return dt.datetime.now(dt.timezone.utc)


def open_with_offset(db_path, clock_offset, **tuning):
    """A handle on the system clock (offset None) or on a fake clock that many seconds
    off the wall clock, which open raises past what the file holds."""
    if clock_offset is None:
        return korvane.Database.open(db_path, **tuning)
    clock = korvane._FakeClock(utc_now() + dt.timedelta(seconds=clock_offset))
    return korvane.Database._open_with_clock(db_path, clock, **tuning)


class Acknowledged:
    """What one worker's writes were acknowledged for, and what failed. A session appends
    a concept id or an edge (source, target) only after the call that wrote it returned."""

    def __init__(self, index):
        self.index = index  # the worker's number, for ids of its own
        self.count = 0  # a counter sessions may use for fresh ids
        self.concepts, self.edges, self.failures = [], [], []

        self.sessions = 0  # sessions that ran to their end

    def report(self):
        return WorkerReport(self.index, self.concepts, self.edges, self.failures, self.sessions)


# What a worker puts on the report queue.
WorkerReport = collections.namedtuple("WorkerReport", "index concepts edges failures sessions")


def assert_each_did_its_work(found, processes):
    """`found` (run_processes' answer) holds one WorkerReport from each of `processes`
    workers and nothing else, none of them failed (the busy policy above), and each ran at
    least one session to its end and had writes acknowledged."""
    reports = [f for f in found if isinstance(f, WorkerReport)]
    strays = [f for f in found if not isinstance(f, WorkerReport)]
    assert strays == [], f"processes that did not end cleanly: {strays}"
    indexes = sorted(r.index for r in reports)
    assert indexes == list(range(processes)), f"reports came from processes {indexes}"
    failures = [f for r in reports for f in r.failures]
    assert failures == [], f"failures: {failures}"
    idle = [r.index for r in reports if r.sessions == 0 or not (r.concepts or r.edges)]
    assert idle == [], f"processes that did no work: {idle}"
    return reports


class WarningsInto(logging.Handler):
    """Every warning the store logs, appended to a list as "logger: message"."""

    def __init__(self, into):
        super().__init__(logging.WARNING)
        self.into = into

    def emit(self, record):
        self.into.append(f"{record.name}: {record.getMessage()}")


def run_worker(db_path, index, seconds, clock_offset, session, report):
    """Opens a handle with the cadence on, runs one `session(db, done)` on it, optimizes
    and closes it, and again, until `seconds` have passed; puts a WorkerReport on
    `report`: what was acknowledged and every failure, the store's logged warnings
    included."""
    done = Acknowledged(index)
    logging.getLogger("korvane").addHandler(WarningsInto(done.failures))
    deadline = time.monotonic() + seconds
    try:
        while time.monotonic() < deadline:
            try:
                db = open_with_offset(db_path, clock_offset, **CADENCE)
            except korvane.KorvaneError as e:
                done.failures.append(f"open: {e!r}")
                continue
            try:
                session(db, done)
                done.sessions += 1
            except korvane.KorvaneError as e:
                done.failures.append(f"{session.__name__}: {e!r}")
            try:
                db.optimize()
                db.close()
            except korvane.KorvaneError as e:
                done.failures.append(f"optimize and close: {e!r}")
    except BaseException as e:  # noqa: BLE001  (reported to the parent)
        done.failures.append(f"worker {index}: {e!r}")
    report.put(done.report())
