"""Reconstruction after every archive kind: snapshots change how far a fold reaches back,
never what it answers; and a lineage read asks the archive file only when it could hold a
row the lineage reads."""

import logging
import os
import shutil

import pytest

import korvane
from conftest import JAN, edge

H6 = "2024-01-01T06:00:00.000000Z"
H12 = "2024-01-01T12:00:00.000000Z"
LATER = "2031-01-01T00:00:00.000000Z"


def concept(cid, title=None, **overrides):
    return korvane.ConceptUpsert(cid, title or cid.upper(), **{"valid_from": JAN, **overrides})


def open_store(path, clock):
    return korvane.Database._open_with_clock(path, clock, snapshot_every_entries=None)


def stamp(clock):
    return korvane._coerce_timestamp(clock.peek())


def state(s):
    return ({cid: (n.title, n.content, n.extra) for cid, n in s.concepts.items()}, s.edges,
            s.predates_recorded_history)


def history(db, clock):
    """Main and a branch `b`, each with rows an archive at a cutoff moves (superseded)
    and rows it keeps; a retired concept `z` no link names. Returns an instant after each
    write."""
    instants = []

    def step(write):
        write()
        clock.advance(60)
        instants.append(stamp(clock))

    step(lambda: db.upsert_concept(concept("a")))
    step(lambda: db.upsert_concept(concept("r")))
    step(lambda: db.assert_edge(edge("a", "r")))
    step(lambda: db.retire_edge("a", "r", "rel", JAN, H12))
    step(lambda: db.upsert_concept(concept("a", title="A2")))
    step(lambda: db.upsert_concept(concept("z")))
    step(lambda: db.upsert_concept(concept("z", retired=True, valid_to=H6)))
    step(lambda: db.fork("b"))
    step(lambda: db.upsert_concept(concept("x", branch="b")))
    step(lambda: db.upsert_concept(concept("x", title="X2", branch="b")))
    step(lambda: db.assert_edge(edge("x", "r", branch="b")))
    step(lambda: db.upsert_concept(concept("m")))
    return instants


def archive_kinds():
    def cutoff(db, clock):
        db.archive(stamp(clock))

    def windowed(db, clock):
        assert len(db.archive_windowed(stamp(clock), 300)) > 1

    def branch(db, clock):
        db.archive_branch("b")

    def branch_then_cutoff(db, clock):
        db.archive_branch("b")
        clock.advance(60)
        db.archive(stamp(clock))

    def rehydrate(db, clock):
        db.archive(stamp(clock))
        assert db.rehydrate(["z"]).concepts_rehydrated == 1

    return {"archive": cutoff, "archive_windowed": windowed, "archive_branch": branch,
            "archive_branch_then_archive": branch_then_cutoff, "rehydrate": rehydrate}


def answers(db, instants):
    """reconstruct at every instant, reconstruct_on for every registered branch, and the
    chain checks, which must find nothing."""
    out = {}
    branches = [b.id for b in db.branches()]
    for t in instants:
        out[("reconstruct", t)] = state(db.reconstruct(t))
        for name in branches:
            out[(name, t)] = state(db.reconstruct_on(t, name))
        check = db.verify_snapshot_chain(t)
        assert not check.diverged(), (t, check.concept_disagreements, check.edge_disagreements)
    link = db.verify_last_link()
    assert link is None or not link.diverged(), (link.concept_disagreements,
                                                 link.edge_disagreements)
    return out


@pytest.mark.parametrize("kind", sorted(archive_kinds()))
@pytest.mark.parametrize("write_after", [False, True], ids=["archive_last", "write_after"])
def test_snapshots_never_change_an_answer_after_an_archive(tmp_path, caplog, kind, write_after):
    caplog.set_level(logging.WARNING, logger="korvane")
    path = str(tmp_path / "kb.db")
    snapshots = tmp_path / "kb_snapshots"
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    with open_store(path, clock) as db:
        instants = history(db, clock)
    assert snapshots.is_dir()  # close wrote an anchor that holds the branch
    clock.advance(60)
    with open_store(path, clock) as db:
        archive_kinds()[kind](db, clock)
        clock.advance(60)
        if write_after:
            db.upsert_concept(concept("late"))
            clock.advance(60)
        instants += [stamp(clock), None]
    clock.advance(60)
    # Reopened, so the close after the archive has written one more anchor.
    with open_store(path, clock) as db:
        with_snapshots = answers(db, instants + [LATER])
    shutil.rmtree(snapshots)
    with open_store(path, clock) as db:
        without = answers(db, instants + [LATER])
    assert with_snapshots == without
    # Every snapshot is of this store's history, its anchor row hot or archived.
    assert not [r for r in caplog.records if "another history" in r.getMessage()]
    if kind.startswith("archive_branch"):
        # At and after the hot log's head the hot log answers, and the branch has left it.
        assert "x" not in without[("reconstruct", LATER)][0]


def lineage_store(path, clock, archive):
    """main: a then a2 (b forks between them), c forks later and writes y; b writes x.
    `archive` moves something none of b's lineage reads, after which main writes once more."""
    with open_store(path, clock) as db:
        db.upsert_concept(concept("a"))
        clock.advance(60)
        db.fork("b")
        clock.advance(60)
        db.upsert_concept(concept("a", title="A2"))
        clock.advance(60)
        db.upsert_concept(concept("a", title="A3"))
        clock.advance(60)
        db.upsert_concept(concept("x", branch="b"))
        clock.advance(60)
        db.fork("c")
        clock.advance(60)
        db.upsert_concept(concept("y", branch="c"))
        clock.advance(60)
        instants = [stamp(clock)]
        expected = [state(db.reconstruct_on(t, "b")) for t in instants + [None]]
        archive(db, clock)
        clock.advance(60)
        db.upsert_concept(concept("m"))
        clock.advance(60)
        return instants + [None], expected


@pytest.mark.parametrize("archive", [
    pytest.param(lambda db, clock: db.archive_branch("c"), id="sibling_archived_whole"),
    pytest.param(lambda db, clock: db.archive(stamp(clock)), id="main_rows_after_the_fork"),
])
def test_a_lineage_read_needs_no_archive_holding_none_of_its_rows(tmp_path, archive):
    path = str(tmp_path / "kb.db")
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    instants, expected = lineage_store(path, clock, archive)
    with open_store(path, clock) as db:
        archive_file = str(db.archive_path)
        assert [state(db.reconstruct_on(t, "b")) for t in instants] == expected
        os.rename(archive_file, archive_file + ".away")
        try:
            # At the head the hot log answers without the file: the archive holds nothing
            # b reads (below the head nothing but the file can say so).
            assert state(db.reconstruct_on(None, "b")) == expected[-1]
        finally:
            os.rename(archive_file + ".away", archive_file)
        assert expected[0][0]["a"][0] == "A"  # main as it stood at b's fork


def test_a_lineage_read_still_folds_the_archive_holding_its_rows(tmp_path):
    path = str(tmp_path / "kb.db")
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    with open_store(path, clock) as db:
        db.upsert_concept(concept("a"))
        clock.advance(30)
        between = stamp(clock)
        clock.advance(30)
        db.upsert_concept(concept("a", title="A2"))  # supersedes a with no fork between
        clock.advance(60)
        db.fork("b")
        clock.advance(60)
        db.upsert_concept(concept("x", branch="b"))
        clock.advance(60)
        report = db.archive(stamp(clock))
        assert report.log_entries_archived == 1
        archive_file = str(db.archive_path)
        assert state(db.reconstruct_on(between, "b"))[0] == {"a": ("A", "", "{}")}
        os.rename(archive_file, archive_file + ".away")
        with pytest.raises(korvane.ReplayCorruptError, match="archive database file"):
            db.reconstruct_on(between, "b")
        # The head needs none of it.
        assert set(state(db.reconstruct_on(None, "b"))[0]) == {"a", "x"}


def reforked_store(path, clock):
    """b forks, writes x and an edge x -> a, and is archived; b is forked again, writes y
    and an edge y -> a, c forks from the new b; main writes once more, so every instant
    but the last lies below the hot log's head. Returns the instants: while the first b
    lived, between its archive and the second fork, after the second fork, and None."""
    instants = []

    def tick():
        clock.advance(60)
        return stamp(clock)

    with open_store(path, clock) as db:
        db.upsert_concept(concept("a"))
        tick()
        db.fork("b")
        tick()
        db.upsert_concept(concept("x", branch="b"))
        db.assert_edge(edge("x", "a", branch="b"))
        instants.append(tick())  # each instant a minute clear of every write
        tick()
        db.archive_branch("b")
        instants.append(tick())
        tick()
        db.fork("b")
        tick()
        db.upsert_concept(concept("y", branch="b"))
        db.assert_edge(edge("y", "a", branch="b"))
        tick()
        db.fork("c", "b")
        instants.append(tick())
        tick()
        db.upsert_concept(concept("m"))
        tick()
    return instants + [None]


def lineage_answers(db, instants):
    """reconstruct_on of b and c, and reconstruct, at every instant: the state, or the
    error's class."""
    out = {}
    for t in instants:
        try:
            out[("ledger", t)] = state(db.reconstruct(t))
        except korvane.ReplayCorruptError:
            out[("ledger", t)] = "ReplayCorrupt"
    for reader in ("b", "c"):
        for t in instants:
            try:
                out[(reader, t)] = state(db.reconstruct_on(t, reader))
            except korvane.ReplayCorruptError:
                out[(reader, t)] = "ReplayCorrupt"
    return out


def test_a_reforked_name_never_reads_the_earlier_branchs_rows(tmp_path):
    path = str(tmp_path / "kb.db")
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    lived, gap, after, head = reforked_store(path, clock)
    instants = [lived, gap, after, head]
    with open_store(path, clock) as db:
        archive_file = str(db.archive_path)
        with_snapshots = lineage_answers(db, instants)
        # The first b's history stays where the whole ledger's reconstruction keeps it.
        assert "x" in state(db.reconstruct(lived))[0]
    shutil.rmtree(tmp_path / "kb_snapshots")
    with open_store(path, clock) as db:
        without_snapshots = lineage_answers(db, instants)
        os.rename(archive_file, archive_file + ".away")
        try:
            without_archive = lineage_answers(db, instants)
        finally:
            os.rename(archive_file + ".away", archive_file)
    assert with_snapshots == without_snapshots

    a_only = ({"a": ("A", "", "{}")}, [], False)
    for reader in ("b", "c"):
        # Before the second fork the new b's lineage is main's at that instant; after it,
        # its own rows and main's up to the fork, never the first b's x or its edge.
        assert with_snapshots[(reader, lived)] == a_only
        assert with_snapshots[(reader, gap)] == a_only
        for t in (after, head):
            concepts, edges, _ = with_snapshots[(reader, t)]
            assert set(concepts) == {"a", "y"}, (reader, t)
            assert [(e[0], e[5]) for e in edges] == [("y", "b")], (reader, t)
        # Without the file a lineage answers the same at every instant: none of its rows
        # left the hot log. The whole ledger needs the file only while the first b lived.
        for t in instants:
            assert without_archive[(reader, t)] == with_snapshots[(reader, t)]
    assert without_archive[("ledger", lived)] == "ReplayCorrupt"
    for t in (gap, after, head):
        assert without_archive[("ledger", t)] == with_snapshots[("ledger", t)]


def test_a_file_begun_after_a_branch_archive_was_lost_refuses_what_it_lacks(tmp_path):
    # A branch archive sets no gap mark: its event alone tells a new file what it lacks.
    path = str(tmp_path / "kb.db")
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    lived, gap, after, head = reforked_store(path, clock)
    with open_store(path, clock) as db:
        before = lineage_answers(db, [gap, after, head])
        os.remove(db.archive_path)
        db.archive(None)  # begins another file
        assert db.diagnostic_query("SELECT rows_removed FROM log_integrity") == [(0,)]
        with pytest.raises(korvane.ReplayCorruptError, match="was begun at"):
            db.reconstruct(lived)
        assert lineage_answers(db, [gap, after, head]) == before


def test_an_older_copy_of_the_archive_file_anchors_no_fold_past_a_branch_archive_it_lacks(
        tmp_path):
    # The close's snapshot holds side's concept; the copy put back predates side's archive,
    # so it cannot say that snapshot stands only for instants before that archive.
    path, clock = str(tmp_path / "kb.db"), korvane._FakeClock("2024-01-02T00:00:00Z")
    db = open_store(path, clock)
    db.upsert_concept(concept("a"))
    db.upsert_concept(concept("a", title="A2"))
    db.archive(None)  # the gap mark is set: branch archives are read from the file
    backup = str(db.archive_path) + ".bak"
    shutil.copyfile(db.archive_path, backup)
    db.fork("side")
    db.upsert_concept(concept("s", branch="side"))
    db.upsert_concept(concept("n"))  # the snapshot's anchor row stays hot
    db.close()
    db = open_store(path, clock)
    try:
        db.archive_branch("side")
        db.upsert_concept(concept("m"))
        after = stamp(clock)
        want = state(db.reconstruct(after))
        assert sorted(want[0]) == ["a", "m", "n"]
        os.replace(backup, db.archive_path)
        assert state(db.reconstruct(after)) == want
    finally:
        db.close()
