"""Read plans and the as-of edge reads: the ReadPlan class, edges and query_as_of_edges
on a fork tree against a reference model replaying the same writes, the stamp a read
without an instant takes, the order of the checks, and the row ceiling."""

import datetime
import os
import sqlite3

import pytest

import korvane
from conftest import concept

UTC = datetime.timezone.utc
OPEN = "9999-12-31T23:59:59.999999Z"


def month(m):
    return "2024-%02d-01T00:00:00.000000Z" % m


def dt(text):
    return None if text == OPEN else korvane._render_timestamp(text)


# ---- ReadPlan ----

def test_read_plan_reads_back_what_it_was_given():
    plan = korvane.ReadPlan(branch="exp", valid="2024-01-01T00:00:00Z",
                            recorded=datetime.datetime(2024, 2, 1, tzinfo=UTC), limit=10)
    assert plan.branch == "exp"
    assert plan.valid == datetime.datetime(2024, 1, 1, tzinfo=UTC)
    assert plan.recorded == datetime.datetime(2024, 2, 1, tzinfo=UTC)
    assert plan.limit == 10
    assert repr(plan) == ('ReadPlan(branch=Some("exp"), valid=Some("2024-01-01T00:00:00.000000Z"), '
                          'recorded=Some("2024-02-01T00:00:00.000000Z"), limit=Some(10))')
    assert repr(korvane.ReadPlan()) == "ReadPlan(branch=None, valid=None, recorded=None, limit=None)"
    empty = korvane.ReadPlan(valid=None, recorded=None)
    assert (empty.branch, empty.valid, empty.recorded, empty.limit) == (None, None, None, None)
    assert korvane.ReadPlan(limit=2**64 - 1).limit == 2**64 - 1


def test_read_plan_equality_compares_canonical_instants():
    a = korvane.ReadPlan(branch="x", valid="2024-01-01T00:00:00Z", limit=3)
    b = korvane.ReadPlan(branch="x", valid=datetime.datetime(2024, 1, 1, tzinfo=UTC), limit=3)
    assert a == b and not (a != b)
    assert a != korvane.ReadPlan(branch="x", valid="2024-01-01T00:00:00Z")
    assert a != korvane.ReadPlan(branch="x", recorded="2024-01-01T00:00:00Z", limit=3)
    assert (a == "plan") is False
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        a < b  # noqa: B015


@pytest.mark.parametrize("kwargs,error,named", [
    ({"limit": -1}, OverflowError, "'limit'"),
    ({"limit": 2**64}, OverflowError, "'limit'"),
    ({"limit": 1.0}, TypeError, "'limit'"),
    ({"branch": 5}, TypeError, "'branch'"),
    ({"branch": ""}, korvane.InvalidBranchIdError, ""),
    ({"valid": "yesterday"}, korvane.InvalidTimestampError, "yesterday"),
    ({"recorded": 5}, TypeError, ""),
    ({"surplus": 1}, TypeError, "surplus"),
])
def test_read_plan_refuses_bad_arguments(kwargs, error, named):
    with pytest.raises(error) as raised:
        korvane.ReadPlan(**kwargs)
    assert named in str(raised.value)


def test_read_plan_fields_are_keyword_only_and_read_only():
    with pytest.raises(TypeError):
        korvane.ReadPlan("main")
    plan = korvane.ReadPlan()
    with pytest.raises(AttributeError):
        plan.limit = 3


# ---- a fork tree against a reference model ----

class Model:
    """The ledger as plain Python: a list of versions per (branch, edge key), each tagged
    with the number of the write that made it; a fork is cut between two writes."""

    def __init__(self):
        self.versions = {}  # (branch, key) -> [(op, valid_to)]
        self.parents = {"main": None}  # branch -> (parent, fork op)
        self.op = 0

    def write(self, branch, key, valid_to):
        self.versions.setdefault((branch, key), []).append((self.op, valid_to))

    def fork(self, name, parent):
        self.parents[name] = (parent, self.op)

    def archive_branch(self, name):
        """The generation leaves every lineage: a later fork of the name starts afresh."""
        for branch, key in [k for k in self.versions if k[0] == name]:
            self.versions[("%s archived after %d" % (name, self.op), key)] = \
                self.versions.pop((branch, key))
        del self.parents[name]

    def lineage(self, branch):
        entries, bound = [(branch, None)], None
        while self.parents[branch]:
            parent, cut = self.parents[branch]
            bound = cut if bound is None else min(bound, cut)
            entries.append((parent, bound))
            branch = parent
        return entries

    def edges(self, branch, valid, recorded_op=None):
        """Six-tuples (as texts) on `branch` at `valid`, believed after write `recorded_op`."""
        seen = {}
        for holder, cut in self.lineage(branch):
            bound = min(b for b in (cut, None if recorded_op is None else recorded_op + 1,
                                    float("inf")) if b is not None)
            for (b, key), versions in self.versions.items():
                if b != holder or key in seen:
                    continue
                believed = [v for op, v in versions if op < bound]
                if believed:
                    seen[key] = (believed[-1], holder)
        return sorted((*key[:4], valid_to, holder) for key, (valid_to, holder) in seen.items()
                      if key[3] <= valid < valid_to)


def script():
    """(branch or None, action, args): writes before and after each fork, three levels deep."""
    return [
        ("main", "assert", ("a", "b", 1, None)),
        ("main", "assert", ("a", "c", 1, None)),
        ("main", "assert", ("b", "c", 2, None)),
        ("A", "fork", "main"),
        ("A", "retire", ("a", "b", 1, 6)),       # A's own retirement of an inherited edge
        ("main", "retire", ("a", "c", 1, 5)),    # after the fork: A keeps the open interval
        ("A", "assert", ("c", "d", 2, None)),
        ("C", "fork", "A"),
        ("A", "assert", ("b", "d", 1, None)),    # after C's fork: C does not see it
        ("C", "assert", ("b", "c", 2, 7)),       # C restates an inherited interval
        ("main", "retire", ("b", "c", 2, 4)),
        ("main", "assert", ("a", "c", 1, 8)),    # main restates what it retired
        ("C", "retire", ("c", "d", 2, 3)),
        ("D", "fork", "C"),
        ("D", "assert", ("d", "a", 1, None)),
        ("A", "retire", ("c", "d", 2, 8)),       # after both forks below it
        ("D", "assert", ("a", "b", 1, 2)),       # D restates what A retired, on its own row
        ("main", "assert", ("a", "d", 3, None)),
    ]


def hub_script():
    """A hub holding twelve `mentions` links beside two `rel` links, changed on main after
    a fork and on two branches below it, some of the same links on both sides."""
    targets = ["t%02d" % i for i in range(12)]
    steps = [("main", "assert", ("h", t, "mentions", 1, None)) for t in targets]
    steps += [("main", "assert", ("a", "h", "rel", 1, None)),
              ("main", "assert", ("h", "a", "rel", 2, None)),
              ("B", "fork", "main")]
    steps += [("main", "retire", ("h", t, "mentions", 1, 3)) for t in targets[:4]]
    steps += [("B", "retire", ("h", t, "mentions", 1, 5)) for t in targets[2:6]]
    steps += [("B", "assert", ("h", "a", "mentions", 2, None)), ("E", "fork", "B")]
    steps += [("main", "assert", ("h", t, "mentions", 4, None)) for t in targets[:4]]
    steps += [("E", "retire", ("h", t, "mentions", 1, 2)) for t in targets[8:10]]
    steps += [("B", "retire", ("h", "a", "mentions", 2, 6)),
              ("E", "assert", ("t00", "h", "mentions", 2, None)),
              ("main", "retire", ("h", "a", "rel", 2, 5))]
    return ["h", "a"] + targets, steps


def replay(db_path, ids, steps, start="2030-01-01T00:00:00Z"):
    """The store and the model after `steps`, each write one second after the one before."""
    clock = korvane._FakeClock(start)
    db = korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None)
    for cid in ids:
        db.upsert_concept(concept(cid))
    model = Model()
    checkpoints = []  # the recorded instant after each write, with the write's number
    for step in steps:
        play(db, clock, model, checkpoints, step)
    return db, clock, model, checkpoints


def play(db, clock, model, checkpoints, step):
    branch, action, args = step
    model.op = len(checkpoints)
    clock.advance(datetime.timedelta(seconds=1))
    if action == "fork":
        db.fork(branch, args)
        model.fork(branch, args)
    else:
        source, target, edge_type, start, end = args
        key = (source, target, edge_type, month(start))
        on = None if branch == "main" else branch
        if action == "assert":
            db.assert_edge(korvane.EdgeAssertion(
                source, target, edge_type, valid_from=month(start),
                valid_to=None if end is None else month(end), branch=on))
        else:
            db.retire_edge(source, target, edge_type, month(start), month(end), branch=on)
        model.write(branch, key, OPEN if end is None else month(end))
    checkpoints.append((model.op, clock.peek()))


@pytest.fixture
def tree(db_path):
    steps = [(branch, action, args if action == "fork" else (*args[:2], "rel", *args[2:]))
             for branch, action, args in script()]
    db, clock, model, checkpoints = replay(db_path, "abcd", steps)
    yield db, clock, model, checkpoints
    db.close()


def as_texts(rows):
    return sorted((s, t, e, korvane._coerce_timestamp(f), korvane._coerce_timestamp(to), *rest)
                  for s, t, e, f, to, *rest in rows)


def agree_with_the_model(db, model, checkpoints, branches, valids):
    for branch in branches:
        for valid in valids:
            current = model.edges(branch, valid)
            assert as_texts(db.edges(korvane.ReadPlan(branch=branch, valid=valid))) == current, \
                (branch, valid)
            five = as_texts(db.query_as_of_edges(valid, branch=branch))
            assert five == sorted(row[:5] for row in current), (branch, valid)
            for op, recorded in checkpoints:
                plan = korvane.ReadPlan(branch=branch, valid=valid, recorded=recorded)
                assert as_texts(db.edges(plan)) == model.edges(branch, valid, op), \
                    (branch, valid, op)


def test_edges_agree_with_the_model_on_every_lineage_and_instant(tree):
    db, _, model, checkpoints = tree
    agree_with_the_model(db, model, checkpoints, ("main", "A", "C", "D"),
                         [month(m) for m in (1, 2, 3, 4, 5, 6, 7, 8, 9)])
    # The trunk read without a branch is the read of main.
    assert as_texts(db.query_as_of_edges(month(2))) == \
        as_texts(db.query_as_of_edges(month(2), branch="main"))


def test_a_hub_changed_on_both_sides_of_forks_agrees_with_the_model(db_path):
    # A whole read at a recorded instant takes the links a hub kept since from its current
    # rows and the ones changed since from the log, per lineage entry: each side of the
    # forks changed some of the same links, at instants on both sides of the reads.
    db, _, model, checkpoints = replay(db_path, *hub_script())
    try:
        agree_with_the_model(db, model, checkpoints, ("main", "B", "E"),
                             [month(m) for m in (1, 2, 3, 4, 5, 6)])
    finally:
        db.close()


def test_open_ends_come_back_as_none_and_the_lineage_as_the_sixth_field(tree):
    db, *_ = tree
    rows = db.edges(korvane.ReadPlan(branch="D", valid=month(1)))
    assert ("d", "a", "rel", dt(month(1)), None, "D") in rows
    assert ("a", "c", "rel", dt(month(1)), None, "main") in rows  # cut before main's retirement
    assert all(type(r) is tuple and len(r) == 6 for r in rows)
    assert all(type(r) is tuple and len(r) == 5 for r in db.query_as_of_edges(month(1)))


# ---- stamps ----

def test_a_read_without_an_instant_takes_exactly_one_stamp(tree):
    db, clock, model, _ = tree
    before = clock.peek()
    rows = db.edges(korvane.ReadPlan(branch="A"))
    after = clock.peek()
    assert after - before == datetime.timedelta(microseconds=1)
    assert as_texts(rows) == model.edges("A", korvane._coerce_timestamp(before))

    before = clock.peek()
    db.query_as_of_edges(branch="C")
    assert clock.peek() - before == datetime.timedelta(microseconds=1)

    before = clock.peek()
    db.edges(korvane.ReadPlan(valid=month(2), recorded=before))
    db.query_as_of_edges(month(2), branch="D")
    assert clock.peek() == before  # a stated instant takes none


def test_refused_arguments_take_no_stamp_and_read_nothing(tree):
    db, clock, *_ = tree
    before = clock.peek()
    with pytest.raises(TypeError, match="'plan'"):
        db.edges({"branch": "A"})
    with pytest.raises(TypeError, match="'branch'"):
        db.query_as_of_edges("not an instant", branch=5)  # the branch before the instant
    with pytest.raises(korvane.InvalidTimestampError):
        db.query_as_of_edges("not an instant")
    with pytest.raises(TypeError):
        db.query_as_of_edges(month(1), "main")  # branch is keyword-only
    assert clock.peek() == before


# ---- the same tree after each kind of archive ----

def archived_script():
    """script() with links an archive moves whole (closed when asserted, on a key no other
    branch holds and nothing restates): on main before any fork, and on branches one and
    three forks deep."""
    steps = [("main", "assert", ("e", "f", 1, 3))] + script()
    steps.insert(9, ("C", "assert", ("d", "e", 1, 3)))  # after C's fork
    steps += [("D", "assert", ("e", "a", 2, 4)), ("A", "assert", ("f", "a", 3, 9))]
    return [(branch, action, args if action == "fork" else (*args[:2], "rel", *args[2:]))
            for branch, action, args in steps]


def archive_and_rehydrate(db, model, play_step):
    assert db.archive(None).concepts_archived == 1
    assert db.rehydrate(["z"]).concepts_rehydrated == 1


def archive_branch_and_fork_again(db, model, play_step):
    db.archive_branch("D")
    model.archive_branch("D")
    play_step(("D", "fork", "C"))
    play_step(("D", "assert", ("a", "d", "rel", 2, None)))


def archive_into_a_new_file(db, model, play_step):
    # The file the first archive filled is lost; the next archive begins another, which
    # knows nothing of the links the first moved whole.
    db.archive(model.middle)
    os.rename(db.archive_path, str(db.archive_path) + ".lost")
    db.archive(model.middle)


def archive_closed_links_and_lose_the_file(db, model, play_step):
    # Only main's closed link moves, whole: no log row leaves, so the gap mark stays
    # clear, and nothing in the hot log says the link left links_current once the file
    # is gone.
    report = db.archive(model.early)
    assert (report.links_archived, report.log_entries_archived) == (1, 0)
    os.remove(db.archive_path)


ARCHIVES = {
    "at a cutoff": lambda db, model, play_step: db.archive(model.middle),
    "of closed links only, the file lost": archive_closed_links_and_lose_the_file,
    "at a cutoff, the file lost and begun again": archive_into_a_new_file,
    "of everything closed": lambda db, model, play_step: db.archive(None),
    "rehydrated": archive_and_rehydrate,
    "of a branch, forked again": archive_branch_and_fork_again,
}


def reach(edges, start, depth):
    frontier, seen = {start}, {start}
    for _ in range(depth):
        frontier = {row[1] for row in edges if row[0] in frontier} - seen
        seen |= frontier
    return sorted(seen)


@pytest.mark.parametrize("kind", ARCHIVES)
def test_edges_and_walks_after_an_archive_agree_with_the_model(db_path, kind):
    # A whole read at a recorded instant takes its links from links_current unless a link
    # an archive moved whole could show; the model still believes every such link at the
    # instants it held. Instants on both sides of the archive; those the hot log no longer
    # reaches must be refused, never answered short. From the archive on, the fold of a
    # lineage and the loader answer as the reads do.
    db, clock, model, checkpoints = replay(db_path, "abcdef", archived_script(),
                                            start="2025-01-01T00:00:00Z")  # reopened
    clock.advance(datetime.timedelta(seconds=1))
    db.upsert_concept(concept("z", valid_to=month(2), retired=True))
    model.middle = checkpoints[len(checkpoints) // 2][1]
    model.early = checkpoints[1][1]  # after main's closed link and its next, open one
    archived_after = len(checkpoints)
    ARCHIVES[kind](db, model, lambda step: play(db, clock, model, checkpoints, step))
    for step in [("main", "assert", ("f", "b", "rel", 2, None)),
                 ("C", "assert", ("b", "f", "rel", 1, 5))]:
        play(db, clock, model, checkpoints, step)
    gap = db.diagnostic_query("SELECT rows_removed FROM log_integrity") == [(1,)]
    # The fixture's point: main's closed link left links_current, its log row stayed hot.
    moved = "SELECT COUNT(*) FROM {} WHERE source_id = 'e' AND target_id = 'f'"
    assert db.diagnostic_query(moved.format("links_current")) == \
        [(int(kind == "of a branch, forked again"),)]
    assert db.diagnostic_query(moved.format("transaction_log").replace(
        "source_id = 'e' AND target_id = 'f'", "entity_id LIKE 'e|f|%'")) == [(1,)]
    valids = [month(m) for m in range(1, 10)]
    try:
        for statistics in ("none", "analyze", "reopen"):
            if statistics == "analyze":
                db.analyze()
            elif statistics == "reopen":
                db.close()
                db = korvane.Database._open_with_clock(db_path, clock,
                                                       snapshot_every_entries=None)
            answered = 0
            for branch in model.parents:
                for op, recorded in checkpoints:
                    where = (statistics, branch, op)
                    for valid in valids:
                        plan = korvane.ReadPlan(branch=branch, valid=valid, recorded=recorded)
                        try:
                            got = as_texts(db.edges(plan))
                        except korvane.RecordedInstantUnreachableError:
                            assert gap and op < archived_after, where
                            continue
                        assert got == model.edges(branch, valid, op), where + (valid,)
                        answered += 1
                    if op >= archived_after:
                        folded = as_texts(e[:5] for e in db.reconstruct_on(recorded, branch).edges)
                        for valid in (month(2), month(3)):
                            want = model.edges(branch, valid, op)
                            assert [e for e in folded if e[3] <= valid < e[4]] == \
                                [e[:5] for e in want], where + (valid,)
                            for start in "adf":
                                assert db.traverse_ids(
                                    start, max_depth=3, branch=branch, as_of_valid=valid,
                                    as_of_recorded=recorded) == reach(want, start, 3), \
                                    where + (valid, start)
                                loaded = db.load_subgraph(
                                    start, 2, 1 << 20, branch=branch, as_of_valid=valid,
                                    as_of_recorded=recorded,
                                    attribute_mode=korvane.AttributeMode.AT_TIME)
                                assert sorted((n, e.node) for n in loaded
                                              for e in loaded.out_edges(n)) == \
                                    [e[:2] for e in want if e[0] in reach(want, start, 2)], \
                                    where + (valid, start)
            assert answered >= len(model.parents) * len(valids) * 2
    finally:
        db.close()


# ---- the order of the checks ----

def remove_oldest_log_row(path):
    """What an archive session leaves behind: a hot log that no longer starts at genesis."""
    conn = sqlite3.connect(path, isolation_level=None)
    try:
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("CREATE TABLE korvane_archive_session (x)")
        conn.execute("DELETE FROM transaction_log WHERE seq_id = "
                     "(SELECT MIN(seq_id) FROM transaction_log)")
        conn.execute("DROP TABLE korvane_archive_session")
        conn.execute("COMMIT")
    finally:
        conn.close()


def test_unknown_branch_is_reported_before_an_unreachable_instant(tree, db_path):
    db, clock, model, checkpoints = tree
    early = checkpoints[0][1]
    remove_oldest_log_row(db_path)
    with pytest.raises(korvane.UnknownBranchError) as raised:
        db.edges(korvane.ReadPlan(branch="nope", recorded=early))
    assert "nope" in str(raised.value)
    with pytest.raises(korvane.UnknownBranchError):
        db.query_as_of_edges(month(1), branch="not a name ")  # passed through as given
    with pytest.raises(korvane.RecordedInstantUnreachableError):
        db.edges(korvane.ReadPlan(branch="A", valid=month(2), recorded=early))
    newest = clock.peek()
    assert as_texts(db.edges(korvane.ReadPlan(branch="A", valid=month(2), recorded=newest))) == \
        model.edges("A", month(2))


# ---- the row ceiling ----

@pytest.mark.parametrize("limit", [0, 1, 3, 2**63 - 1, 2**63, 2**64 - 1])
def test_the_ceiling_cuts_the_selected_rows(tree, limit):
    db, _, model, _ = tree
    everything = as_texts(db.edges(korvane.ReadPlan(branch="C", valid=month(2))))
    assert len(everything) == len(model.edges("C", month(2))) > 3
    limited = as_texts(db.edges(korvane.ReadPlan(branch="C", valid=month(2), limit=limit)))
    assert len(limited) == min(limit, len(everything))
    assert set(limited) <= set(everything)
