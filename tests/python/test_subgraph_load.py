"""Subgraph loading and the Subgraph, NodeData and EdgeRef classes: the byte estimate to
the byte and the budget it is checked against, the weight guard, the attribute modes
live and at a recorded instant, the frontier's edges, lineages, and the accessors."""

import datetime
import sqlite3

import networkx as nx
import pytest

import korvane
from conftest import JAN, concept, edge

OPEN = "9999-12-31T23:59:59.999999Z"
MODE = korvane.AttributeMode


def string_cost(text):
    return len(text.encode()) * 2 + 28


@pytest.fixture
def clocked(db_path):
    clock = korvane._FakeClock("2030-01-01T00:00:00Z")
    db = korvane.Database._open_with_clock(db_path, clock, snapshot_every_entries=None)
    yield db, clock
    db.close()


def last_stamp(clock):
    return clock.peek() - datetime.timedelta(microseconds=1)


# ---- the estimate and the budget ----

# a -rel-> b: the edge costs 48 plus its five new strings; each node 144 plus its id,
# title ("A", "B") and two instants.
EDGE = 48 + string_cost("a") + string_cost("b") + string_cost("rel") + string_cost(JAN) \
    + string_cost(OPEN)
NODE = 144 + 1 + 1 + len(JAN) + len(OPEN)


@pytest.fixture
def pair(db):
    db.upsert_concept(concept("a", content="body", extra='{"k":1}'))
    db.upsert_concept(concept("b"))
    db.assert_edge(edge("a", "b"))
    return db


def test_the_estimate_is_charged_to_the_byte(pair):
    assert EDGE == 306 and NODE == 200
    sg = pair.load_subgraph("a", 1, EDGE + 2 * NODE)
    assert sg.estimated_bytes() == EDGE + 2 * NODE
    with_text = pair.load_subgraph("a", 1, 10_000, content=True, extra=True)
    # "body" and '{"k":1}' on a; "" and "{}" on b.
    assert with_text.estimated_bytes() == EDGE + 2 * NODE + len("body") + len('{"k":1}') + 2


@pytest.mark.parametrize("budget,estimate", [
    (0, EDGE),                   # the first edge
    (EDGE - 1, EDGE),
    (EDGE + NODE - 1, EDGE + NODE),
    (EDGE + 2 * NODE - 1, EDGE + 2 * NODE),  # the last node
])
def test_the_budget_stops_the_load_where_the_estimate_passes_it(pair, budget, estimate):
    with pytest.raises(korvane.SubgraphTooLargeError) as refused:
        pair.load_subgraph("a", 1, budget)
    assert (refused.value.n, refused.value.budget) == (estimate, budget)
    assert str(refused.value) == "subgraph exceeds budget (%d > %d)" % (estimate, budget)


def test_budget_without_edges(pair):
    pair.upsert_concept(concept("lone"))
    assert len(pair.load_subgraph("nobody", 3, 0)) == 0  # nothing is charged
    with pytest.raises(korvane.SubgraphTooLargeError) as refused:
        pair.load_subgraph("lone", 3, 0)
    assert refused.value.n == 144 + 4 + 4 + len(JAN) + len(OPEN)
    sg = pair.load_subgraph("lone", 3, 1000)
    assert list(sg) == ["lone"] and sg.edge_count() == 0


# ---- what is loaded ----

def test_the_frontier_edges_and_parallel_paths(db):
    for cid in "abcd":
        db.upsert_concept(concept(cid))
    for s, t, kind in (("a", "b", "rel"), ("b", "c", "rel"), ("a", "c", "rel"), ("c", "d", "rel"),
                       ("a", "b", "other")):
        db.assert_edge(edge(s, t, kind))
    sg = db.load_subgraph("a", 1, 1 << 20)
    # b and c are at the depth bound: their out-edges come along, d with them.
    assert list(sg) == ["a", "b", "c", "d"]
    assert sg.edge_count() == 5 and sg.is_closed()
    assert [(e.node, e.edge_type) for e in sg.out_edges("a")] == \
        [("b", "other"), ("b", "rel"), ("c", "rel")]
    assert [(e.node, e.edge_type) for e in sg.in_edges("c")] == [("a", "rel"), ("b", "rel")]
    # c is walked at depths 1 and 2; its edge is loaded once.
    assert len(db.load_subgraph("a", 2, 1 << 20).out_edges("c")) == 1
    typed = db.load_subgraph("a", 3, 1 << 20, edge_types=["other"])
    assert list(typed) == ["a", "b"] and typed.edge_count() == 1


def test_negative_weights_are_refused_unless_a_floor_filters_them(pair, db_path):
    # Written behind the store's back: the links table refuses a negative weight itself.
    conn = sqlite3.connect(db_path)
    conn.execute("UPDATE links_current SET weight = -1.0 WHERE source_id = 'a'")
    conn.commit()
    conn.close()
    with pytest.raises(korvane.NegativeEdgeWeightError) as refused:
        pair.load_subgraph("a", 1, 1 << 20)
    assert (refused.value.source_id, refused.value.target_id, refused.value.weight) == \
        ("a", "b", -1.0)
    filtered = pair.load_subgraph("a", 1, 1 << 20, min_weight=0.0)
    assert list(filtered) == ["a"] and filtered.edge_count() == 0
    with pytest.raises(korvane.NegativeEdgeWeightError):
        pair.load_subgraph("a", 1, 1 << 20, min_weight=-5)


def test_attribute_modes_live_and_at_a_recorded_instant(clocked):
    db, clock = clocked
    db.upsert_concept(concept("a", content="old", extra='{"z":1,"a":2}'))
    db.upsert_concept(concept("b"))
    db.upsert_concept(concept("gone"))
    db.assert_edge(edge("a", "b"))
    db.assert_edge(edge("a", "gone"))
    clock.advance(datetime.timedelta(seconds=1))
    before = last_stamp(clock)
    db.upsert_concept(korvane.ConceptUpsert("a", "A2", content="new", valid_from=JAN))
    db.upsert_concept(concept("gone", retired=True))

    def nodes(sg):
        return {cid: (sg.node(cid).title, sg.node(cid).content, sg.node(cid).extra) for cid in sg}

    live = db.load_subgraph("a", 1, 1 << 20, content=True, extra=True)
    assert nodes(live) == {"a": ("A2", "new", '{"z":1,"a":2}'), "b": ("B", "", "{}")}
    assert [e.node for e in live.out_edges("a")] == ["b"]  # the retired end is pruned
    assert nodes(db.load_subgraph("a", 1, 1 << 20, as_of_valid=JAN)) == \
        {"a": ("A2", None, None), "b": ("B", None, None)}  # no mode stated: CURRENT
    for mode in (MODE.OMIT, MODE.AT_TIME):  # without a recorded instant: live rows
        assert nodes(db.load_subgraph("a", 1, 1 << 20, attribute_mode=mode)) == \
            {"a": ("A2", None, None), "b": ("B", None, None)}

    past = db.load_subgraph("a", 1, 1 << 20, as_of_recorded=before, attribute_mode=MODE.AT_TIME,
                            content=True, extra=True)
    assert nodes(past) == {"a": ("A", "old", '{"a":2,"z":1}'), "b": ("B", "", "{}"),
                           "gone": ("GONE", "", "{}")}
    assert past.node("a").valid_from == korvane._render_timestamp(JAN)
    assert past.node("a").valid_to is None

    bare = db.load_subgraph("a", 1, 1 << 20, as_of_recorded=before, attribute_mode=MODE.OMIT)
    assert list(bare) == ["a", "b", "gone"] and bare.edge_count() == 2
    node = bare.node("gone")
    assert (node.title, node.valid_from, node.valid_to, node.content, node.extra) == \
        ("", None, None, None, None)
    assert bare.estimated_bytes() == sum(144 + len(c) for c in bare) + 2 * 48 + sum(
        string_cost(s) for s in ("a", "b", "rel", JAN, OPEN, "gone"))
    assert list(db.load_subgraph("nobody", 1, 1 << 20, as_of_recorded=before,
                                 attribute_mode=MODE.OMIT)) == ["nobody"]


def test_the_lineage_is_resolved_before_the_reach_of_the_hot_log(clocked, db_path):
    db, clock = clocked
    db.upsert_concept(concept("a"))
    db.upsert_concept(concept("b"))
    db.assert_edge(edge("a", "b"))
    conn = sqlite3.connect(db_path, isolation_level=None)
    conn.execute("BEGIN IMMEDIATE")
    conn.execute("CREATE TABLE korvane_archive_session (x)")
    conn.execute("DELETE FROM transaction_log WHERE seq_id = (SELECT MIN(seq_id) FROM transaction_log)")
    conn.execute("DROP TABLE korvane_archive_session")
    conn.execute("COMMIT")
    conn.close()
    early = "2020-01-01T00:00:00Z"
    with pytest.raises(korvane.UnknownBranchError):
        db.load_subgraph("a", 1, 0, branch="nope", as_of_recorded=early)
    with pytest.raises(korvane.RecordedInstantUnreachableError):
        db.load_subgraph("a", 1, 0, as_of_recorded=early)  # before the budget is charged
    # The traversals check the reach first.
    with pytest.raises(korvane.RecordedInstantUnreachableError):
        db.traverse_ids("a", branch="nope", as_of_recorded=early)


# ---- lineages, against the edge reads ----

def test_a_branch_load_matches_its_edge_reads(clocked):
    db, clock = clocked
    for cid in "abcde":
        db.upsert_concept(concept(cid))
    for s, t in (("a", "b"), ("b", "c"), ("c", "d")):
        db.assert_edge(edge(s, t))
    db.fork("x")
    db.retire_edge("b", "c", "rel", JAN, "2024-03-01T00:00:00Z", branch="x")
    db.assert_edge(edge("b", "e", branch="x"))
    db.assert_edge(edge("a", "e"))  # main, after the fork
    recorded = last_stamp(clock)
    for branch in ("main", "x"):
        for valid in ("2024-02-01T00:00:00Z", "2024-06-01T00:00:00Z"):
            rows = db.edges(korvane.ReadPlan(branch=branch, valid=valid))
            graph = nx.DiGraph((s, t) for s, t, *_ in rows)
            near = nx.single_source_shortest_path_length(graph, "a", cutoff=2)
            want = sorted((s, t) for s, t in graph.edges if s in near)
            for at in (None, recorded):
                sg = db.load_subgraph("a", 2, 1 << 20, branch=branch, as_of_valid=valid,
                                      as_of_recorded=at, attribute_mode=MODE.CURRENT)
                got = sorted((s, e.node) for s in sg for e in sg.out_edges(s))
                assert got == want, (branch, valid, at)


# ---- the classes ----

def test_subgraph_accessors_and_value_classes(db, db_path):
    for cid in "abc":
        db.upsert_concept(concept(cid))
    db.assert_edge(edge("a", "b", weight=1.0))
    db.assert_edge(edge("a", "a", weight=2.0))
    db.assert_edge(edge("b", "a", "back", weight=0.5))
    sg = db.load_subgraph("a", 1, 1 << 20)
    db.close()  # a loaded subgraph is a value: it outlives the handle

    assert len(sg) == 2 and list(sg) == ["a", "b"] and "a" in sg and "c" not in sg
    with pytest.raises(TypeError):
        1 in sg  # noqa: B015
    assert repr(sg) == "<korvane.Subgraph nodes=2 edges=3>"
    assert sg.degree("a") == 4 and sg.degree("zz") == 0  # the self-loop counts twice
    assert sg.weighted_degree("a") == 1.0 + 2.0 + 2.0 + 0.5
    assert sum(sg.weighted_degree(n) for n in sg) == 2 * sg.total_weight() == 7.0
    assert str(sg.weighted_degree("zz")) == "-0.0" and sg.out_edges("zz") == [] and \
        sg.in_edges("zz") == [] and sg.node("zz") is None
    with pytest.raises(TypeError, match="'node'"):
        sg.degree(5)

    first, second = sg.out_edges("a"), sg.out_edges("a")
    assert first == second and first[0] is not second[0]
    assert repr(first[0]) == '<korvane.EdgeRef node="a" type="rel" weight=2>'
    assert (first[1].node, first[1].edge_type, first[1].weight, first[1].valid_to) == \
        ("b", "rel", 1.0, None)
    assert first[1].valid_from == korvane._render_timestamp(JAN)
    assert first[0] != first[1]
    with pytest.raises(TypeError):
        hash(first[0])
    node = sg.node("a")
    assert repr(node) == '<korvane.NodeData title="A">' and node == sg.node("a")
    with pytest.raises(TypeError):
        hash(node)
    assert {sg: 1}[sg] == 1  # compared and hashed by identity

    as_dict = sg.to_dict()
    assert list(as_dict) == ["nodes", "out_adj", "in_adj"]
    assert list(as_dict["nodes"]) == ["a", "b"] and as_dict["nodes"]["a"] == sg.node("a")
    assert as_dict["nodes"]["a"] is not sg.node("a")
    assert as_dict["out_adj"]["a"] == sg.out_edges("a")
    assert list(as_dict["in_adj"]) == ["a", "b"]
    for cls in (korvane.Subgraph, korvane.NodeData, korvane.EdgeRef):
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("args,kwargs,error,named", [
    (("a", -1, 10), {}, OverflowError, "max_hops"),
    (("a", 1, -1), {}, OverflowError, "byte_budget"),
    (("a", 1), {}, TypeError, "byte_budget"),
    (("a", 1, None), {}, TypeError, "byte_budget"),
    (("a", 1, 10), {"edge_types": "rel"}, TypeError, "edge_types"),
    (("a", 1, 10), {"content": 1}, TypeError, "content"),
    (("a", 1, 10), {"attribute_mode": 0}, TypeError, "attribute_mode"),
    (("a", 1, 10), {"as_of_recorded": "nope"}, korvane.InvalidTimestampError, "nope"),
])
def test_load_subgraph_refuses_arguments_naming_them(db, args, kwargs, error, named):
    with pytest.raises(error) as refused:
        db.load_subgraph(*args, **kwargs)
    assert named in str(refused.value)
