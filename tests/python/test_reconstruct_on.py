"""reconstruct_on: what one lineage believed at an instant, on a fork tree three levels
deep, checked against a plain replay of the same operations."""

import datetime as dt

import pytest

import korvane
from conftest import JAN, edge

FEB = "2024-02-01T00:00:00.000000Z"
MAR = "2024-03-01T00:00:00.000000Z"
APR = "2024-04-01T00:00:00.000000Z"
JUN = "2024-06-01T00:00:00.000000Z"
SECOND = dt.timedelta(seconds=1)


def at(text):
    return korvane._render_timestamp(text)


class Model:
    """The ledger as a list of writes, each with its position; a fork remembers the
    position it was cut at. Answers what a lineage believed after write `upto`."""

    def __init__(self):
        self.rows = []  # (position, branch, "concept" | "edge", key, value)
        self.parents = {"main": None}  # branch -> (parent, fork position)

    def write(self, branch, kind, key, value):
        self.rows.append((len(self.rows), branch, kind, key, value))

    def fork(self, name, parent):
        self.parents[name] = (parent, len(self.rows))
        self.rows.append((len(self.rows), None, "fork", name, None))

    def lineage(self, branch):
        entries, cutoff, dist = [(branch, 0, None)], None, 0
        while self.parents[branch] is not None:
            parent, forked = self.parents[branch]
            cutoff = forked if cutoff is None else min(cutoff, forked)
            dist += 1
            entries.append((parent, dist, cutoff))
            branch = parent
        return entries

    def state(self, branch, upto):
        newest = {}  # (kind, key, branch) -> (dist, value)
        for name, dist, cutoff in self.lineage(branch):
            for position, row_branch, kind, key, value in self.rows:
                if row_branch == name and position <= upto and (cutoff is None or position <= cutoff):
                    newest[(kind, key, name)] = (dist, value)
        concepts = {key: value[0] for (kind, key, _), (_, value) in newest.items()
                    if kind == "concept" and not value[1]}
        nearest = {}
        for (kind, key, name), (dist, valid_to) in newest.items():
            if kind == "edge" and (key not in nearest or dist < nearest[key][0]):
                nearest[key] = (dist, valid_to, name)
        edges = sorted((s, t, kind, at(vf), None if vt is None else at(vt), name)
                       for (s, t, kind, vf), (_, vt, name) in nearest.items())
        return concepts, edges


class Recorder:
    """Runs each operation on the store and in the model, and marks an instant after it
    at which everything up to it, and nothing later, is recorded."""

    def __init__(self, db, clock):
        self.db, self.clock, self.model, self.marks = db, clock, Model(), []

    def _mark(self):
        self.marks.append((self.clock.peek(), len(self.model.rows) - 1))
        self.clock.advance(SECOND)

    def upsert(self, cid, title, branch="main", retired=False):
        self.db.upsert_concept(korvane.ConceptUpsert(cid, title, valid_from=JAN, branch=branch,
                                                     retired=retired))
        self.model.write(branch, "concept", cid, (title, retired))
        self._mark()

    def assert_edge(self, s, t, valid_from=JAN, branch="main", weight=1.0):
        self.db.assert_edge(edge(s, t, valid_from=valid_from, branch=branch, weight=weight))
        self.model.write(branch, "edge", (s, t, "rel", valid_from), None)
        self._mark()

    def retire(self, s, t, valid_to, valid_from=JAN, branch="main"):
        self.db.retire_edge(s, t, "rel", valid_from, valid_to, branch=branch)
        self.model.write(branch, "edge", (s, t, "rel", valid_from), valid_to)
        self._mark()

    def fork(self, name, parent="main"):
        self.db.fork(name, parent)
        self.model.fork(name, parent)
        self._mark()


@pytest.fixture
def recorder(db_path):
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    db = korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None)
    yield Recorder(db, clock)
    db.close()


def as_seen(state):
    return {cid: node.title for cid, node in state.concepts.items()}, state.edges


def grow_tree(r):
    """main -> A -> B -> C, with edges asserted, retired and restated before and after
    each fork, and concepts minted, changed and retired on the branches."""
    for cid in "abcdef":
        r.upsert(cid, cid.upper())
    r.assert_edge("a", "b")
    r.assert_edge("a", "c")
    r.assert_edge("b", "c")
    r.retire("b", "c", FEB)
    r.fork("A")
    r.retire("a", "b", MAR)  # main, after A was cut
    r.assert_edge("a", "c", weight=3.0)  # main restates its open interval
    r.assert_edge("b", "c", valid_from=APR)  # main, a new interval after the retirement
    r.upsert("a", "A2")  # main changes a concept A inherited before the change
    r.upsert("x", "X", branch="A")
    r.retire("a", "c", JUN, branch="A")  # A closes an inherited interval
    r.assert_edge("c", "d", branch="A")
    r.fork("B", "A")
    r.retire("c", "d", FEB, branch="A")  # A, after B was cut
    r.upsert("x", "X2", branch="A")
    r.assert_edge("a", "b", branch="B")  # B restates main's interval as its own
    r.upsert("y", "Y", branch="B")
    r.fork("C", "B")
    r.assert_edge("d", "e", branch="B")  # B, after C was cut
    r.retire("a", "b", APR, branch="C")  # C closes what B restated
    r.upsert("z", "Z", branch="C")
    r.upsert("z", "Z2", branch="C")
    r.upsert("y", "Y", branch="B", retired=True)  # B retires y; C still has it
    r.assert_edge("e", "f")  # main, last of all
    r.upsert("z", "Z3", branch="C", retired=True)


def test_every_lineage_at_every_instant_matches_the_replay(recorder):
    r = recorder
    r.upsert("a", "A")
    r.assert_edge("a", "a")
    # Before any fork the trunk's answer is reconstruct's, anchor included.
    for instant, _ in r.marks:
        on_main, everything = r.db.reconstruct_on(instant, "main"), r.db.reconstruct(instant)
        assert as_seen(on_main) == as_seen(everything)
        assert on_main.seq_anchor == everything.seq_anchor
    grow_tree(r)

    branches = ["main", "A", "B", "C"]
    for instant, upto in r.marks:
        # Instants before a branch's fork included: it then sees its ancestors as they were.
        for branch in branches:
            assert as_seen(r.db.reconstruct_on(instant, branch)) == r.model.state(branch, upto), \
                (branch, instant)
        # The trunk of a forked store keeps main's rows only: reconstruct's main beliefs.
        on_main, everything = r.db.reconstruct_on(instant, "main"), r.db.reconstruct(instant)
        assert on_main.edges == [e for e in everything.edges if e[5] == "main"]
        assert set(on_main.concepts) <= set(everything.concepts)
        assert on_main.seq_anchor <= everything.seq_anchor


def test_an_instant_before_a_fork_sees_the_ancestors_then(recorder):
    r = recorder
    grow_tree(r)
    _, c_forked = r.model.parents["C"]
    before = next(instant for instant, upto in r.marks if upto == c_forked - 1)
    # C has no rows yet and was not even registered then: it sees B's lineage as it was.
    assert as_seen(r.db.reconstruct_on(before, "C")) == as_seen(r.db.reconstruct_on(before, "B"))
    assert r.db.reconstruct_on(JAN, "C").predates_recorded_history


@pytest.mark.parametrize("call,error,text", [
    (lambda db: db.reconstruct_on(None, "nope"), korvane.UnknownBranchError, "nope"),
    (lambda db: db.reconstruct_on(None, ""), korvane.UnknownBranchError, ""),
    (lambda db: db.reconstruct_on(None, " main"), korvane.UnknownBranchError, " main"),
    # The branch is checked before the instant.
    (lambda db: db.reconstruct_on(object(), 5), TypeError, "branch"),
    (lambda db: db.reconstruct_on("yesterday", "main"), korvane.InvalidTimestampError, None),
    (lambda db: db.reconstruct_on(ts=None), TypeError, "branch"),
])
def test_refusals(db, call, error, text):
    with pytest.raises(error) as raised:
        call(db)
    if error is korvane.UnknownBranchError:
        assert raised.value.branch == text
    elif text is not None:
        assert text in str(raised.value)


def test_signature_and_an_empty_store(db):
    assert db.reconstruct_on.__text_signature__ == "($self, ts, branch)"
    state = db.reconstruct_on(ts=None, branch="main")
    assert state.predates_recorded_history and state.edges == [] and state.concepts == {}
