"""Lineages from Python: fork, branches, ancestry and diff, the Branch and Divergence
classes, and the ledger writes that name a branch on a fork tree."""

import datetime as dt

import pytest

import korvane
from conftest import JAN, concept, edge

UTC = dt.timezone.utc
FEB = "2024-02-01T00:00:00.000000Z"
MAR = "2024-03-01T00:00:00.000000Z"
JUN = "2024-06-01T00:00:00.000000Z"


def at(text):
    return korvane._render_timestamp(text)


@pytest.fixture
def clocked(db_path):
    """A store stamped by a test clock from 2024-01-02, closed after the test."""
    clock = korvane._FakeClock("2024-01-02T00:00:00Z")
    handle = korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None)
    yield handle
    handle.close()


# ---- arguments ----

@pytest.mark.parametrize("call,error,named", [
    (lambda db: db.fork(None), TypeError, "'name'"),
    (lambda db: db.fork("x", None), TypeError, "'frm'"),
    (lambda db: db.fork("x", frm=5), TypeError, "'frm'"),
    (lambda db: db.fork(""), korvane.InvalidBranchIdError, ""),
    (lambda db: db.fork(" x"), korvane.InvalidBranchIdError, " x"),
    (lambda db: db.fork("x", "main "), korvane.InvalidBranchIdError, "main "),
    (lambda db: db.fork("", " main"), korvane.InvalidBranchIdError, ""),  # the name first
    (lambda db: db.fork("x", "main", "y"), TypeError, "fork()"),
    (lambda db: db.diff(1, "x"), TypeError, "'a'"),
    (lambda db: db.diff("main", None), TypeError, "'b'"),
    (lambda db: db.diff("\t", "main"), korvane.InvalidBranchIdError, "\t"),
    # Both names are checked before the core runs: a malformed b beats an unknown a.
    (lambda db: db.diff("nope", ""), korvane.InvalidBranchIdError, ""),
    (lambda db: db.ancestry(None), TypeError, "'branch'"),
    (lambda db: db.branches(1), TypeError, None),
])
def test_argument_refusals_queue_nothing(db, call, error, named):
    with pytest.raises(error) as raised:
        call(db)
    if error is korvane.InvalidBranchIdError:
        assert raised.value.branch == named
    elif named is not None:
        assert named in str(raised.value)
    assert [b.id for b in db.branches()] == ["main"]


@pytest.mark.parametrize("call,error,branch", [
    (lambda db: db.fork("main"), korvane.BranchExistsError, "main"),
    (lambda db: db.fork("main", "nowhere"), korvane.BranchExistsError, "main"),
    (lambda db: db.fork("x", frm="nowhere"), korvane.UnknownBranchError, "nowhere"),
    (lambda db: db.diff("nope", "gone"), korvane.UnknownBranchError, "nope"),
    (lambda db: db.diff("main", "gone"), korvane.UnknownBranchError, "gone"),
    # ancestry passes any text: not registered is unknown, malformed or not.
    (lambda db: db.ancestry(""), korvane.UnknownBranchError, ""),
    (lambda db: db.ancestry(" main"), korvane.UnknownBranchError, " main"),
])
def test_core_refusals(db, call, error, branch):
    with pytest.raises(error) as raised:
        call(db)
    assert raised.value.branch == branch
    assert raised.value.written is None


# ---- Branch ----

def test_a_store_that_never_forked(db):
    (trunk,) = db.branches()
    assert (trunk.id, trunk.parent, trunk.forked_at, trunk.is_main) == ("main", None, None, True)
    assert type(trunk.created_at) is dt.datetime and trunk.created_at.tzinfo is UTC
    assert repr(trunk) == str(trunk) == "<korvane.Branch main (trunk)>"
    assert db.ancestry("main") == [("main", 0, None)]
    assert db.diff("main", "main") == []


def test_fork_returns_the_branch_and_the_listing_follows_creation(clocked):
    exp = clocked.fork("exp")
    assert repr(exp) == "<korvane.Branch exp from main at 2024-01-02T00:00:00.000000Z>"
    assert (exp.id, exp.parent, exp.is_main) == ("exp", "main", False)
    assert exp.forked_at == exp.created_at == dt.datetime(2024, 1, 2, tzinfo=UTC)
    clocked.fork(name="alpha", frm="exp")  # later, though it sorts first by name
    assert [(b.id, b.parent) for b in clocked.branches()] == [
        ("main", None), ("exp", "main"), ("alpha", "exp")]
    # Identity equality and hashing: a new object for every record.
    first, again = clocked.branches()[1], clocked.branches()[1]
    assert first != again and first == first
    assert len({first, again}) == 2
    with pytest.raises(AttributeError):
        first.id = "x"


def test_a_fork_by_a_handle_whose_clock_is_behind_is_cut_after_its_parent(db_path):
    # Every stamp is taken past the newest stored one, the parent's fork instant
    # included, whatever the handle's own clock says.
    behind = korvane._FakeClock("2024-01-01T00:00:00Z")
    with korvane.Database._open_with_clock(db_path, behind, snapshot_every_entries=None) as db, \
            korvane.Database._open_with_clock(db_path, korvane._FakeClock("2030-01-01T00:00:00Z"),
                                              snapshot_every_entries=None) as ahead:
        parent = ahead.fork("ahead")
        child = db.fork("behind", "ahead")
        assert child.parent == "ahead"
        assert child.forked_at == parent.forked_at + dt.timedelta(microseconds=1)
        assert [b.id for b in db.branches()] == ["main", "ahead", "behind"]


# ---- ancestry, diff and Divergence on a tree main -> A -> C ----

@pytest.fixture
def tree(clocked):
    db = clocked
    for cid in "abcd":
        db.upsert_concept(concept(cid))
    db.assert_edge(edge("a", "b"))
    db.assert_edge(edge("a", "c", weight=2.0))
    db.fork("A")
    db.retire_edge("a", "b", "rel", JAN, JUN, branch="A")  # A's own retirement
    db.retire_edge("a", "c", "rel", JAN, MAR)  # main's, after A was cut
    db.fork("C", "A")
    # C writes through its ancestry: an atomic batch restating main's a->c interval with
    # another weight and adding an edge, then a retirement of that edge.
    db.write_bulk_atomic([edge("a", "c", weight=0.5, branch="C"),
                          edge("c", "d", valid_to=JUN, branch="C")])
    db.retire_edge("c", "d", "rel", JAN, FEB, branch="C")
    db.assert_edge(edge("b", "d", branch="A"))  # A, after C was cut
    return db


def test_ancestry_cuts_each_ancestor_at_the_earliest_fork(tree):
    _, a, c = tree.branches()
    assert tree.ancestry("C") == [("C", 0, None), ("A", 1, c.forked_at), ("main", 2, a.forked_at)]
    assert tree.ancestry(branch="A") == [("A", 0, None), ("main", 1, a.forked_at)]
    assert tree.ancestry("main") == [("main", 0, None)]


def rows(divergences):
    return [(d.source_id, d.target_id, d.edge_type, d.valid_from, d.valid_to, d.weight,
             d.branch_id) for d in divergences]


def test_diff_against_the_parent(tree):
    open_, jan = None, at(JAN)
    # A's own retirement differs in valid_to only; main's later one is not seen by A, which
    # keeps main's pre-fork row, written by main.
    assert rows(tree.diff("A", "main")) == [
        ("a", "b", "rel", jan, at(JUN), 1.0, "A"),
        ("a", "c", "rel", jan, open_, 2.0, "main"),
        ("b", "d", "rel", jan, open_, 1.0, "A"),
    ]
    assert rows(tree.diff(a="C", b="A")) == [
        ("a", "c", "rel", jan, open_, 0.5, "C"),
        ("c", "d", "rel", jan, at(FEB), 1.0, "C"),
    ]
    assert rows(tree.diff("A", "C")) == [
        ("a", "c", "rel", jan, open_, 2.0, "main"),
        ("b", "d", "rel", jan, open_, 1.0, "A"),
    ]
    for name in ("main", "A", "C"):
        assert tree.diff(name, name) == []


def test_divergence_repr_equality_and_hash(tree):
    first, second = tree.diff("A", "main")[:2]
    assert repr(first) == str(first) == '<korvane.Divergence "a"->"b" type="rel" on A w=1>'
    assert repr(second) == '<korvane.Divergence "a"->"c" type="rel" on main w=2>'
    assert repr(tree.diff("C", "A")[0]) == '<korvane.Divergence "a"->"c" type="rel" on C w=0.5>'
    again = tree.diff("A", "main")[0]
    assert first == again and not (first != again) and first is not again
    assert first != second and not (first == second)
    assert first != "x" and not (first == "x")
    with pytest.raises(TypeError):
        hash(first)
    with pytest.raises(TypeError):
        first < again  # noqa: B015
    with pytest.raises(AttributeError):
        first.weight = 3.0


# ---- writes of keys the parent changed after the fork ----

def test_branch_writes_of_keys_the_parent_changed_after_the_fork_see_the_cut(clocked):
    # Each key holds several intervals and corrections before the fork; main then
    # restates, closes and reopens them. A write on the branch copies and checks against
    # main's state at the cut, and main keeps its own.
    db = clocked
    apr, may, sep = "2024-04-01T00:00:00.000000Z", "2024-05-01T00:00:00.000000Z", \
        "2024-09-01T00:00:00.000000Z"
    for cid in "abcd":
        db.upsert_concept(concept(cid))
    ends = ("b", "c", "d")
    db.bulk_import([edge("a", t, valid_to=MAR) for t in ends])
    db.bulk_import([edge("a", t, valid_to=FEB, weight=1.5) for t in ends])  # corrections
    db.bulk_import([edge("a", t, valid_from=MAR, weight=2.0, properties='{"v":1}') for t in ends])
    db.fork("B")
    db.assert_edge(edge("a", "b", valid_from=MAR, weight=7.0, properties='{"v":2}'))
    db.retire_edge("a", "c", "rel", MAR, JUN)
    db.assert_edge(edge("a", "c", valid_from=JUN, weight=8.0))
    db.retire_edge("a", "d", "rel", MAR, apr)

    # retire_edge copies the interval as cut, not main's restatement.
    db.retire_edge("a", "b", "rel", MAR, JUN, branch="B")
    # A closing row of a bulk import is checked against the cut: main's later [JUN, open)
    # is not B's, while on main the same row overlaps it.
    assert db.bulk_import([edge("a", "c", valid_from=MAR, valid_to=sep, weight=2.0,
                                branch="B")]) == 1
    with pytest.raises(korvane.OverlappingIntervalError):
        db.bulk_import([edge("a", "c", valid_from=MAR, valid_to=sep, weight=2.0)])
    # assert_edge sees a->d still open on B (main closed it after the cut) and refuses an
    # interval inside it there, while main takes it.
    with pytest.raises(korvane.OverlappingIntervalError):
        db.assert_edge(edge("a", "d", valid_from=may, valid_to=JUN, branch="B"))
    db.assert_edge(edge("a", "d", valid_from=may, valid_to=JUN))

    current = "SELECT target_id, valid_from, valid_to, weight, properties FROM links_current " \
              "WHERE branch_id = ? ORDER BY target_id, valid_from"
    assert db.diagnostic_query(current, ["B"]) == [
        ("b", MAR, JUN, 2.0, '{"v":1}'),
        ("c", MAR, sep, 2.0, "{}"),
    ]
    open_ = "9999-12-31T23:59:59.999999Z"
    assert [row for row in db.diagnostic_query(current, ["main"]) if row[1] != JAN] == [
        ("b", MAR, open_, 7.0, '{"v":2}'),
        ("c", MAR, JUN, 2.0, '{"v":1}'),
        ("c", JUN, open_, 8.0, "{}"),
        ("d", MAR, apr, 2.0, '{"v":1}'),
        ("d", may, JUN, 1.0, "{}"),
    ]
    # Read back through the lineage: B's own rows, and main's rows as at the cut.
    assert rows(db.diff("B", "main")) == [
        ("a", "b", "rel", at(MAR), at(JUN), 2.0, "B"),
        ("a", "c", "rel", at(MAR), at(sep), 2.0, "B"),
        ("a", "d", "rel", at(MAR), None, 2.0, "main"),
    ]
