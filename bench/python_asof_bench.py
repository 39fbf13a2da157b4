"""As-of edge reads as history deepens: one read plan at a valid instant, on a store
whose edges (all from one source) each carry 1, 10 or 100 recorded versions, timed per
call from Python (median of several calls, the whole call: core read and the tuples).

Four reads per depth: current belief (links_current), the log's belief at a recorded
instant after the last version, right after the first version (every later version of
each edge lies after it), and right after the middle version (where neither walk of the
bound below is short: the bound's worst case). The figure to watch is the
ratio of the 100-version latency to the 1-version one: history the read does not need
must not cost. The plans the engine chose are printed once per depth.

A read at a recorded instant seeks each link entity's log from the largest seq_id
recorded by then (found by walking the time index up to the instant or the table down
from its end, whichever finishes first), so the versions recorded after the instant are
not fetched. The time that bound costs alone is printed beside each store.

Sizes: 200,000 edges at 1 and 10 versions (2,000,000 log rows), and the 1/10/100
ladder on 20,000 edges (the 100-version store is the same 2,000,000 rows). With a third
argument "deep", the large store at 100 versions too: 20,000,000 log rows for 200,000
edges, many GB of disk and long to build, so it is off by default; the run skips it
when the estimate from the ladder's 100-version file does not fit the free space. The
stores are built in a temporary folder under $ASOF_BENCH_DIR when set.

    PYTHONPATH=build-release/bindings/python:python /usr/bin/python3 \
        bench/python_asof_bench.py [large_edges [ladder_edges [deep]]]
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

import korvane

JAN = "2024-01-01T00:00:00Z"
VALID = "2024-06-01T00:00:00Z"
AFTER_ALL = "2100-01-01T00:00:00Z"
CHUNK = 5000
MAX_BUILD_SECONDS = 25 * 60

# The statements behind the two plans of a store that never forked, as the engine is
# asked them (a recorded read's fold is the link-entity walk and one seek per entity).
PLANS = (
    ("current", "SELECT l.source_id, l.target_id, l.edge_type, l.valid_from, l.valid_to, "
                "l.branch_id FROM links_current l "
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
                 "AND n.branch_id = g.branch_id AND n.seq_id <= 1000000 "
                 "AND n.recorded_at <= '2100' "
                 "ORDER BY n.seq_id DESC LIMIT 1)"),
)


def build(path, edges, versions):
    """The store, and the newest stamps after the first and the middle versions."""
    db = korvane.Database.open(path, snapshot_every_entries=None)
    ids = ["s"] + ["t%d" % i for i in range(edges)]
    for start in range(0, len(ids), CHUNK):
        db.write_concepts([korvane.ConceptUpsert(i, "T", valid_from=JAN)
                           for i in ids[start:start + CHUNK]])
    # Each version restates every edge with another end, so each edge's last version is
    # the current one and every earlier one is history.
    first = middle = None
    for v in range(versions):
        end = None if v == versions - 1 else "2025-01-01T00:00:%02d.%06dZ" % (v // 1000, v)
        batch = [korvane.EdgeAssertion("s", "t%d" % i, "rel", valid_from=JAN, valid_to=end)
                 for i in range(edges)]
        for start in range(0, edges, CHUNK):
            db.bulk_import(batch[start:start + CHUNK])
        if v == 0 or v == versions // 2:
            newest = db.diagnostic_query("SELECT MAX(recorded_at) FROM transaction_log")[0][0]
            first = first or newest
            middle = newest
    return db, first, middle


def per_call(fn, calls):
    fn()
    samples = []
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples)


def measure(folder, edges, versions, print_plans):
    path = os.path.join(folder, "asof_%d_%d.db" % (edges, versions))
    t0 = time.perf_counter()
    db, first, middle = build(path, edges, versions)
    built = time.perf_counter() - t0
    plans = {
        "current": korvane.ReadPlan(valid=VALID),
        "recorded at end": korvane.ReadPlan(valid=VALID, recorded=AFTER_ALL),
        "recorded at first": korvane.ReadPlan(valid=VALID, recorded=first),
        "recorded at middle": korvane.ReadPlan(valid=VALID, recorded=middle),
    }
    for plan in plans.values():
        assert len(db.edges(plan)) == edges
    calls = 5 if edges >= 100_000 else 15
    figures = {label: per_call(lambda: db.edges(plan), calls) for label, plan in plans.items()}
    # The bound's two walks as the engine runs them, each to its end: the read runs
    # both in turn and stops at the first to finish.
    sides = {
        "time index up": "SELECT MAX(seq_id) FROM transaction_log INDEXED BY idx_txlog_time "
                         "WHERE recorded_at <= '%s'",
        "table down": "SELECT seq_id FROM transaction_log NOT INDEXED "
                      "WHERE recorded_at <= '%s' ORDER BY seq_id DESC LIMIT 1",
    }
    size = os.path.getsize(path)
    print("edges=%d versions=%d  built in %.1fs  file %.2f GB  " % (edges, versions, built,
                                                                  size / 1e9)
          + "  ".join("%s %.2f ms" % (label, ms * 1e3) for label, ms in figures.items()))
    for name, instant in (("first", first), ("middle", middle)):
        bound = {label: per_call(lambda: db.diagnostic_query(sql % instant), 3)
                 for label, sql in sides.items()}
        print("    bound at the %s version alone: " % name
              + "  ".join("%s %.2f ms" % (label, ms * 1e3) for label, ms in bound.items()))
    if print_plans:
        for label, sql in PLANS:
            print("    plan %-8s %s" % (label, "; ".join(db.explain(sql))))
    db.close()
    os.remove(path)
    figures["file bytes"] = size
    figures["build seconds"] = built
    return figures


def ratios(figures, deep, shallow):
    return "  ".join("%s %.2f" % (label, figures[deep][label] / figures[shallow][label])
                     for label in figures[shallow] if label not in ("file bytes", "build seconds"))


def main():
    large = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    ladder = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    deepest = large if len(sys.argv) > 3 and sys.argv[3] == "deep" else 0
    print("load: %r" % (os.getloadavg(),))
    with tempfile.TemporaryDirectory(dir=os.environ.get("ASOF_BENCH_DIR")) as folder:
        wide = {v: measure(folder, large, v, v == 10) for v in (1, 10)}
        deep = {v: measure(folder, ladder, v, v == 100) for v in (1, 10, 100)}
        if deepest:
            need = deep[100]["file bytes"] * deepest / ladder * 1.2
            free = shutil.disk_usage(folder).free
            # Building grows with the rows: ten times the 10-version store's time.
            takes = wide[10]["build seconds"] * 10
            if need > min(free * 0.8, 15e9) or takes > MAX_BUILD_SECONDS:
                print("%d edges at 100 versions skipped: about %.1f GB (%.1f GB free) and "
                      "%.0f min to build" % (deepest, need / 1e9, free / 1e9, takes / 60))
                deepest = 0
            else:
                print("load: %r" % (os.getloadavg(),))
                wide[100] = measure(folder, deepest, 100, False)
    print("load: %r" % (os.getloadavg(),))
    print("ratio 10/1 at %d edges:  %s" % (large, ratios(wide, 10, 1)))
    print("ratio 100/1 at %d edges: %s" % (ladder, ratios(deep, 100, 1)))
    if deepest:
        print("ratio 100/1 at %d edges: %s" % (deepest, ratios(wide, 100, 1)))


if __name__ == "__main__":
    main()
