"""Traversals: traverse_ids, traverse_ids_explained and traverse against networkx
reachability (on one lineage with types, weights and intervals, and on a fork tree at
recorded instants), the exact report of `limit`, the attribute modes, the stamps a
call takes, and the refusals of the arguments."""

import datetime
import os
import random
import signal
import threading

import networkx as nx
import pytest

import korvane
from conftest import JAN, concept, edge


def month(m):
    return "2024-%02d-01T00:00:00.000000Z" % m


def reach(graph, start, depth):
    if start not in graph:
        return {start}
    return set(nx.single_source_shortest_path_length(graph, start, cutoff=depth))


@pytest.fixture
def clocked(db_path):
    clock = korvane._FakeClock("2030-01-01T00:00:00Z")
    db = korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None)
    yield db, clock
    db.close()


# ---- one lineage, every filter, against networkx ----

def test_walks_agree_with_networkx_under_every_filter(db):
    rng = random.Random(7)
    ids = ["n%02d" % i for i in range(40)]
    for cid in ids:
        db.upsert_concept(concept(cid))
    retired = set(rng.sample(ids, 5))
    edges = []  # (source, target, type, weight, valid_to month or None)
    for _ in range(120):
        s, t = rng.choice(ids), rng.choice(ids)
        kind, weight = rng.choice("xy"), rng.choice([0.25, 0.5, 1.0])
        end = rng.choice([None, None, 4])
        if any(e[:3] == (s, t, kind) for e in edges):
            continue
        db.assert_edge(edge(s, t, kind, weight=weight, valid_to=None if end is None else month(end)))
        edges.append((s, t, kind, weight, end))
    for cid in retired:
        db.upsert_concept(concept(cid, retired=True))

    def expected(start, depth, types, floor, valid_month):
        graph = nx.DiGraph()
        graph.add_edges_from((s, t) for s, t, kind, weight, end in edges
                             if (not types or kind in types) and weight >= floor
                             and (end is None or valid_month < end))
        return sorted(reach(graph, start, depth) - retired - {"nobody"})

    for start in ids[:12] + ["nobody"]:
        for depth in (0, 1, 2, 5):
            for types in (None, [], ["x"], ("y", "x")):
                for floor in (0.0, 0.5):
                    for valid_month in (2, 4):
                        got = db.traverse_ids(start, max_depth=depth, edge_types=types,
                                              min_weight=floor, as_of_valid=month(valid_month))
                        want = expected(start, depth, types, floor, valid_month)
                        assert got == want, (start, depth, types, floor, valid_month)
    explained = db.traverse_ids_explained(ids[0], max_depth=3, now=month(2))
    assert explained == (db.traverse_ids(ids[0], max_depth=3, now=month(2)), False)


# ---- a fork tree at recorded instants, against the edges the read plans return ----

def test_walks_on_a_fork_tree_agree_with_its_edge_reads(clocked):
    db, clock = clocked
    rng = random.Random(11)
    ids = ["c%d" % i for i in range(12)]
    for cid in ids:
        db.upsert_concept(concept(cid))
    checkpoints = []
    branches = ["main"]
    for step in range(60):
        clock.advance(datetime.timedelta(seconds=1))
        if step in (15, 35):
            name = "b%d" % step
            db.fork(name, rng.choice(branches))
            branches.append(name)
        else:
            branch = rng.choice(branches)
            on = None if branch == "main" else branch
            s, t = rng.choice(ids), rng.choice(ids)
            rows = db.edges(korvane.ReadPlan(branch=branch, valid=month(2)))
            if rng.random() < 0.3 and rows:
                s, t, kind, start, *_ = rng.choice(rows)
                db.retire_edge(s, t, kind, start, month(3), branch=on)
            elif not any(r[:2] == (s, t) for r in rows):
                db.assert_edge(edge(s, t, branch=on))
        checkpoints.append(clock.peek() - datetime.timedelta(microseconds=1))

    for branch in branches:
        for recorded in [None] + checkpoints[::7]:
            for valid in (month(2), month(5)):
                plan = korvane.ReadPlan(branch=branch, valid=valid, recorded=recorded)
                graph = nx.DiGraph((s, t) for s, t, *_ in db.edges(plan))
                for start in ids[:4]:
                    got = db.traverse_ids(start, max_depth=3, branch=branch, as_of_valid=valid,
                                          as_of_recorded=recorded)
                    assert got == sorted(reach(graph, start, 3)), (branch, recorded, valid, start)


# ---- a branch at its head, against the same branch pinned to now ----

def edge_digest(sg):
    return sorted((n, e.node, e.edge_type, e.weight, e.valid_from, e.valid_to)
                  for n in sg for e in sg.out_edges(n))


@pytest.mark.parametrize("seed", [5, 17])
def test_branch_reads_at_the_head_answer_as_the_branch_pinned_to_now(clocked, seed):
    # Nested forks whose parents go on changing after them: re-assertions with new
    # weights and intervals, retirements, keys first asserted after a fork, keys a branch
    # re-asserts that its parent changes later; ids that begin with another id.
    db, clock = clocked
    rng = random.Random(seed)
    ids = ["a", "a0", "ab", "b", "b-a", "c", "c.c", "d", "e", "f"]
    for cid in ids:
        db.upsert_concept(concept(cid))
    pairs = [(s, t) for s in ids for t in ids if s != t]
    types = ["rel", "is_a"]
    weights = [0.5, 1.0, 1.5, 2.0, 3.0]
    branches = ["main"]
    plans = []  # (branch, source, target, type, valid_from) each branch wrote

    def step():
        clock.advance(datetime.timedelta(seconds=1))
        branch = rng.choice(branches)
        on = None if branch == "main" else branch
        roll = rng.random()
        rows = db.edges(korvane.ReadPlan(branch=branch, valid=month(4)))
        if roll < 0.2 and rows:
            s, t, kind, start, *_ = rng.choice(rows)
            db.retire_edge(s, t, kind, start, month(rng.choice([3, 6])), branch=on)
        elif roll < 0.6 and plans:
            # Re-assert a key some branch wrote: on this branch it may be new, or a key
            # its ancestor changes after the fork.
            _, s, t, kind, start = rng.choice(plans)
            try:
                db.assert_edge(edge(s, t, kind, valid_from=start, weight=rng.choice(weights),
                                    branch=on))
                plans.append((branch, s, t, kind, start))
            except korvane.OverlappingIntervalError:
                pass
        else:
            s, t = rng.choice(pairs)
            kind, start = rng.choice(types), month(rng.choice([1, 2]))
            try:
                db.assert_edge(edge(s, t, kind, valid_from=start, weight=rng.choice(weights),
                                    valid_to=month(rng.choice([5, 12])), branch=on))
                plans.append((branch, s, t, kind, start))
            except korvane.OverlappingIntervalError:
                pass

    for round_ in range(4):
        for _ in range(25):
            step()
        clock.advance(datetime.timedelta(seconds=1))
        name = "b%d" % round_
        db.fork(name, rng.choice(branches))
        branches.append(name)
    for _ in range(40):
        step()

    now = db.diagnostic_query("SELECT MAX(recorded_at) FROM transaction_log")[0][0]
    for branch in branches:
        for valid in (month(2), month(5)):
            head = dict(branch=branch, as_of_valid=valid)
            pinned = dict(head, as_of_recorded=now)
            for start in ids:
                whole = db.traverse_ids(start, max_depth=3, **pinned)
                assert db.traverse_ids(start, max_depth=3, **head) == whole, (branch, start)
                for limit in (1000, 3):
                    got = db.traverse_ids_explained(start, max_depth=3, limit=limit, **head)
                    want = db.traverse_ids_explained(start, max_depth=3, limit=limit, **pinned)
                    # Which rows a ceiling keeps follows the engine's order: the report
                    # must agree, and a walk the ceiling did not stop, its ids.
                    assert got[1] == want[1] and set(got[0]) <= set(whole), (branch, start)
                    if not got[1]:
                        assert got[0] == want[0] == whole, (branch, start, limit)
                assert edge_digest(db.load_subgraph(start, 2, 10**9, **head)) == \
                    edge_digest(db.load_subgraph(start, 2, 10**9, **pinned)), (branch, start)
            # 5 stops within the branch's own rows; 1000 reads past them into its parents'.
            for limit in (None, 5, 1000):
                got = db.edges(korvane.ReadPlan(branch=branch, valid=valid, limit=limit))
                want = db.edges(korvane.ReadPlan(branch=branch, valid=valid, recorded=now,
                                                 limit=limit))
                if limit is None:
                    assert sorted(got) == sorted(want), (branch, valid)
                else:
                    assert len(got) == len(want) == min(limit, len(db.edges(
                        korvane.ReadPlan(branch=branch, valid=valid))))
                    assert set(got) <= set(db.edges(korvane.ReadPlan(branch=branch, valid=valid)))


# ---- wide levels, against a plain breadth-first walk ----

def bfs(edges, start, depth):
    """The nodes within `depth` edges of start, level by level."""
    reached, level = {start}, {start}
    for _ in range(depth):
        level = {t for s in level for t in edges.get(s, ())} - reached
        reached |= level
    return reached


def test_walks_over_levels_of_hundreds_of_nodes_agree_with_a_breadth_first_walk(clocked):
    # r reaches 700 nodes at depth 1 (more than a batch of 64 frontier nodes or 512 ids),
    # each of those two of 1,400 at depth 2, some of which lead back or on to 300 more.
    db, clock = clocked
    rng = random.Random(3)
    mids = ["m%03d" % i for i in range(700)]
    wide = ["x%04d" % i for i in range(1400)]
    tails = ["y%03d" % i for i in range(300)]
    db.write_concepts([concept(c) for c in ["r"] + mids + wide + tails])
    links = {("r", m) for m in mids}
    links |= {(m, x) for m in mids for x in rng.sample(wide, 2)}
    links |= {(x, rng.choice(mids + tails)) for x in rng.sample(wide, 500)}
    db.bulk_import([edge(s, t) for s, t in sorted(links)])
    retired = set(rng.sample(mids + wide, 150))
    db.write_concepts([concept(c, retired=True) for c in sorted(retired)])
    clock.advance(datetime.timedelta(seconds=1))
    then = clock.peek() - datetime.timedelta(microseconds=1)
    links_then, retired_then = set(links), set(retired)

    # After the instant: links closed, links added, concepts retired and restored.
    closed = set(rng.sample(sorted(links), 400))
    for s, t in sorted(closed):
        db.retire_edge(s, t, "rel", JAN, month(3))
    added = {(x, rng.choice(tails)) for x in rng.sample(wide, 300)} - links
    db.bulk_import([edge(s, t) for s, t in sorted(added)])
    links = (links - closed) | added
    restored = set(rng.sample(sorted(retired), 50))
    newly = set(rng.sample(sorted(set(mids + wide) - retired), 100))
    db.write_concepts([concept(c) for c in sorted(restored)] +
                      [concept(c, retired=True) for c in sorted(newly)])
    retired = (retired - restored) | newly

    def adjacency(pairs):
        out = {}
        for s, t in pairs:
            out.setdefault(s, set()).add(t)
        return out

    for recorded, pairs, gone in ((None, links, retired), (then, links_then, retired_then)):
        out = adjacency(pairs)
        for depth in (1, 2, 3, 5):
            walked = bfs(out, "r", depth)
            want = sorted(walked - gone)
            assert len(want) > 512
            at = {"as_of_recorded": recorded, "now": month(5)}
            assert db.traverse_ids("r", max_depth=depth, **at) == want, (recorded, depth)
            assert db.traverse_ids_explained("r", max_depth=depth, limit=2**40, **at) == \
                (want, False)
            mode = korvane.AttributeMode.AT_TIME
            hydrated = db.traverse("r", max_depth=depth, attribute_mode=mode, **at)
            assert [n.id for n in hydrated] == want
            # The load holds every edge leaving a walked node, the last level's too, and
            # the live concepts at their ends.
            ends = {(s, t) for s in walked for t in out.get(s, ())}
            held = {(s, t) for s, t in ends if not {s, t} & gone}
            loaded = db.load_subgraph("r", depth, 10**9, attribute_mode=mode, **at)
            assert list(loaded) == sorted((walked | {t for _, t in ends}) - gone)
            assert {(s, e.node) for s in loaded for e in loaded.out_edges(s)} == held


def test_a_walk_follows_more_edge_types_than_a_compound_select_holds(clocked):
    """600 types, past the engine's 500 terms of a compound SELECT: one type per seek
    never means one term per type. The walk reaches through the list's first and last
    type, never through a type outside it, at the head, at an instant and on a branch."""
    db, clock = clocked
    types = ["r%d" % i for i in range(600)]
    db.write_concepts([concept(c) for c in "stuvx"])
    db.write_bulk_atomic([edge("s", "t", "r0"), edge("t", "u", "r599"), edge("s", "x", "other")])
    db.fork("b")
    db.assert_edge(edge("u", "v", "r300", branch="b"))
    clock.advance(datetime.timedelta(seconds=1))
    then = clock.peek() - datetime.timedelta(microseconds=1)
    db.write_bulk_atomic([edge("u", "x", "r1"), edge("u", "x", "r2", branch="b")])
    for branch, recorded, want in [("main", None, "stux"), ("main", then, "stu"),
                                   ("b", None, "stuvx"), ("b", then, "stuv")]:
        at = dict(edge_types=types, branch=branch, as_of_recorded=recorded)
        assert db.traverse_ids("s", max_depth=4, **at) == list(want), (branch, recorded)
        assert db.traverse_ids_explained("s", max_depth=4, limit=9, **at) == (list(want), False)
        loaded = db.load_subgraph("s", 4, 1 << 20, **at)
        assert list(loaded) == list(want), (branch, recorded)


# ---- limit ----

def test_explained_reports_exactly_whether_limit_stopped_the_walk(db):
    # s walks (s,0), (t1,1), (t2,1), (t1,2): four rows, three ids.
    for cid in ("s", "t1", "t2"):
        db.upsert_concept(concept(cid))
    for s, t in (("s", "t1"), ("s", "t2"), ("t2", "t1")):
        db.assert_edge(edge(s, t))
    for limit, truncated in ((0, True), (3, True), (4, False), (5, False), (2**64 - 1, False)):
        ids, flag = db.traverse_ids_explained("s", limit=limit)
        assert flag is truncated, limit
        assert len(ids) <= limit
        if not truncated:
            assert ids == ["s", "t1", "t2"] == db.traverse_ids("s", limit=limit)
    assert db.traverse_ids_explained("s", limit=3)[0] == ["s", "t1", "t2"]  # cut all the same
    assert [n.id for n in db.traverse("s", limit=0)] == []


def part_rows(edges, start, max_depth):
    """The rows of the walk as written: one per node and depth, up to max_depth."""
    level, rows = {start}, 1
    for _ in range(max_depth):
        level = {t for s, t in edges if s in level}
        if not level:
            break
        rows += len(level)
    return rows


# Each start reaches a cycle, so the walk holds rows at every depth, past any cut the store
# puts on a deep walk's bound: a 2-cycle; one with a level of 20 leaves every other depth;
# cycles of 2 and 3 from one node (levels that repeat every 6 depths after a few).
CYCLES = {
    "two": [("a", "b"), ("b", "a")],
    "leaves": [("a", "b"), ("b", "a")] + [("b", "c%02d" % i) for i in range(20)],
    "coprime": [("a", "b"), ("b", "a"), ("a", "c"), ("c", "d"), ("d", "a"), ("d", "e")],
}


@pytest.mark.parametrize("graph", list(CYCLES))
def test_a_deep_walk_reports_its_ceiling_exactly_past_any_depth_cut(db, graph):
    edges = CYCLES[graph]
    for cid in sorted({n for e in edges for n in e}):
        db.upsert_concept(concept(cid))
    for s, t in edges:
        db.assert_edge(edge(s, t))
    # Where the store cuts a deep walk's depth bound (no relation it reads has more rows):
    # a ceiling equal to the rows up to the cut must still see the rows past it.
    [(cut,)] = db.diagnostic_query(
        "SELECT MAX(64, (SELECT MAX(rowid) FROM links_current) + "
        "(SELECT MAX(seq_id) FROM transaction_log))")
    for depth in (65, 100, 150, 301):
        rows = part_rows(edges, "a", depth)
        at_cut = part_rows(edges, "a", min(cut, depth))
        for limit in (66, rows - 1, rows, rows + 1, at_cut - 1, at_cut, at_cut + 1):
            ids, truncated = db.traverse_ids_explained("a", max_depth=depth, limit=limit)
            assert truncated is (rows > limit), (depth, limit, rows)
            if not truncated:
                assert ids == db.traverse_ids("a", max_depth=depth)
    reach = db.traverse_ids("a", max_depth=2**64 - 1)
    assert db.traverse_ids_explained("a", max_depth=2**64 - 1, limit=1000) == (reach, True)
    if graph == "two":  # exactly one row per depth: 2^64 rows, then 2^64 - 1
        assert db.traverse_ids_explained("a", max_depth=2**64 - 1, limit=2**64 - 1)[1] is True
        assert db.traverse_ids_explained("a", max_depth=2**64 - 2, limit=2**64 - 1)[1] is False


def hang_rings(db, lengths, into=False):
    """Rings of the given lengths hung off "s" (s -> the ring's first node, round the ring);
    with `into`, the last node of every ring also leads to "z"."""
    edges, ids = [], ["s"] + (["z"] if into else [])
    for length in lengths:
        ring = ["r%d_%d" % (length, i) for i in range(length)]
        ids += ring
        edges.append(edge("s", ring[0]))
        edges += [edge(a, b) for a, b in zip(ring, ring[1:] + ring[:1])]
        if into:
            edges.append(edge(ring[-1], "z"))
    db.write_concepts([concept(cid) for cid in ids])
    db.bulk_import(edges)
    return sorted(ids)


PRIMES_TO_19 = (2, 3, 5, 7, 11, 13, 17, 19)


def test_coprime_rings_report_a_ceiling_past_the_cut_exactly(db):
    # 78 nodes; each ring holds one row at every depth past 0, so depths 0..d hold 1 + 8d
    # rows, while the sets of nodes repeat only every 9,699,690 depths.
    ids = hang_rings(db, PRIMES_TO_19)
    for depth in (10**6, 9_699_691, 2**60):
        rows = 1 + 8 * depth
        assert db.traverse_ids_explained("s", max_depth=depth, limit=rows - 1) == (ids, True)
        assert db.traverse_ids_explained("s", max_depth=depth, limit=rows) == (ids, False)


CTRL_C_WALKS = {
    "traverse_ids_explained": lambda db, depth, limit: db.traverse_ids_explained(
        "s", max_depth=depth, limit=limit),
    "search_filtered": lambda db, depth, limit: db.search_filtered(
        "m", [1.0, 0.0], "s", max_depth=depth, probe_cap=limit),
}


@pytest.mark.parametrize("walk", list(CTRL_C_WALKS))
def test_ctrl_c_stops_the_count_of_rows_past_the_cut(db, walk):
    # Rings of the primes to 37 into one node: the rings hold 12 rows a depth, "z" one at
    # between half and all depths, so a ceiling between leaves the count to walk the lcm
    # of the periods (7.4e12 depths: hours). The signal stops it, and the handle goes on.
    ids = hang_rings(db, PRIMES_TO_19 + (23, 29, 31, 37), into=True)
    db.register_model("m", 2)
    depth = 2**58
    limit = 1 + 12 * depth + depth // 10 * 7
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            CTRL_C_WALKS[walk](db, depth, limit)
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    first = sorted(["r%d_0" % p for p in PRIMES_TO_19 + (23, 29, 31, 37)] + ["s"])
    assert db.traverse_ids_explained("s", max_depth=1, limit=14) == (first, False)
    # traverse drops the report, so it never counts those rows.
    assert [n.id for n in db.traverse("s", max_depth=depth, limit=limit)] == ids


def test_the_filtered_search_probe_reports_its_cap_past_a_depth_cut(db):
    for cid in "ab":
        db.upsert_concept(concept(cid))
    db.assert_edge(edge("a", "b"))
    db.assert_edge(edge("b", "a"))
    db.register_model("m", 2)
    db.upsert_embeddings("m", [("a", [1.0, 0.0]), ("b", [0.0, 1.0])])
    for probe_cap, capped in ((66, True), (100, True), (101, False)):
        hits, plan = db.search_filtered("m", [1.0, 0.0], "a", max_depth=100, probe_cap=probe_cap)
        assert [h.concept_id for h in hits] == ["a", "b"]
        assert plan.candidates_capped is capped, probe_cap


# ---- traverse ----

def test_traverse_hydrates_under_each_mode(clocked):
    db, clock = clocked
    db.upsert_concept(concept("a", content="first", extra='{"k": [1, 2]}'))
    db.upsert_concept(concept("b", valid_to=month(3)))
    db.assert_edge(edge("a", "b"))
    clock.advance(datetime.timedelta(seconds=1))
    before = clock.peek() - datetime.timedelta(microseconds=1)
    db.upsert_concept(korvane.ConceptUpsert("a", "A2", content="second", valid_from=JAN))

    def titles(**kwargs):
        return [(n.id, n.title, n.content) for n in db.traverse("a", now=month(2), **kwargs)]

    live = [("a", "A2", "second"), ("b", "B", "")]
    assert titles() == live
    assert titles(attribute_mode=korvane.AttributeMode.CURRENT, as_of_valid=month(4)) == live
    assert titles(attribute_mode=korvane.AttributeMode.AT_TIME, as_of_valid=month(4)) == \
        [("a", "A2", "second")]
    assert titles(attribute_mode=korvane.AttributeMode.AT_TIME, as_of_recorded=before) == \
        [("a", "A", "first"), ("b", "B", "")]
    [past] = db.traverse("a", max_depth=0, attribute_mode=korvane.AttributeMode.AT_TIME,
                         as_of_recorded=before, now=month(2))
    assert (past.extra, past.embedding_model) == ('{"k":[1,2]}', None)

    for stated in ({"as_of_valid": month(2)}, {"as_of_recorded": before}):
        with pytest.raises(korvane.AttributeModeUnstatedError):
            db.traverse("a", **stated)
        assert db.traverse_ids("a", **stated) == ["a", "b"]  # topology needs no mode


def test_traverse_refuses_omit_before_anything_else(clocked):
    db, clock = clocked
    before = clock.peek()
    message = ("traverse() cannot hydrate under AttributeMode.OMIT: there are no attributes to "
               "return, so the answer would be an empty list that you could not tell apart from "
               "a traversal that reached nothing. Use traverse_ids(), which returns the ids OMIT "
               "is for.")
    with pytest.raises(ValueError) as refused:
        db.traverse("a", attribute_mode=korvane.AttributeMode.OMIT, as_of_valid="not an instant")
    assert str(refused.value) == message
    assert clock.peek() == before


# ---- stamps and arguments ----

def test_a_missing_now_takes_one_stamp_even_beside_as_of_valid(clocked):
    db, clock = clocked
    for call in (lambda: db.traverse_ids("a", as_of_valid=JAN),
                 lambda: db.traverse_ids_explained("a"),
                 lambda: db.traverse("a", attribute_mode=korvane.AttributeMode.AT_TIME,
                                     as_of_valid=JAN)):
        before = clock.peek()
        call()
        assert clock.peek() - before == datetime.timedelta(microseconds=1)
    before = clock.peek()
    db.traverse_ids("a", now=JAN)
    assert clock.peek() == before


@pytest.mark.parametrize("method", ["traverse_ids", "traverse_ids_explained", "traverse"])
@pytest.mark.parametrize("kwargs,error,named", [
    ({"max_depth": -1}, OverflowError, "max_depth"),
    ({"max_depth": 2**64}, OverflowError, "max_depth"),
    ({"max_depth": None}, TypeError, "max_depth"),
    ({"max_depth": 1.5}, TypeError, "max_depth"),
    ({"edge_types": "rel"}, TypeError, "edge_types"),
    ({"edge_types": ["rel", 3]}, TypeError, "edge_types[1]"),
    ({"min_weight": None}, TypeError, "min_weight"),
    ({"min_weight": float("nan")}, ValueError, "min_weight"),
    ({"limit": -1}, OverflowError, "limit"),
    ({"branch": 5}, TypeError, "branch"),
    ({"as_of_valid": "yesterday"}, korvane.InvalidTimestampError, "yesterday"),
    ({"now": datetime.datetime(2024, 1, 1)}, korvane.InvalidTimestampError, ""),
    ({"start_node": 5}, TypeError, "start_node"),
    ({"depth": 1}, TypeError, "depth"),
])
def test_arguments_are_refused_naming_them(db, method, kwargs, error, named):
    call = {"start_node": "a", **kwargs}
    with pytest.raises(error) as refused:
        getattr(db, method)(**call)
    assert named in str(refused.value)


def test_argument_forms_that_are_accepted(db):
    for cid in "ab":
        db.upsert_concept(concept(cid))
    db.assert_edge(edge("a", "b"))
    every = db.traverse_ids("a")
    assert every == ["a", "b"]
    assert db.traverse_ids("a", edge_types=[]) == every == db.traverse_ids("a", edge_types=None)
    assert db.traverse_ids("a", edge_types=("rel",)) == every
    assert db.traverse_ids("a", max_depth=True, min_weight=1) == every
    assert db.traverse_ids("a", max_depth=2**64 - 1, limit=2**64 - 1) == every
    with pytest.raises(TypeError):
        db.traverse_ids("a", 2)  # max_depth is keyword-only
    with pytest.raises(korvane.UnknownBranchError) as unknown:
        db.traverse_ids("a", branch="nope")
    assert "nope" in str(unknown.value)
