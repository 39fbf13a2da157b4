"""Whole edge reads and walks at recorded instants on a store that archived, against the
fold. A whole read takes the links unchanged since its instant from their current rows;
an archive at a cutoff moves a closed link whole, current row included, while the hot log
keeps the link's newest row, so the read must notice when such a link could show. Each
kind of archive runs on one fork tree (main, and branches one to three forks deep), and
the reads are asked at instants on both sides of it, at valid instants inside and past the
closed intervals, without planner statistics, after analyze() and after a reopen: each
must equal the same read under a ceiling (which reads every link from the log),
reconstruct_on, and what it answered before the archive; a walk must reach what the
read's edges reach."""

import datetime

import pytest

import korvane
from conftest import concept, edge

SECOND = datetime.timedelta(seconds=1)
FUTURE_END = "2040-01-01T00:00:00.000000Z"  # after the fake clock's now
VALIDS = ("2020-02-15T00:00:00.000000Z", "2020-08-01T00:00:00.000000Z",
          "2035-01-01T00:00:00.000000Z")


def month(m):
    return "2020-%02d-01T00:00:00.000000Z" % m


def at(text):
    return korvane._render_timestamp(text)


class Tree:
    """The store on a fake clock, with the instant after each write (`marks`) and the
    names each branch was written under."""

    def __init__(self, path):
        self.path = path
        self.clock = korvane._FakeClock("2024-01-02T00:00:00Z")
        self.db = None
        self.marks = []
        self.reopen()
        for cid in "abcdefgh":
            self.db.upsert_concept(concept(cid, valid_from=month(1)))

    def reopen(self):
        if self.db is not None:
            self.db.close()
        self.db = korvane.Database._open_with_clock(self.path, self.clock,
                                                    snapshot_every_entries=None)

    def step(self, write):
        self.clock.advance(SECOND)
        write(self.db)
        self.marks.append(self.clock.peek())
        self.clock.advance(SECOND)

    def link(self, s, t, start=1, end=None, branch=None, weight=1.0):
        valid_to = None if end is None else end if isinstance(end, str) else month(end)
        self.step(lambda db: db.assert_edge(edge(s, t, valid_from=month(start), valid_to=valid_to,
                                                 branch=branch, weight=weight)))

    def retire(self, s, t, end, start=1, branch=None):
        self.step(lambda db: db.retire_edge(s, t, "rel", month(start), month(end), branch=branch))

    def fork(self, name, parent="main"):
        self.step(lambda db: db.fork(name, parent))


def grow(tree):
    """Returns the instant after the first two writes (keys nothing restates later: an
    archive there moves a closed link alone) and the instant in the middle of the
    history."""
    tree.link("a", "c", end=3)  # closed when asserted, never touched again
    tree.link("h", "a")
    first = tree.clock.peek()
    tree.link("a", "b")
    tree.link("a", "b", weight=2.0)  # restated: the first row is superseded
    tree.link("b", "c")
    tree.retire("b", "c", 4)  # the open row superseded, the closed one current
    tree.link("g", "b", end=FUTURE_END)  # closed after the clock's now
    tree.step(lambda db: db.upsert_concept(concept("r", valid_from=month(1), valid_to=month(2),
                                                   retired=True)))
    tree.fork("A")
    tree.link("c", "d", end=5, branch="A")
    tree.link("a", "e", start=2, branch="A")
    tree.link("d", "e", end=2)  # main, after A's fork
    tree.fork("S", "A")  # a scratch leaf, archived whole by one of the cases
    tree.link("b", "e", branch="S")
    tree.link("c", "e", end=4, branch="S")
    tree.fork("B", "A")
    tree.retire("a", "e", 6, start=2, branch="A")  # after B's fork
    tree.link("e", "f", end=4, branch="B")
    tree.link("c", "d", start=1, end=7, branch="B")  # B restates A's closed interval
    middle = tree.clock.peek()
    tree.fork("C", "B")
    tree.link("f", "g", branch="C")
    tree.retire("f", "g", 3, branch="C")
    tree.link("a", "b", weight=3.0)
    tree.link("a", "h", end=7, branch="A")
    tree.link("b", "d", branch="B")
    return first, middle


def archive_at(instant):
    return lambda tree: tree.db.archive(instant)


def archive_windowed(instant):
    return lambda tree: tree.db.archive_windowed(instant, 30)


def archive_and_rehydrate(instant):
    def run(tree):
        assert tree.db.archive(instant).concepts_archived == 1
        assert tree.db.rehydrate(["r"]).concepts_rehydrated == 1
    return run


def archive_branch_and_fork_again(tree):
    tree.db.archive_branch("S")
    tree.fork("S", "B")
    tree.link("a", "d", branch="S")


CASES = {
    "closed links alone": lambda first, middle: archive_at(first),
    "at a cutoff": lambda first, middle: archive_at(middle),
    "windowed": lambda first, middle: archive_windowed(middle),
    "past every end": lambda first, middle: archive_at("2999-01-01T00:00:00Z"),
    "rehydrated": lambda first, middle: archive_and_rehydrate(middle),
    "of a branch": lambda first, middle: archive_branch_and_fork_again,
}


def generations(db):
    return {b.id: b.created_at if b.id != "main" else None for b in db.branches()}


def whole_read(db, branch, recorded, valid, limit=None):
    plan = korvane.ReadPlan(branch=branch, valid=valid, recorded=recorded, limit=limit)
    try:
        return sorted(db.edges(plan))
    except korvane.RecordedInstantUnreachableError:
        return "unreachable"


def reach(edges, start, depth):
    frontier, seen = {start}, {start}
    for _ in range(depth):
        frontier = {t for s, t, *_ in edges if s in frontier} - seen
        seen |= frontier
    return sorted(seen)


def answers(db, instants):
    return {(branch, generation, t, valid): whole_read(db, branch, t, valid)
            for branch, generation in generations(db).items()
            for t in instants for valid in VALIDS}


@pytest.mark.parametrize("case", CASES)
def test_whole_reads_after_an_archive_answer_as_the_fold(tmp_path, case):
    tree = Tree(str(tmp_path / "kb.db"))
    first, middle = grow(tree)
    # Instants on both sides of the archive, and of the cutoffs.
    before = tree.marks[::3] + [first, middle]
    asked = answers(tree.db, before)
    CASES[case](first, middle)(tree)
    if case == "closed links alone":  # the hot log lost nothing: every instant is read
        assert tree.db.diagnostic_query("SELECT rows_removed FROM log_integrity") == [(0,)]
    tree.link("e", "h")  # main and a branch write after the archive
    tree.link("h", "c", branch="C")
    instants = before + tree.marks[-2:]
    for statistics in ("none", "analyze", "reopen"):
        if statistics == "analyze":
            tree.db.analyze()
        elif statistics == "reopen":
            tree.reopen()
        fold = {}
        now = answers(tree.db, instants)
        for (branch, generation, t, valid), then in now.items():
            where = (case, statistics, branch, t, valid)
            assert then == whole_read(tree.db, branch, t, valid, limit=2**63), where
            if then == "unreachable":
                continue
            if (branch, t) not in fold:
                fold[(branch, t)] = tree.db.reconstruct_on(t, branch).edges
            v = at(valid)
            assert then == sorted(tuple(e) for e in fold[(branch, t)]
                                  if e[3] <= v and (e[4] is None or v < e[4])), where
            earlier = asked.get((branch, generation, t, valid), "unreachable")
            assert earlier in ("unreachable", then), where
            if valid == VALIDS[0] and t in instants[-3:]:
                for start in "abf":
                    walked = tree.db.traverse_ids(start, max_depth=3, branch=branch,
                                                  as_of_valid=valid, as_of_recorded=t)
                    assert walked == reach(then, start, 3), where + (start,)
        # A link the archive moved whole, closed after the clock's now: still believed.
        last = now[("main", None, instants[-1], VALIDS[2])]
        assert [e[:2] for e in last if e[:2] == ("g", "b")] == [("g", "b")], where
    tree.db.close()


def test_an_archive_file_made_again_under_its_name_is_read_anew(tmp_path):
    # The handle keeps its reader of the archive file between reads: once the file is
    # gone and a later archive made another under the same name, that one is read.
    tree = Tree(str(tmp_path / "kb.db"))
    tree.link("a", "b")
    tree.db.archive(tree.clock.peek())  # moves nothing, leaves the file
    plan = korvane.ReadPlan(valid=VALIDS[0], recorded=tree.clock.peek())
    assert [e[:2] for e in tree.db.edges(plan)] == [("a", "b")]
    tree.db.archive_path.unlink()
    tree.link("c", "d", end=3)
    assert tree.db.archive(tree.clock.peek()).links_archived == 1
    plan = korvane.ReadPlan(valid=VALIDS[0], recorded=tree.clock.peek())
    assert sorted(e[:2] for e in tree.db.edges(plan)) == [("a", "b"), ("c", "d")]
    tree.db.close()
