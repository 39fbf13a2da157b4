"""As-of edge reads as history deepens: one read plan at a valid instant, on a store
whose edges each carry 1, 10 or 100 recorded versions, timed per call from Python.

The figure to watch is the ratio of the 100-version latency to the 1-version one, for
current belief (links_current) and for a read at a recorded instant (the log folded at
that instant). The plans the engine chose are printed once per depth.

    PYTHONPATH=build/bindings/python:python /usr/bin/python3 bench/python_asof_bench.py [edges]
"""

import os
import statistics
import sys
import tempfile
import time

import korvane

JAN = "2024-01-01T00:00:00Z"


def month(m):
    return "2024-%02d-01T00:00:00Z" % m


def build(path, edges, versions):
    db = korvane.Database.open(path, snapshot_every_entries=None)
    db.upsert_concept(korvane.ConceptUpsert("s", "S", valid_from=JAN))
    for i in range(edges):
        db.upsert_concept(korvane.ConceptUpsert("t%d" % i, "T", valid_from=JAN))
    # Each version restates every edge with another end, so each edge's last version is
    # the current one and every earlier one is history.
    for v in range(versions):
        end = None if v == versions - 1 else "2025-01-01T00:00:%02d.%06dZ" % (v // 1000, v)
        batch = [korvane.EdgeAssertion("s", "t%d" % i, "rel", valid_from=JAN, valid_to=end)
                 for i in range(edges)]
        for start in range(0, edges, 5000):
            db.write_bulk_atomic(batch[start:start + 5000])
    return db


def per_call(fn, calls):
    fn()
    samples = []
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def main():
    edges = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    figures = {}
    with tempfile.TemporaryDirectory() as folder:
        for versions in (1, 10, 100):
            path = os.path.join(folder, "asof_%d.db" % versions)
            t0 = time.perf_counter()
            db = build(path, edges, versions)
            built = time.perf_counter() - t0
            recorded = korvane.ReadPlan(valid=month(6), recorded="2100-01-01T00:00:00Z")
            current = korvane.ReadPlan(valid=month(6))
            assert len(db.edges(current)) == edges
            assert len(db.edges(recorded)) == edges
            calls = 5 if edges >= 100_000 else 20
            figures[versions] = (per_call(lambda: db.edges(current), calls),
                                 per_call(lambda: db.edges(recorded), calls))
            print("versions=%d  built in %.1fs  current %.2f ms/call  recorded %.2f ms/call"
                  % (versions, built, figures[versions][0] * 1e3, figures[versions][1] * 1e3))
            for label, sql in (
                ("current", "SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, "
                            "l.valid_to, l.branch_id FROM links_current l "
                            "WHERE l.valid_from <= '2024-06-01' AND '2024-06-01' < l.valid_to"),
                ("recorded", "WITH RECURSIVE e(entity_id) AS ("
                             "SELECT MIN(entity_id) FROM transaction_log "
                             "WHERE table_name = 'links' UNION ALL SELECT ("
                             "SELECT MIN(a.entity_id) FROM transaction_log a "
                             "WHERE a.table_name = 'links' AND a.entity_id > e.entity_id) "
                             "FROM e WHERE e.entity_id IS NOT NULL) "
                             "SELECT t.payload FROM e CROSS JOIN branches g "
                             "CROSS JOIN transaction_log t ON t.seq_id = ("
                             "SELECT n.seq_id FROM transaction_log n "
                             "WHERE n.table_name = 'links' AND n.entity_id = e.entity_id "
                             "AND n.branch_id = g.branch_id AND n.recorded_at <= '2100' "
                             "ORDER BY n.seq_id DESC LIMIT 1)")):
                plan = "; ".join(db.explain(sql))
                print("    plan %-8s %s" % (label, plan))
            db.close()
    for i, label in enumerate(("current", "recorded")):
        print("ratio 100/1 %-8s %.2f" % (label, figures[100][i] / figures[1][i]))


if __name__ == "__main__":
    main()
