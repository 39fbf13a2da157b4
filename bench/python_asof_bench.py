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

With `peer` as its first argument it measures whole edge reads on WordNet and on a
generated graph of 100,000 nodes and 1,000,000 links against a plain history table
instead (the section at the end of this file says how):

    ... bench/python_asof_bench.py peer [wordnet|graph|both] [graph_nodes]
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


# ---- whole edge reads on real-shaped graphs, against a plain history table ----
#
# `python_asof_bench.py peer [wordnet|graph|both] [graph_nodes]` loads WordNet (Debian's
# wordnet-base: every synset and pointer, read as examples/wordnet_graph.py reads the
# nouns) and/or a generated
# graph (100,000 nodes and 1,000,000 links by default: `rel` links with cycles, an `up`
# tree and ten hubs of `mentions`), then writes a history on top: a branch `exp` forked
# after the load, 2 % of main's links closed after the fork, and on `exp` 1 % of the
# links closed and as many new ones. Each read is `edges(ReadPlan(...))` as a whole
# (valid at one instant, no ceiling): main and `exp` at the head, at the instant right
# after the load (main's closed links then come from the log) and at the newest stamp.
# The peer, per lineage, is the plain history SQL a user would write instead: the link
# versions the lineage sees (source, target, type, valid_from, recorded_at, valid_to),
# WITHOUT ROWID on the key and recorded_at, read through Python's sqlite3 with one pass
# that keeps each key's newest row at or before the instant. Answers are checked equal
# once; times are medians of interleaved rounds (bench_timing.interleaved_medians).

PEER_RELEASED = "2006-12-01T00:00:00Z"
PEER_VALID = "2020-01-01T00:00:00.000000Z"
PEER_CLOSED = "2019-06-01T00:00:00Z"
PEER_SQL = ("SELECT source_id, target_id, edge_type, valid_from, valid_to FROM ("
            "SELECT source_id, target_id, edge_type, valid_from, valid_to, MAX(recorded_at) "
            "FROM h WHERE recorded_at <= ?1 GROUP BY source_id, target_id, edge_type, "
            "valid_from) WHERE valid_from <= ?2 AND ?2 < valid_to")


def wordnet_graph():
    """Every synset of the four parts of speech (id: the part's letter and the byte
    offset, as examples/wordnet_graph.py names nouns) and one link per (synset, pointer
    symbol, target synset), lexical pointers taken at their synsets: 117,659 concepts and
    364,552 links from wordnet-base 3.0."""
    folder = "/usr/share/wordnet"
    ids, links = [], set()
    for part, letter in (("noun", "n"), ("verb", "v"), ("adj", "a"), ("adv", "r")):
        with open(os.path.join(folder, "data." + part), encoding="utf-8") as data:
            for line in data:
                if line.startswith("  "):  # the licence header
                    continue
                fields = line.partition(" | ")[0].split()
                source = letter + fields[0]
                ids.append(source)
                at = 4 + 2 * int(fields[3], 16)
                for i in range(int(fields[at])):
                    symbol, offset, pos = fields[at + 1 + 4 * i:at + 4 + 4 * i]
                    target = ("a" if pos == "s" else pos) + offset
                    links.add((source, target, POINTER_NAMES[symbol]))
    return ids, sorted(links)


POINTER_NAMES = {"@": "hypernym", "@i": "instance_hypernym", "~": "hyponym",
                 "~i": "instance_hyponym", "%p": "part_meronym", "%m": "member_meronym",
                 "%s": "substance_meronym", "#p": "part_holonym", "#m": "member_holonym",
                 "#s": "substance_holonym", "!": "antonym", "&": "similar_to",
                 "+": "derivation", "\\": "pertainym", "=": "attribute", "*": "entailment",
                 ">": "cause", "^": "also_see", "$": "verb_group", "<": "participle",
                 ";c": "domain_topic", "-c": "member_topic", ";r": "domain_region",
                 "-r": "member_region", ";u": "domain_usage", "-u": "member_usage"}


def generated_graph(nodes):
    import random
    rng = random.Random(7)
    ids = ["n%06d" % i for i in range(nodes)]
    links = set()
    for i in range(1, nodes):
        links.add((ids[i], ids[(i - 1) // 2], "up"))
    for h in range(10):  # hubs of another link type
        for j in rng.sample(range(nodes), nodes // 10):
            links.add((ids[h], ids[j], "mentions"))
    while len(links) < nodes * 10:
        links.add((ids[rng.randrange(nodes)], ids[rng.randrange(nodes)], "rel"))
    return ids, sorted(links)


def newest_stamp(db):
    return db.diagnostic_query("SELECT MAX(recorded_at) FROM transaction_log")[0][0]


def peer_table(folder, name, rows):
    import sqlite3
    path = os.path.join(folder, name + ".sqlite")
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA cache_size = -262144")
    conn.execute("CREATE TABLE h (source_id TEXT, target_id TEXT, edge_type TEXT, valid_from "
                 "TEXT, recorded_at TEXT, valid_to TEXT, PRIMARY KEY (source_id, target_id, "
                 "edge_type, valid_from, recorded_at)) WITHOUT ROWID")
    conn.executemany("INSERT INTO h VALUES (?, ?, ?, ?, ?, ?)", sorted(rows))
    conn.commit()
    conn.execute("ANALYZE")
    return conn


def as_texts(rows):
    return sorted((s, t, e, korvane._coerce_timestamp(f),
                   korvane._coerce_timestamp(to) if to is not None else OPEN_END)
                  for s, t, e, f, to, *_ in rows)


OPEN_END = "9999-12-31T23:59:59.999999Z"


def peer_measure(folder, label, ids, links):
    keep = os.environ.get("ASOF_PEER_STORE")  # a folder that keeps the stores between runs
    path = os.path.join(keep or folder, label + ".db")
    t0 = time.perf_counter()
    kept = os.path.exists(path)
    db = korvane.Database.open(path, snapshot_every_entries=None)
    if not kept:
        build_history(db, ids, links)
    loaded, end = db.kv_get("bench.loaded"), db.kv_get("bench.end")
    cut = db.diagnostic_query("SELECT forked_at FROM branches WHERE branch_id = 'exp'")[0][0]
    versions = db.diagnostic_query("SELECT source_id, target_id, edge_type, valid_from, "
                                   "recorded_at, valid_to, branch_id FROM links")
    peers = {
        "main": peer_table(folder, label + "_main", [v[:6] for v in versions if v[6] == "main"]),
        "exp": peer_table(folder, label + "_exp",
                          [v[:6] for v in versions
                           if v[6] == "exp" or (v[6] == "main" and v[4] <= cut)]),
    }
    built = time.perf_counter() - t0
    print("%s: %d concepts, %d links, %d link versions, %s in %.0f s" %
          (label, len(ids), len(links), len(versions), "opened" if kept else "built", built))
    compare(label, db, peers, loaded, end)
    db.close()
    for conn in peers.values():
        conn.close()


def build_history(db, ids, links):
    for start in range(0, len(ids), 20000):
        db.write_concepts([korvane.ConceptUpsert(i, i, valid_from=PEER_RELEASED)
                           for i in ids[start:start + 20000]])
    db.bulk_import_deferred([korvane.EdgeAssertion(s, t, k, valid_from=PEER_RELEASED)
                             for s, t, k in links])
    loaded = newest_stamp(db)
    db.fork("exp")
    closes = [korvane.EdgeAssertion(s, t, k, valid_from=PEER_RELEASED, valid_to=PEER_CLOSED)
              for s, t, k in links[::50]]
    db.bulk_import(closes)
    own = [korvane.EdgeAssertion(s, t, k, valid_from=PEER_RELEASED, valid_to=PEER_CLOSED,
                                 branch="exp") for s, t, k in links[7::100]]
    fresh = [korvane.EdgeAssertion(ids[(i * 31) % len(ids)], ids[(i * 17 + 3) % len(ids)],
                                   "added", valid_from=PEER_RELEASED, branch="exp")
             for i in range(len(links) // 100)]
    db.bulk_import(own + fresh)
    db.analyze()
    end = newest_stamp(db)
    db.kv_put("bench.loaded", loaded)
    db.kv_put("bench.end", end)


def compare(label, db, peers, loaded, end):
    from bench_timing import interleaved_medians
    reads = {}
    for branch in ("main", "exp"):
        on = None if branch == "main" else branch
        for when, recorded in (("head", None), ("after load", loaded), ("newest", end)):
            plan = korvane.ReadPlan(branch=on, valid=PEER_VALID, recorded=recorded)
            peer_at = recorded or "9999"
            ours = as_texts(db.edges(plan))
            theirs = sorted(peers[branch].execute(PEER_SQL, (peer_at, PEER_VALID)).fetchall())
            assert ours == theirs, (label, branch, when, len(ours), len(theirs))
            reads[(branch, when)] = (plan, peer_at, len(ours))
    fns = {}
    # A whole read at a recorded instant first asks whether two links may share a log key
    # (a concept id holding '|'), a scan of the concepts' id index: timed alone, on its own
    # read-only connection, beside the reads.
    import sqlite3
    check = sqlite3.connect(f"file:{db.path}?mode=ro", uri=True)
    fns[("key check", "", "ours")] = lambda: check.execute(
        "SELECT EXISTS (SELECT 1 FROM concepts WHERE instr(id, '|') > 0)").fetchall()
    for (branch, when), (plan, peer_at, _) in reads.items():
        fns[(branch, when, "ours")] = lambda plan=plan: db.edges(plan)
        if when != "head":
            conn = peers[branch]
            fns[(branch, when, "peer")] = (
                lambda conn=conn, at=peer_at: conn.execute(PEER_SQL, (at, PEER_VALID)).fetchall())
    print("  load %.1f %.1f %.1f" % os.getloadavg())
    times = interleaved_medians(fns, 7, 30.0)
    print("  load %.1f %.1f %.1f" % os.getloadavg())
    for (branch, when), (_, _, rows) in reads.items():
        ours = times[(branch, when, "ours")]
        head = times[(branch, "head", "ours")]
        line = "  %-4s %-10s %7d rows  ours %8.1f ms" % (branch, when, rows, ours * 1e3)
        if when != "head":
            peer = times[(branch, when, "peer")]
            line += "  peer %8.1f ms  ours/peer %.2fx  ours/head %.2fx" % (
                peer * 1e3, ours / peer, ours / head)
        print(line)
    key_check = times[("key check", "", "ours")]
    print("  log-key check alone %.2f ms: %.1f %% of main's whole read after the load" % (
        key_check * 1e3, 100 * key_check / times[("main", "after load", "ours")]))
    check.close()


def peer_main(which, nodes):
    print("load: %r" % (os.getloadavg(),))
    with tempfile.TemporaryDirectory(dir=os.environ.get("ASOF_BENCH_DIR")) as folder:
        if which in ("wordnet", "both"):
            peer_measure(folder, "wordnet", *wordnet_graph())
        if which in ("graph", "both"):
            peer_measure(folder, "graph%d" % nodes, *generated_graph(nodes))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "peer":
        which = sys.argv[2] if len(sys.argv) > 2 else "both"
        peer_main(which, int(sys.argv[3]) if len(sys.argv) > 3 else 100_000)
        return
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
