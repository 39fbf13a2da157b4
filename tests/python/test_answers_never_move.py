"""An answer about an instant never moves: a branch archive is an event at its stamp, so
the whole ledger holds the archived branch's rows before it and not from it on, whether
the snapshots, the hot log or the archive file answers, and whenever the question is asked
(answers_campaign.py makes the random histories; bench/python_answers.py runs them for as
many seeds as asked)."""

import datetime as dt
import os
import shutil
import sqlite3

import pytest

import answers_campaign
import korvane
from conftest import JAN, edge

H6 = "2024-01-01T06:00:00.000000Z"


def concept(cid, title=None, **overrides):
    return korvane.ConceptUpsert(cid, title or cid.upper(), **{"valid_from": JAN, **overrides})


def open_store(path, clock, cadence=None):
    return korvane.Database._open_with_clock(path, clock, snapshot_every_entries=cadence)


def tick(clock, seconds=60):
    clock.advance(seconds)
    return korvane._coerce_timestamp(clock.peek())


def write_x_on_a_fork(db, clock):
    """`a` on main, then branch `b` forked a minute later, then `x` on `b` a minute later."""
    db.upsert_concept(concept("a"))
    tick(clock)
    db.fork("b")
    tick(clock)
    db.upsert_concept(concept("x", branch="b"))


def between(clock):
    """An instant half a minute clear of the writes before and after it."""
    t = tick(clock, 30)
    clock.advance(30)
    return t


def state(s):
    return ({cid: (n.title, n.content, n.extra) for cid, n in s.concepts.items()}, s.edges,
            s.predates_recorded_history)


def before(ts):
    t = dt.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%S.%fZ") - dt.timedelta(microseconds=1)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def stamp_of(db, cid):
    return db.diagnostic_query("SELECT MAX(recorded_at) FROM transaction_log WHERE entity_id = ?",
                               [cid])[0][0]


def ids(s):
    return sorted(s.concepts)


def clean(check):
    return not check.diverged()


@pytest.mark.parametrize("seed", [11, 12])
def test_random_histories_answer_alike_whenever_and_however_asked(tmp_path, seed):
    compared, divergences = answers_campaign.run(korvane, str(tmp_path), seed, steps=(20, 30))
    assert compared > 0 and divergences == []


def test_a_snapshot_written_after_a_branch_archive_agrees_with_the_fold(tmp_path):
    # The close writes a snapshot whose anchor lies above the archived row's seq.
    path = str(tmp_path / "kb.db")
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    with open_store(path, clock) as db:
        write_x_on_a_fork(db, clock)
        with_x = between(clock)
        db.archive_branch("b")
        tick(clock)
        db.upsert_concept(concept("c"))
        tick(clock)
    with open_store(path, clock) as db:
        db.upsert_concept(concept("d"))
        t = before(stamp_of(db, "d"))
        asked = [(ids(db.reconstruct(u)), ids(db.reconstruct_on(u, "main"))) for u in (with_x, t)]
        assert clean(db.verify_snapshot_chain(t))
    shutil.rmtree(tmp_path / "kb_snapshots")
    with open_store(path, clock) as db:
        assert [(ids(db.reconstruct(u)), ids(db.reconstruct_on(u, "main")))
                for u in (with_x, t)] == asked
    # While b lived the ledger held x and main did not; from the archive on neither does.
    assert asked == [(["a", "x"], ["a"]), (["a", "c"], ["a", "c"])]


def test_a_reforked_name_answers_alike_with_and_without_snapshots(tmp_path):
    """b is forked, archived and forked again twice, each generation writing its own rows
    (one of them an edge), with a snapshot written while each one lived."""
    path = str(tmp_path / "kb.db")
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    instants = []
    with open_store(path, clock) as db:
        db.upsert_concept(concept("a"))
        instants.append(between(clock))
    for generation in ("x", "y", "z"):
        with open_store(path, clock) as db:
            db.fork("b")
            instants.append(between(clock))
            db.upsert_concept(concept(generation, branch="b"))
            db.assert_edge(edge(generation, "a", branch="b"))
            instants.append(between(clock))
        tick(clock)
        with open_store(path, clock) as db:  # the close above wrote a snapshot holding it
            if generation != "z":
                db.archive_branch("b")
                instants.append(between(clock))
            db.upsert_concept(concept(f"m{generation}"))
            instants.append(between(clock))

    def answers(db):
        out = {t: (ids(db.reconstruct(t)), [e[0] for e in db.reconstruct(t).edges])
               for t in instants}
        for t in instants:
            assert clean(db.verify_snapshot_chain(t)), t
        link = db.verify_last_link()
        assert link is None or clean(link)
        return out

    with open_store(path, clock) as db:
        with_snapshots = answers(db)
    shutil.rmtree(tmp_path / "kb_snapshots")
    with open_store(path, clock) as db:
        assert answers(db) == with_snapshots
    # Each generation's rows stand while it lives and are gone from its archive on.
    assert [with_snapshots[t] for t in instants] == [
        (["a"], []), (["a"], []), (["a", "x"], ["x"]), (["a"], []), (["a", "mx"], []),
        (["a", "mx"], []), (["a", "mx", "y"], ["y"]), (["a", "mx"], []),
        (["a", "mx", "my"], []), (["a", "mx", "my"], []), (["a", "mx", "my", "z"], ["z"]),
        (["a", "mx", "my", "mz", "z"], ["z"])]


def test_an_instant_before_a_branch_archive_answers_alike_before_and_after_later_writes(tmp_path):
    path = str(tmp_path / "kb.db")
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    with open_store(path, clock) as db:
        write_x_on_a_fork(db, clock)
        t = tick(clock, 30)  # after x, before the archive
        main_then = ids(db.reconstruct_on(t, "main"))
        tick(clock, 30)
        db.archive_branch("b")
        tick(clock)
        right_after = (ids(db.reconstruct(t)), ids(db.reconstruct_on(t, "main")))
        db.upsert_concept(concept("c"))
        tick(clock)
        later = (ids(db.reconstruct(t)), ids(db.reconstruct_on(t, "main")))
    assert right_after == later == (["a", "x"], main_then) == (["a", "x"], ["a"])


def lineage_reads(db, instants, branches):
    """Every read of one lineage at each instant: edges of a ReadPlan, a walk, a load and
    reconstruct_on, each answer or the class of its error."""
    out = {}
    for t in instants:
        for branch in branches:
            name = branch or "main"
            for kind, read in (
                    ("edges", lambda: sorted(tuple(e) for e in db.edges(
                        korvane.ReadPlan(branch=branch, valid=JAN, recorded=t)))),
                    ("walk", lambda: db.traverse_ids("a", max_depth=3, as_of_valid=JAN,
                                                     as_of_recorded=t, branch=branch, now=JAN)),
                    ("load", lambda: sorted(db.load_subgraph(
                        "a", 3, 1 << 30, as_of_valid=JAN, as_of_recorded=t, branch=branch,
                        now=JAN, attribute_mode=korvane.AttributeMode.AT_TIME))),
                    ("reconstruct_on", lambda: state(db.reconstruct_on(t, name)))):
                try:
                    out[(kind, name, t)] = read()
                except korvane.KorvaneError as error:
                    out[(kind, name, t)] = type(error).__name__
    return out


def test_other_lineages_read_an_instant_before_a_branch_archive_without_the_archive_file(
        tmp_path):
    """A branch archive moves no row main or another branch reads: their reads at an
    instant before it answer as they did before it, from the hot log alone, at an instant
    where the archived branch had recorded the only row too; the whole ledger, which held
    that branch's rows then, needs the archive file. A snapshot that holds them anchors
    no fold past the archive, with or without the file."""
    path = str(tmp_path / "kb.db")
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    with open_store(path, clock) as db:
        db.fork("b")
        tick(clock)
        db.upsert_concept(concept("x", branch="b"))
        only_b = between(clock)  # nothing but b's row recorded yet
        for cid in ("a", "c"):
            db.upsert_concept(concept(cid))
        db.assert_edge(edge("a", "c"))
        db.assert_edge(edge("x", "a", branch="b"))
        tick(clock)
        db.fork("o")
        tick(clock)
        db.upsert_concept(concept("y", branch="o"))
        db.assert_edge(edge("c", "y", branch="o"))
        t = between(clock)
        instants = (only_b, t)
        asked = lineage_reads(db, instants, (None, "o"))
    with open_store(path, clock) as db:  # the close above wrote a snapshot holding x
        db.archive_branch("b")
        archived = between(clock)
        db.upsert_concept(concept("d"))  # every instant asked lies below the newest row
        tick(clock)
        ledger = [ids(db.reconstruct(u)) for u in (t, archived)]
        archive = str(db.archive_path)
    assert ledger == [["a", "c", "x", "y"], ["a", "c", "y"]]
    os.rename(archive, archive + ".away")
    with open_store(path, clock) as db:
        assert lineage_reads(db, instants, (None, "o")) == asked
        assert ids(db.reconstruct(archived)) == ledger[1]
        assert clean(db.verify_snapshot_chain(archived))
        with pytest.raises(korvane.ReplayCorruptError):
            db.reconstruct(t)
    os.rename(archive + ".away", archive)
    with open_store(path, clock) as db:
        assert lineage_reads(db, instants, (None, "o")) == asked
    assert asked[("reconstruct_on", "main", only_b)] == ({}, [], False)
    assert asked[("walk", "o", t)] == ["a", "c", "y"]


def test_main_reads_before_a_branch_archive_once_a_cutoff_archive_moved_a_row(tmp_path):
    """Once an archive at a cutoff moved a log row, the hot log's oldest row no longer
    bounds what it can answer; a branch archive's event is still no write of main, so
    main's reads at an instant after its writes and before the event answer as before it,
    from the hot log."""
    path = str(tmp_path / "kb.db")
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    with open_store(path, clock) as db:
        db.upsert_concept(concept("a"))
        tick(clock)
        db.upsert_concept(concept("a", "A2"))
        tick(clock)
        assert db.archive(None).log_entries_archived == 1
        tick(clock)
        db.fork("b")
        tick(clock)
        db.upsert_concept(concept("x", branch="b"))
        db.upsert_concept(concept("c"))
        db.assert_edge(edge("a", "c"))
        t = between(clock)
        asked = lineage_reads(db, [t], (None,))
        db.archive_branch("b")
        assert lineage_reads(db, [t], (None,)) == asked
    with open_store(path, clock) as db:
        assert lineage_reads(db, [t], (None,)) == asked
    assert asked[("walk", "main", t)] == ["a", "c"]
    assert not [answer for answer in asked.values() if isinstance(answer, str)], asked


KINDS = ("archive", "windowed", "branch", "rehydrate")
# Every ordered pair of kinds, a kind after itself included, once in a row (a de Bruijn
# sequence of order 2 over the four).
IN_TURN = [KINDS[i] for i in (0, 0, 1, 0, 2, 0, 3, 1, 1, 2, 1, 3, 2, 2, 3, 3, 0)]


def test_the_chain_checks_find_nothing_after_any_sequence_of_archive_kinds(tmp_path):
    kinds = IN_TURN
    assert {(a, b) for a, b in zip(kinds, kinds[1:])} == {(a, b) for a in KINDS for b in KINDS}
    path = str(tmp_path / "kb.db")
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    instants = []
    with open_store(path, clock, cadence=3) as db:
        for i, kind in enumerate(kinds):
            name = f"b{i}"
            db.fork(name)
            db.upsert_concept(concept(f"x{i}", branch=name))
            db.upsert_concept(concept(f"r{i}"))
            db.upsert_concept(concept(f"r{i}", retired=True, valid_to=H6))
            db.upsert_concept(concept(f"m{i}"))
            instants.append(between(clock))
            if kind == "archive":
                db.archive(korvane._coerce_timestamp(clock.peek()))
            elif kind == "windowed":
                db.archive_windowed(korvane._coerce_timestamp(clock.peek()), 300)
            elif kind == "branch":
                db.archive_branch(name)
            else:
                db.rehydrate([f"r{j}" for j in range(i + 1)])
            instants.append(between(clock))
            for t in instants[-4:]:
                assert clean(db.verify_snapshot_chain(t)), (kind, t)
            link = db.verify_last_link()
            assert link is None or clean(link), kind
        for t in instants:
            assert clean(db.verify_snapshot_chain(t)), t
        answers = [state(db.reconstruct(t)) for t in instants]
    with open_store(path, clock) as db:  # the close wrote one more snapshot
        assert [state(db.reconstruct(t)) for t in instants] == answers
        for t in instants:
            assert clean(db.verify_snapshot_chain(t))


def test_a_branch_archive_that_died_between_its_commits_changes_no_answer(tmp_path):
    """A session that committed its copy and died before its delete leaves the branch
    registered, its rows in both files and an archive row for it: every answer stays, and
    the archive run again happens at its own stamp."""
    path = str(tmp_path / "kb.db")
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    with open_store(path, clock) as db:
        db.upsert_concept(concept("a"))
        db.fork("o")  # archived below, so that folds pass over archived branches' rows
        tick(clock)
        db.fork("b")
        tick(clock)
        db.upsert_concept(concept("x", branch="b"))
        lived = between(clock)
        db.archive_branch("o")  # lays the archive file's tables too
        dead_stamp = tick(clock)
        archive_file = str(db.archive_path)
    cold = sqlite3.connect(archive_file)
    cold.execute(f"ATTACH DATABASE '{path}' AS hot")
    cold.execute("INSERT INTO transaction_log SELECT seq_id, table_name, entity_id, operation, "
                 "payload, recorded_at, branch_id FROM hot.transaction_log WHERE branch_id = 'b'")
    cold.execute("INSERT INTO branches SELECT branch_id, parent_id, forked_at, created_at, ? FROM "
                 "hot.branches WHERE branch_id = 'b'", (dead_stamp,))
    cold.commit()
    cold.close()
    with open_store(path, clock) as db:
        mid = between(clock)
        db.upsert_concept(concept("x", title="X2", branch="b"))
        after_death = between(clock)
        db.archive(korvane._coerce_timestamp(clock.peek()))
        assert db.diagnostic_query(  # X's row has left the hot log
            "SELECT COUNT(*) FROM transaction_log WHERE entity_id = 'x'", []) == [(1,)]
        db.upsert_concept(concept("c"))
        tick(clock)
        asked = {t: db.reconstruct(t).concepts["x"].title for t in (lived, mid, after_death)}
        assert asked == {lived: "X", mid: "X", after_death: "X2"}
        for t in asked:
            assert clean(db.verify_snapshot_chain(t)), t  # the fold from the start agrees
        db.archive_branch("b")
        gone = between(clock)
        db.upsert_concept(concept("d"))
        tick(clock)
        assert {t: db.reconstruct(t).concepts["x"].title for t in asked} == asked
        assert "x" not in db.reconstruct(gone).concepts
        for t in (lived, mid, after_death, gone):
            assert clean(db.verify_snapshot_chain(t)), t
