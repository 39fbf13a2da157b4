"""The write-ahead log's bounds: a bulk load with the snapshot cadence on keeps it short,
the backlog a long reader left is copied back while writers go on and its file is cut back
afterwards, and several writer processes, one outrunning the others or going on once a reader
let go, keep it under its hard bound.

The WAL index (`<file>-shm`) is read through a descriptor kept open until every connection
of this process to the file is closed: closing a descriptor of the file would drop every
lock the process holds on it."""

import os
import random
import sqlite3
import struct
import threading
import time

import korvane
from conftest import JAN, concept
from multiproc import SPAWN, run_processes

FRAME = 4096 + 24  # a page and its frame header
COMMIT_COPY_FRAMES = 4096  # the most a commit's own checkpoint finds to copy
WAL_KEPT_BYTES = 64 << 20  # the WAL file's size once it started again
WAL_CUT_STEP = 32 << 20  # the most one start of the WAL cuts from a long file
HARD_WAL_FRAMES = 16384  # past this, commits wait for the copier (small thresholds)


class WalIndex:
    """The WAL index's header: mxFrame at byte 16, nBackfill at byte 96."""

    def __init__(self, path):
        self.fd = os.open(f"{path}-shm", os.O_RDONLY)

    def frames(self):
        return struct.unpack_from("=I", os.pread(self.fd, 100, 0), 16)[0]

    def close(self):
        os.close(self.fd)


class Furthest:
    """The furthest a sampled value reached while the block ran, sampled every 2 ms."""

    def __init__(self, sample):
        self.sample, self.value, self._stop = sample, 0, False
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop:
            try:
                self.value = max(self.value, self.sample())
            except OSError:
                pass
            time.sleep(0.002)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop = True
        self._thread.join()


def snapshot_files(db_path):
    folder = db_path.replace(".db", "_snapshots")
    return sorted(f for f in os.listdir(folder) if f.endswith(".snap.zst")) \
        if os.path.isdir(folder) else []


def test_a_bulk_load_with_the_cadence_on_keeps_the_wal_short(db_path):
    # An anchor reads the whole store in one snapshot of the file, and every frame a load
    # commits meanwhile stays in the WAL until the read ends; anchors due every few hundred
    # rows would hold it back through most of a load.
    rows = 8_000
    with korvane.Database.open(db_path, snapshot_every_entries=200, snapshot_poll_seconds=0.01,
                               wal_autocheckpoint=64) as db:
        db.write_concepts([concept(f"n{i}", content="x" * 100) for i in range(rows)])
        # The anchor that follows that load, before the next one starts.
        deadline = time.monotonic() + 10
        while not any(int(f.split(".")[0]) >= rows for f in snapshot_files(db_path)):
            assert time.monotonic() < deadline, "no anchor after the first load"
            time.sleep(0.01)
        anchors = snapshot_files(db_path)
        index = WalIndex(db_path)
        pick = random.Random(7).randrange
        with Furthest(index.frames) as furthest:
            with Furthest(lambda: len(snapshot_files(db_path))) as written:
                db.bulk_import([korvane.EdgeAssertion(f"n{pick(rows)}", f"n{pick(rows)}",
                                                      f"r{i}", valid_from=JAN)
                                for i in range(rows)])
    index.close()
    assert written.value == len(anchors), "the cadence anchored while the load ran"
    assert 0 < furthest.value <= COMMIT_COPY_FRAMES


def test_a_bulk_load_waits_out_the_reads_of_an_anchor_begun_before_it(db_path):
    # The anchor a first load made due starts between the two loads; its reconstruction
    # and then its link check each read in one snapshot of the file. A second load that
    # started beside either would leave every frame it commits meanwhile in the WAL.
    rows, threshold = 6_000, 64
    pick = random.Random(11).randrange
    links = [korvane.EdgeAssertion(f"n{pick(rows)}", f"n{pick(rows)}", f"r{i}", valid_from=JAN)
             for i in range(rows)]
    with korvane.Database.open(db_path, snapshot_every_entries=200, snapshot_poll_seconds=0.01,
                               wal_autocheckpoint=threshold) as db:
        db.write_concepts([concept(f"n{i}", content="x" * 2_000) for i in range(rows)])
        time.sleep(0.05)  # the anchor has begun
        index = WalIndex(db_path)
        with Furthest(index.frames) as furthest:
            db.bulk_import(links)
        assert snapshot_files(db_path), "no anchor between the loads"
    index.close()
    # Alone, the load's commits start the WAL again once it ran past the threshold.
    assert 0 < furthest.value <= 16 * threshold


# ---- several processes ----

# A handle's close writes the final snapshot, which reads the whole store in one snapshot
# of the file: a reader, behind which the engine copies nothing back. A writer closing
# while another still writes would hold the WAL back as any long reader does, so every
# writer closes only once all of them stopped writing (`stopped`, a barrier of them all).

def one_row_writer(db_path, index, seconds, stopped, report):
    """One-row upserts for `seconds`; reports (index, rows, failures)."""
    failures, rows = [], 0
    try:
        with korvane.Database.open(db_path, snapshot_every_entries=None) as db:
            try:
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline:
                    rows += 1
                    db.upsert_concept(concept(f"w{index}-{rows}", content="x" * 200))
            finally:
                stopped.wait(60)
    except korvane.KorvaneError as e:
        failures.append(repr(e))
    report.put((index, rows, failures))


def test_writers_go_on_while_the_backlog_a_reader_left_is_copied_back(db_path):
    # Once the reader ends, the copy of what it held back runs beside the writes, whose
    # commits copy no more than their own share; the WAL starts again and its file comes
    # back to the size kept, a step per start, before the writers stop.
    korvane.Database.open(db_path, snapshot_every_entries=None).close()
    reader = sqlite3.connect(db_path, isolation_level=None, check_same_thread=False)
    reader.execute("BEGIN")
    reader.execute("SELECT COUNT(*) FROM concepts").fetchall()
    held, after_reader = {}, {}

    def hold_then_watch():
        deadline = time.monotonic() + 3
        wal = f"{db_path}-wal"
        while time.monotonic() < deadline and os.path.getsize(wal) < WAL_KEPT_BYTES + 2 * WAL_CUT_STEP:
            time.sleep(0.01)
        held["bytes"] = os.path.getsize(wal)
        reader.execute("COMMIT")
        reader.close()
        ended = time.monotonic()
        while time.monotonic() < ended + 3 and os.path.getsize(wal) > WAL_KEPT_BYTES:
            time.sleep(0.01)
        after_reader["bytes"] = os.path.getsize(wal)

    watcher = threading.Thread(target=hold_then_watch)
    watcher.start()
    stopped = SPAWN.Barrier(2)
    found = run_processes([(one_row_writer, (db_path, i, 6, stopped)) for i in range(2)])
    watcher.join()
    assert sorted((i, f) for i, _, f in found) == [(0, []), (1, [])], found
    assert held["bytes"] > WAL_KEPT_BYTES + 2 * WAL_CUT_STEP, "the reader held too little back"
    assert after_reader["bytes"] <= WAL_KEPT_BYTES


def bulk_writer(db_path, index, seconds, stopped, report):
    """write_concepts of 200 rows a call for `seconds`, threshold 64 frames."""
    failures, rows = [], 0
    try:
        with korvane.Database.open(db_path, snapshot_every_entries=None,
                                   wal_autocheckpoint=64) as db:
            try:
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline:
                    db.write_concepts([concept(f"b{index}-{rows + k}", content="x" * 300)
                                       for k in range(200)])
                    rows += 200
            finally:
                stopped.wait(60)
    except korvane.KorvaneError as e:
        failures.append(repr(e))
    report.put((index, rows, failures))


def test_one_writer_outrunning_the_others_keeps_the_wal_under_its_hard_bound(db_path):
    # A bulk writer commits many frames a turn beside one-row writers: no checkpoint at a
    # commit then finds the lock free or the WAL short, and without a turn of its own for
    # the lock and writers held back past the bound, the WAL ran to hundreds of MiB.
    korvane.Database.open(db_path, snapshot_every_entries=None).close()
    stopped = SPAWN.Barrier(3)
    jobs = [(bulk_writer, (db_path, 0, 2.5, stopped)),
            (one_row_writer, (db_path, 1, 2.5, stopped)),
            (one_row_writer, (db_path, 2, 2.5, stopped))]
    result = {}

    def watch():
        deadline = time.monotonic() + 5
        while not os.path.exists(f"{db_path}-shm") and time.monotonic() < deadline:
            time.sleep(0.005)
        index = WalIndex(db_path)
        try:
            with Furthest(index.frames) as furthest:
                while not result.get("done"):
                    time.sleep(0.01)
        finally:
            index.close()
        result["furthest"] = furthest.value

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        found = run_processes(jobs)
    finally:
        result["done"] = True
        watcher.join()
    assert sorted((i, f) for i, _, f in found) == [(0, []), (1, []), (2, [])], found
    assert all(rows > 0 for _, rows, _ in found)
    assert result["furthest"] <= HARD_WAL_FRAMES + 2 * COMMIT_COPY_FRAMES


def test_writers_past_the_hard_bound_wait_for_the_copier_once_a_reader_lets_go(db_path):
    # A reader holds the WAL back until it ran past the hard bound, then ends; the copier
    # copies the backlog back while a bulk writer and a one-row writer go on. Their commits
    # past the bound wait for it: otherwise the bulk writer appends at its full speed for
    # as long as the copy takes, and the WAL grows by as much again.
    korvane.Database.open(db_path, snapshot_every_entries=None).close()
    reader = sqlite3.connect(db_path, isolation_level=None, check_same_thread=False)
    reader.execute("BEGIN")
    reader.execute("SELECT COUNT(*) FROM concepts").fetchall()
    result = {}

    def hold_then_watch():
        index = WalIndex(db_path)
        try:
            deadline = time.monotonic() + 5
            while index.frames() < HARD_WAL_FRAMES and time.monotonic() < deadline:
                time.sleep(0.005)
            result["held"] = index.frames()
            reader.execute("COMMIT")
            with Furthest(index.frames) as furthest:
                while not result.get("done"):
                    time.sleep(0.01)
            result["furthest"] = furthest.value
        finally:
            reader.close()
            index.close()

    watcher = threading.Thread(target=hold_then_watch)
    watcher.start()
    try:
        stopped = SPAWN.Barrier(2)
        found = run_processes([(bulk_writer, (db_path, 0, 4, stopped)),
                               (one_row_writer, (db_path, 1, 4, stopped))])
    finally:
        result["done"] = True
        watcher.join()
    assert sorted((i, f) for i, _, f in found) == [(0, []), (1, [])], found
    assert result["held"] >= HARD_WAL_FRAMES, "the reader held too little back"
    assert result["furthest"] <= result["held"] + 2 * COMMIT_COPY_FRAMES
