"""Graph retrieval from Python: load_subgraph of a large neighbourhood, and traverse_ids at
depth 3 from a hub, each against a baseline measured in the same run.

One store, built once per run with bulk loads (its build time is printed, not measured):
  big   a start node whose neighbourhood within 2 hops holds every one of N nodes (100
        first-hop nodes, the rest second-hop) and E weighted edges (each node's out-edges
        go to random nodes of the set), so load_subgraph(start, 2, ...) loads the whole of it;
  hub   apart from it, a hub with about 10,000 nodes within 3 hops (22 x 22 x 20).

load_subgraph, timed in a fresh child process each (so the peak resident set is the
load's own):
  seconds         the core load (interpreter lock released throughout);
  peak RSS        the rise of the child's peak resident set over the load, against the
                  subgraph's own estimated_bytes();
  Python share    to_dict() (every node and edge made a Python object) as a share of
                  load + to_dict.
  baseline        Python's sqlite3 reading the same edges (source, target, weight) with one
                  SELECT and building a networkx DiGraph of them: ratio korvane / baseline.
traverse_ids(hub, max_depth=3), median of repeated calls, against Python's sqlite3 running
the same walk text on the same file (ratio), and networkx's BFS on a graph already in memory
(for scale). The engine's plan of the walk statement is printed.

    PYTHONPATH=build-release/bindings/python:python /usr/bin/python3 \
        bench/python_graph_load_bench.py [nodes] [edges]

Defaults: 100,000 nodes and 1,000,000 edges. Build the module in Release
(-DCMAKE_BUILD_TYPE=Release, a build directory of its own) for figures. networkx
(python3-networkx) is the baseline's graph; it is installed for the tests.
"""

import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import korvane

JAN = "2024-01-01T00:00:00Z"
NOW = "2025-01-01T00:00:00Z"
START = "start"
HUB = "hub"
LEVELS = (22, 22, 20)  # fan-out per hop from the hub

# The statement traverse_ids runs on a store that never forked, with no ceiling and no
# recorded instant (graph/walk_sql.cc), with the values written in for EXPLAIN and sqlite3.
WALK_SQL = """
WITH RECURSIVE walk(node_id, depth) AS (
    SELECT ?1, 0
    UNION
    SELECT l.target_id, w.depth + 1
    FROM walk w
    JOIN links_current l ON l.source_id = w.node_id
    WHERE w.depth < ?2
      AND l.valid_from <= ?3 AND ?3 < l.valid_to
      AND l.weight >= ?4
)
SELECT node_id FROM (
    SELECT DISTINCT w.node_id AS node_id
    FROM walk w JOIN concepts c ON c.id = w.node_id
    WHERE c.retired = 0
) ORDER BY node_id"""


def peak_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM in /proc/self/status")


def build(path, nodes, edges):
    rng = random.Random(1)
    big = ["n%06d" % i for i in range(nodes)]
    first = big[:100]
    hub_ids = [HUB]
    hub_edges = []
    frontier = [HUB]
    for level, fan in enumerate(LEVELS):
        nxt = []
        for parent in frontier:
            for k in range(fan):
                child = "%s.%d" % (parent if parent != HUB else "h", k)
                nxt.append(child)
                hub_edges.append((parent, child))
        hub_ids.extend(nxt)
        frontier = nxt

    db = korvane.Database.open(path, snapshot_every_entries=None)
    concepts = [korvane.ConceptUpsert(cid, "title " + cid, valid_from=JAN)
                for cid in [START] + big + hub_ids]
    db.write_concepts(concepts)
    rows = [(START, cid) for cid in first]
    rows += [(first[i % 100], cid) for i, cid in enumerate(big[100:])]
    seen = set(rows)
    while len(rows) < edges:
        pair = (rng.choice(big), rng.choice(big))
        if pair not in seen:
            seen.add(pair)
            rows.append(pair)
    assertions = [korvane.EdgeAssertion(s, t, "rel", valid_from=JAN, weight=rng.random() * 10)
                  for s, t in rows]
    assertions += [korvane.EdgeAssertion(s, t, "rel", valid_from=JAN) for s, t in hub_edges]
    db.bulk_import(assertions)
    db.analyze()
    db.close()
    return len(rows), len(hub_ids)


def child(path):
    """One load in a fresh process: prints the figures as JSON."""
    db = korvane.Database.open(path, snapshot_every_entries=None)
    db.traverse_ids(START, max_depth=0, now=NOW)  # the reader connection is open
    before = peak_kib()
    t0 = time.perf_counter()
    sg = db.load_subgraph(START, 2, 1 << 40, now=NOW)
    loaded = time.perf_counter() - t0
    after = peak_kib()
    t0 = time.perf_counter()
    copy = sg.to_dict()
    converted = time.perf_counter() - t0
    print(json.dumps({"load": loaded, "to_dict": converted, "nodes": len(sg),
                      "edges": sg.edge_count(), "estimate": sg.estimated_bytes(),
                      "peak_rise_kib": after - before, "dict_nodes": len(copy["nodes"])}))
    db.close()


def baseline_load(path):
    import networkx as nx
    t0 = time.perf_counter()
    conn = sqlite3.connect(path)
    graph = nx.DiGraph()
    graph.add_weighted_edges_from(conn.execute(
        "SELECT source_id, target_id, weight FROM links_current "
        "WHERE source_id >= 'n' AND source_id < 'o' OR source_id = 'start'"))
    conn.close()
    return time.perf_counter() - t0, graph.number_of_edges()


def median_call(fn, calls):
    fn()
    samples = []
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2])
        return
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    edges = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    print("load: %s" % os.getloadavg().__repr__())
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "graph.db")
        t0 = time.perf_counter()
        big_edges, hub_nodes = build(path, nodes, edges)
        print("built %d nodes, %d edges (+ a hub of %d) in %.1f s"
              % (nodes, big_edges, hub_nodes, time.perf_counter() - t0))

        runs = [json.loads(subprocess.check_output([sys.executable, __file__, "--child", path]))
                for _ in range(3)]
        best = min(runs, key=lambda r: r["load"])
        base, base_edges = min(baseline_load(path) for _ in range(3))
        assert best["edges"] == base_edges, (best, base_edges)
        share = best["to_dict"] / (best["load"] + best["to_dict"])
        print("load_subgraph: %d nodes, %d edges in %.2f s (baseline sqlite3 + networkx %.2f s, "
              "ratio %.2f)" % (best["nodes"], best["edges"], best["load"], base,
                               best["load"] / base))
        print("  peak RSS rise %.1f MiB against an estimate of %.1f MiB (ratio %.2f)"
              % (best["peak_rise_kib"] / 1024, best["estimate"] / 2**20,
                 best["peak_rise_kib"] * 1024 / best["estimate"]))
        print("  to_dict %.2f s: Python objects are %.0f%% of load + to_dict"
              % (best["to_dict"], 100 * share))

        db = korvane.Database.open(path, snapshot_every_entries=None)
        ids = db.traverse_ids(HUB, max_depth=3, now=NOW)
        korvane_walk = median_call(lambda: db.traverse_ids(HUB, max_depth=3, now=NOW), 30)
        conn = sqlite3.connect(path)
        params = (HUB, 3, "2025-01-01T00:00:00.000000Z", 0.0)
        assert [r[0] for r in conn.execute(WALK_SQL, params)] == ids
        sqlite_walk = median_call(lambda: conn.execute(WALK_SQL, params).fetchall(), 30)
        print("traverse_ids(hub, depth 3): %d ids, %.2f ms (sqlite3 with the same text "
              "%.2f ms, ratio %.2f)" % (len(ids), korvane_walk * 1e3, sqlite_walk * 1e3,
                                        korvane_walk / sqlite_walk))
        try:
            import networkx as nx
            graph = nx.DiGraph(conn.execute(
                "SELECT source_id, target_id FROM links_current WHERE source_id = 'hub' "
                "OR source_id LIKE 'h.%'"))
            bfs = median_call(lambda: nx.single_source_shortest_path_length(graph, HUB, 3), 30)
            print("  networkx BFS on the hub's graph in memory: %.2f ms" % (bfs * 1e3))
        except ImportError:
            print("  networkx missing: its BFS is skipped")
        print("  plan:")
        for row in conn.execute("EXPLAIN QUERY PLAN " + WALK_SQL, params):
            print("    %s" % row[3])
        conn.close()
        db.close()


if __name__ == "__main__":
    main()
