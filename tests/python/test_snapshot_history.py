"""Snapshots of another history: a copy made by the guide's recipe that goes on writing, a
main file restored beside a newer snapshot directory, and another store's snapshots placed
in the directory. A snapshot serves answers and the clock only when it is a cut of this
file's log; any other is skipped with one warning per file, however often it is met."""

import datetime as dt
import logging
import shutil
import sqlite3
import time
import zlib

import pytest

import korvane
from conftest import JAN, concept, flush_log

UTC = dt.timezone.utc
OTHER_HISTORY = "it describes another history than this store's log"


def backup(source, target):
    """SQLite's online backup, as the guide's "Copying a live store" takes it."""
    src = sqlite3.connect(f"file:{source}?mode=ro", uri=True)
    dst = sqlite3.connect(target)
    try:
        src.backup(dst)
    finally:
        src.close()
        dst.close()


def copy_if_present(source, target):
    """The guide's copy of one file of a live snapshot directory."""
    try:
        shutil.copy2(source, target)
    except FileNotFoundError:
        pass


def write(db, prefix, count):
    for n in range(count):
        db.upsert_concept(concept(f"{prefix}{n:03}"))


def named(prefix, count):
    return {f"{prefix}{n:03}" for n in range(count)}


def seqs(snapshots):
    return sorted(int(p.name.split(".")[0]) for p in snapshots.glob("*.snap.zst"))


def skipped(caplog):
    """The other-history warnings logged so far, once the store's log drained."""
    flush_log()
    return [r.getMessage() for r in caplog.records if OTHER_HISTORY in r.getMessage()]


def move_header_instant(path, micros):
    """Moves a snapshot's header instant by `micros` and seals the header's checksum again,
    so that the claim alone is wrong."""
    data = bytearray(path.read_bytes())
    instant = int.from_bytes(data[10:18], "little") + micros
    data[10:18] = instant.to_bytes(8, "little")
    data[34:38] = zlib.crc32(bytes(data[:34] + data[38:])).to_bytes(4, "little")
    path.write_bytes(bytes(data))


def assert_answers(db, expected):
    assert set(db.reconstruct(None).concepts) == expected
    check = db.verify_snapshot_chain(None)
    assert not check.diverged(), (check.concept_disagreements, check.edge_disagreements)
    assert check.composed_concepts == len(expected)
    link = db.verify_last_link()
    assert link is None or not link.diverged()


# The recipe backs the main file up and then copies the snapshot directory, which by then
# holds the original's later snapshots. The copy then writes rows of its own at the same
# sequence numbers: anchored on the original's snapshots it answered with rows it never
# held and without some of its own.
def test_a_copy_made_by_the_guide_answers_only_its_own_history(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="korvane")
    original, copy = tmp_path / "kb.db", tmp_path / "copy.db"
    with korvane.Database.open(str(original), snapshot_every_entries=None) as db:
        write(db, "base", 100)
    with korvane.Database.open(str(original), snapshot_every_entries=40,
                               snapshot_poll_seconds=0.01) as db:
        backup(db.path, copy)
        write(db, "later", 100)
        deadline = time.monotonic() + 10
        while max(seqs(db.snapshots_dir)) <= 100 and time.monotonic() < deadline:
            time.sleep(0.01)
        shutil.copytree(db.snapshots_dir, tmp_path / "copy_snapshots",
                        copy_function=copy_if_present, ignore=shutil.ignore_patterns("*.tmp"))
    theirs = [s for s in seqs(tmp_path / "copy_snapshots") if s > 100]
    assert theirs  # the original's snapshots past the backup came along

    with korvane.Database.open(str(copy)) as db:
        assert set(db.reconstruct(None).concepts) == named("base", 100)
        write(db, "own", 150)
        assert_answers(db, named("base", 100) | named("own", 150))
    with korvane.Database.open(str(copy)) as db:  # beside its own final snapshot now
        assert_answers(db, named("base", 100) | named("own", 150))
    warned = skipped(caplog)
    assert sorted(warned) == sorted(set(warned))
    assert sorted(int(m.split('snap.zst"')[0].split("/")[-1].split(".")[0]) for m in warned) == \
        theirs


# A main file saved at its 100th entry and restored after the store went on to its 200th:
# the snapshot of the lost entries lies past everything the restored file holds, so it is
# passed over in silence, until the restored file writes its own 101st entry and on.
def test_an_older_main_file_restored_beside_newer_snapshots(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="korvane")
    path, saved = tmp_path / "kb.db", tmp_path / "saved.db"
    with korvane.Database.open(str(path), snapshot_every_entries=None) as db:
        write(db, "base", 100)
        snapshots = db.snapshots_dir
    backup(path, saved)
    with korvane.Database.open(str(path), snapshot_every_entries=None) as db:
        write(db, "lost", 100)
    assert seqs(snapshots) == [100, 200]
    shutil.copyfile(saved, path)

    with korvane.Database.open(str(path), snapshot_every_entries=None) as db:
        assert_answers(db, named("base", 100))
        assert skipped(caplog) == []
        write(db, "own", 150)
        assert_answers(db, named("base", 100) | named("own", 150))
    with korvane.Database.open(str(path), snapshot_every_entries=None) as db:
        assert_answers(db, named("base", 100) | named("own", 150))
    [warned] = skipped(caplog)
    assert "0000000000000000200.snap.zst" in warned


# Another store's snapshots placed in the directory: one from a store whose clock ran two
# hours ahead, one from a store of the past. Neither moves the clock or anchors a fold,
# and each is warned about once while opens, reconstructions, the cadence's anchors and
# the link checks meet it again and again.
def test_another_stores_snapshots_neither_anchor_nor_move_the_clock(tmp_path, caplog):
    caplog.set_level(logging.WARNING, logger="korvane")
    ahead = dt.datetime.now(UTC) + dt.timedelta(hours=2)
    planted = []
    for name, clock, rows in [("ahead", ahead, 6), ("past", JAN, 3)]:
        with korvane.Database._open_with_clock(str(tmp_path / f"{name}.db"),
                                               korvane._FakeClock(clock),
                                               snapshot_every_entries=None) as other:
            write(other, name, rows)
        [file] = list((tmp_path / f"{name}_snapshots").iterdir())
        planted.append(file.name)
    path = tmp_path / "kb.db"
    with korvane.Database.open(str(path), snapshot_every_entries=None) as db:
        write(db, "ours", 10)
        snapshots = db.snapshots_dir
    for name, file in zip(["ahead", "past"], planted):
        shutil.copyfile(tmp_path / f"{name}_snapshots" / file, snapshots / file)

    started = dt.datetime.now(UTC)
    for session in range(2):
        with korvane.Database.open(str(path), snapshot_every_entries=2,
                                   snapshot_poll_seconds=0.01) as db:
            newest = max(seqs(snapshots))
            write(db, f"more{session}-", 5)
            deadline = time.monotonic() + 10
            while max(seqs(snapshots)) <= newest and time.monotonic() < deadline:
                time.sleep(0.01)  # the cadence anchored, and checked its link
            [(stamp,)] = db.diagnostic_query(
                f"SELECT MAX(recorded_at) FROM concepts WHERE id LIKE 'more{session}-%'")
            assert stamp < (started + dt.timedelta(minutes=5)).strftime("%Y-%m-%dT%H:%M:%S")
            expected = named("ours", 10) | named("more0-", 5)
            if session:
                expected |= named("more1-", 5)
            assert_answers(db, expected)
            [(fifth,)] = db.diagnostic_query(
                "SELECT recorded_at FROM concepts WHERE id = 'ours004'")
            assert set(db.reconstruct(fifth).concepts) == named("ours", 5)
            assert not db.verify_snapshot_chain(fifth).diverged()
    warned = skipped(caplog)
    assert len(warned) == 2, warned
    assert {file for file in planted for m in warned if file in m} == set(planted)


def test_a_snapshot_anchored_on_a_row_of_an_archived_branch_stays_this_storys(tmp_path, caplog):
    """A branch archive moves its branch's log rows, the anchor row of a snapshot among
    them, to the archive file: the snapshot is still a cut of this file's log, sought
    there, and anchors folds without a warning."""
    caplog.set_level(logging.WARNING, logger="korvane")
    path = str(tmp_path / "kb.db")
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        write(db, "base", 3)
        db.fork("b")
        db.upsert_concept(concept("x", branch="b"))
    # close anchored the final snapshot on x's row, the log's newest
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        db.archive_branch("b")
        assert set(db.reconstruct(None).concepts) == named("base", 3)
        assert not db.verify_snapshot_chain(None).diverged()
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        assert set(db.reconstruct(None).concepts) == named("base", 3)
    assert skipped(caplog) == []


# The newest snapshot's header moved a microsecond either way while a handle is open: the
# log's row at its anchor refutes the claim on either side of the log's newest stamp, so
# each check that meets the file skips it, and says so.
@pytest.mark.parametrize("micros", [-1, 1], ids=["earlier", "later"])
@pytest.mark.parametrize("check", ["reconstruct", "verify_snapshot_chain", "verify_last_link"])
def test_a_newest_snapshot_whose_header_moved_is_skipped_with_a_warning(tmp_path, caplog,
                                                                        micros, check):
    caplog.set_level(logging.WARNING, logger="korvane")
    path = str(tmp_path / "kb.db")
    for prefix in ("a", "b"):
        with korvane.Database.open(path, snapshot_every_entries=None) as db:
            write(db, prefix, 3)  # close anchors the final snapshot at the log's newest row
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        assert seqs(db.snapshots_dir) == [3, 6]
        [newest] = db.snapshots_dir.glob("0000000000000000006.snap.zst")
        move_header_instant(newest, micros)
        if check == "reconstruct":
            assert set(db.reconstruct(None).concepts) == named("a", 3) | named("b", 3)
        elif check == "verify_snapshot_chain":
            assert not db.verify_snapshot_chain(None).diverged()
        else:
            assert db.verify_last_link() is None  # one snapshot of this history is left
        [warned] = skipped(caplog)
    assert newest.name in warned
