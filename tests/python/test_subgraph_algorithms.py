"""The Subgraph's algorithm methods against networkx on generated graphs (Dijkstra's
distances, strongly connected components, k-cores, modularity of a given partition,
local-moving communities), A* with and without a heuristic and the heuristic's error
slot, the argument errors, and two threads running algorithms on one subgraph at once."""

import gc
import math
import random
import threading

import networkx as nx
import pytest

import korvane
from conftest import concept, edge

ROOT = "_root"


def load_graph(db, edges, nodes=()):
    """Writes `edges` (source, target, weight) and their nodes, plus a root with an edge to
    every node so that one load from it holds them all, and loads the subgraph."""
    ids = sorted({n for s, t, _ in edges for n in (s, t)} | set(nodes))
    db.write_concepts([concept(n) for n in ids + [ROOT]])
    rows = [edge(s, t, "rel", weight=w) for s, t, w in edges]
    rows += [edge(ROOT, n, "root", weight=1e6) for n in ids]
    db.bulk_import(rows)
    return db.load_subgraph(ROOT, 2, 1 << 40)


def as_networkx(sg, cls=nx.DiGraph):
    """The subgraph as loaded, as a networkx graph of the same edges."""
    g = cls()
    g.add_nodes_from(sg)
    for source, refs in sg.to_dict()["out_adj"].items():
        for ref in refs:
            g.add_edge(source, ref.node, weight=ref.weight)
    return g


def random_edges(seed, n, m, weights=True):
    rng = random.Random(seed)
    pairs = set()
    while len(pairs) < m:
        s, t = rng.randrange(n), rng.randrange(n)
        if s != t:
            pairs.add((f"n{s:03d}", f"n{t:03d}"))
    return [(s, t, rng.choice([0.5, 1.0, 2.0, 3.5]) if weights else 1.0) for s, t in sorted(pairs)]


def planted_edges(seed, groups, size, m, inside=0.85):
    rng = random.Random(seed)
    pairs = set()
    while len(pairs) < m:
        s = rng.randrange(groups * size)
        t = (s // size * size + rng.randrange(size)) if rng.random() < inside \
            else rng.randrange(groups * size)
        if s != t:
            pairs.add((f"p{s:04d}", f"p{t:04d}"))
    return [(s, t, rng.uniform(0.5, 2.0)) for s, t in sorted(pairs)]


@pytest.fixture(scope="module")
def generated(tmp_path_factory):
    """Three random graphs of growing density, each with its networkx twin."""
    out = []
    for seed, n, m in [(1, 60, 150), (2, 120, 600), (3, 200, 1500)]:
        path = str(tmp_path_factory.mktemp("graphs") / f"g{seed}.db")
        db = korvane.Database.open(path, snapshot_every_entries=None)
        sg = load_graph(db, random_edges(seed, n, m))
        db.close()
        out.append((sg, as_networkx(sg)))
    return out


def test_dijkstra_matches_networkx(generated):
    for sg, g in generated:
        for start in ["n000", "n007", ROOT]:
            got = sg.dijkstra(start)
            want = nx.single_source_dijkstra_path_length(g, start, weight="weight")
            assert got == pytest.approx(want, rel=1e-12)
            assert list(got) == sorted(got)
    sg = generated[0][0]
    assert sg.dijkstra("absent") == {}


def test_scc_and_k_core_match_networkx(generated):
    for sg, g in generated:
        want = sorted(sorted(c) for c in nx.strongly_connected_components(g))
        assert sg.scc() == want
        for k in [0, 2, 5, 9, 10 ** 6]:
            assert sg.k_core(k) == set(nx.k_core(g, k).nodes), k


def undirected(sg):
    """Each directed edge as one undirected edge, as modularity reads the graph."""
    return as_networkx(sg, nx.MultiGraph)


def test_modularity_of_a_given_partition_matches_networkx(generated):
    for sg, _ in generated:
        rng = random.Random(5)
        ids = list(sg)
        partition = {n: rng.randrange(4) for n in ids}
        groups = {}
        for n, c in partition.items():
            groups.setdefault(c, set()).add(n)
        want = nx.community.modularity(undirected(sg), groups.values(), weight="weight")
        assert abs(sg.modularity(partition) - want) < 1e-9
        # The dict's order does not matter, and unknown ids are ignored.
        shuffled = dict(sorted(partition.items(), key=lambda _: rng.random()))
        assert sg.modularity({**shuffled, "unknown": 3}) == sg.modularity(partition)


def test_louvain_scores_as_networkx_and_is_deterministic(tmp_path):
    db = korvane.Database.open(str(tmp_path / "p.db"), snapshot_every_entries=None)
    sg = load_graph(db, planted_edges(9, groups=8, size=25, m=1600))
    db.close()
    labels = sg.louvain()
    assert list(labels) == sorted(labels) and set(labels) == set(sg)
    assert sg.louvain() == labels
    # Labels are numbered by first appearance in id order.
    seen = []
    for n in labels:
        if labels[n] not in seen:
            seen.append(labels[n])
    assert seen == list(range(len(seen)))
    ours = sg.modularity(labels)
    theirs = nx.community.modularity(
        undirected(sg), nx.community.louvain_communities(undirected(sg), weight="weight", seed=1),
        weight="weight")
    assert ours >= theirs - 0.02, (ours, theirs)


def test_edge_cases_of_the_methods(db):
    sg = load_graph(db, [("a", "b", 1.0), ("b", "a", 2.0)], nodes=["lone"])
    assert sg.dijkstra("lone") == {"lone": 0.0}
    assert sg.k_core(0) == set(sg)
    assert sg.scc() == [[ROOT], ["a", "b"], ["lone"]]
    assert isinstance(sg.modularity(sg.louvain()), float)
    rest = set(sg) - {"a", "b"}
    want = nx.community.modularity(undirected(sg), [{"a", "b"}, rest], weight="weight")
    assert abs(sg.modularity({"a": 0, "b": 0, **{n: 1 for n in rest}}) - want) < 1e-9


def test_results_keep_their_ids_after_the_subgraph_goes(db):
    # The results share the subgraph's id strings: they must hold their own references,
    # in byte order of the ids ("10" < "9" < "B" < "_root" < "a" < "é").
    sg = load_graph(db, [("B", "a", 1.0), ("a", "10", 2.0), ("10", "9", 0.5), ("9", "B", 1.0),
                         ("é", "a", 3.0)], nodes=["lone"])
    results = [list(sg), sg.dijkstra("B"), sg.scc(), sg.k_core(3), sg.louvain(), list(sg)]
    seen = repr(results)
    del sg
    gc.collect()
    assert repr(results) == seen
    ids, distances, components, core, _, again = results
    assert ids == again == ["10", "9", "B", ROOT, "a", "lone", "é"]
    assert list(distances.items()) == [("10", 3.0), ("9", 3.5), ("B", 0.0), ("a", 1.0)]
    assert components == [["10", "9", "B", "a"], [ROOT], ["lone"], ["é"]]
    assert core == {"10", "9", "B", "a", ROOT}


def test_modularity_and_louvain_without_edge_weight(db):
    db.write_concepts([concept("x"), concept("y")])
    sg = db.load_subgraph("x", 1, 1 << 20)
    assert sg.modularity({"x": 0}) == 0.0
    assert sg.louvain() == {"x": 0}


# ---- A* ----

def test_astar_matches_dijkstra(generated):
    for sg, g in generated:
        distances = sg.dijkstra("n000")
        for goal in ["n001", "n050", "n059", ROOT]:
            found = sg.astar("n000", goal)
            if goal not in distances:
                assert found is None
                continue
            cost, path = found
            assert cost == pytest.approx(distances[goal], rel=1e-12)
            assert path[0] == "n000" and path[-1] == goal
            walked = sum(g[u][v]["weight"] for u, v in zip(path, path[1:]))
            assert walked == pytest.approx(cost, rel=1e-12)


@pytest.fixture
def chain(db):
    return load_graph(db, [("a", "b", 1.0), ("b", "c", 1.0), ("a", "c", 5.0)], nodes=["lone"])


def test_astar_with_a_heuristic(chain):
    calls = []

    def zero(node, goal):
        calls.append((node, goal))
        return 0  # an int is a number

    assert chain.astar("a", "c", zero) == (2.0, ["a", "b", "c"])
    assert calls[0] == ("a", "c") and all(isinstance(n, str) for n, _ in calls)
    calls.clear()
    assert chain.astar("a", "a", heuristic=zero) == (0.0, ["a"])
    assert calls == [("a", "a")]
    calls.clear()
    assert chain.astar("a", "absent", zero) is None and calls == []
    assert chain.astar("c", "a") is None
    assert chain.astar("a", "lone", zero) is None


def test_the_heuristic_error_slot(chain):
    def nan_at_b(node, goal):
        return math.nan if node == "b" else 0.0

    with pytest.raises(ValueError) as raised:
        chain.astar("a", "c", nan_at_b)
    assert str(raised.value) == (
        'heuristic("b", "c") returned NaN; it must be a finite number. A NaN makes the priority '
        "queue's ordering incoherent, and an infinite estimate is never admissible.")
    with pytest.raises(ValueError, match=r'returned -inf;'):
        chain.astar("a", "c", lambda n, g: -math.inf)

    calls = []

    def fails_second(node, goal):
        calls.append(node)
        if len(calls) == 2:
            raise KeyError(node)
        return 0.0

    with pytest.raises(KeyError):
        chain.astar("a", "c", fails_second)
    assert len(calls) == 2  # never called again once it failed

    with pytest.raises(TypeError):
        chain.astar("a", "c", lambda n, g: "far")


def test_argument_errors(chain):
    cases = [
        (lambda: chain.dijkstra(1), TypeError, "start"),
        (lambda: chain.astar("a", b"c"), TypeError, "goal"),
        (lambda: chain.astar("a", "c", heuristic=3), TypeError, "heuristic"),
        (lambda: chain.k_core(-1), (TypeError, OverflowError), "k"),
        (lambda: chain.k_core(1.5), TypeError, "k"),
        (lambda: chain.modularity([("a", 0)]), TypeError, "communities"),
        (lambda: chain.modularity({1: 0}), TypeError, "communities"),
        (lambda: chain.modularity({"a": -1}), (TypeError, OverflowError), "communities"),
        (lambda: chain.modularity({"a": "x"}), TypeError, "communities"),
        (lambda: chain.scc(1), TypeError, ""),
    ]
    for call, kind, name in cases:
        with pytest.raises(kind) as raised:
            call()
        assert name in str(raised.value)


def test_two_threads_run_algorithms_on_one_subgraph(generated):
    sg = generated[2][0]
    want = (sg.dijkstra("n000"), sg.louvain(), sg.scc())
    got = {}

    def run(name, work):
        for _ in range(20):
            got[name] = work()

    threads = [threading.Thread(target=run, args=("dijkstra", lambda: sg.dijkstra("n000"))),
               threading.Thread(target=run, args=("louvain", sg.louvain)),
               threading.Thread(target=run, args=("scc", sg.scc))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert (got["dijkstra"], got["louvain"], got["scc"]) == want
