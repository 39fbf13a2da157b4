"""Typed ancestor walks on WordNet with branches, at the head and at a recorded instant,
each against a baseline run in the same process, interleaved.

Stores:
  wordnet    every synset of Debian's wordnet-base and every pointer (117,659 concepts,
             364,552 links; read as python_asof_bench.py's `peer` reads them);
  synthetic  a hierarchy of the same size and shape: each node's parent drawn by a copying
             process (a uniform earlier node, or the parent of one), so a few nodes gain
             thousands of children and the depth is uneven (2-25); a tenth of the links
             instance links; both directions stored (hypernym / hyponym, as WordNet does,
             so a parent holds its children's links of the other type); one node in six
             with a part meronym and its holonym.
On each: the load (bulk_import_deferred), then rounds of edits, each closing 2,000
hypernym, instance_hypernym and meronym links and asserting them again from the close
(two bulk_imports): main 1; fork b1; b1 1; main 2; fork b2 from b1; b2 1; b1 2; main 3;
the recorded instant; main 4; b1 3; b2 2. Then analyze(), close, and a later handle in
the same process times, rotated over 9 rounds (the first untimed), the median round of
each walk set:
  up        50 walks from random noun synsets with parents, max_depth 64, half with
            edge_types=["hypernym"], half with ["hypernym", "instance_hypernym"];
  mero      50 walks over the three meronym types from synsets holding one.
Modes: main, b1 and b2 at the head and at the instant. Baselines: a branch's head walk
against main's (target <= 2x); a walk at the instant against a recursive CTE over that
lineage's history table in a plain SQLite file (the link versions the lineage sees,
WITHOUT ROWID on (source, type, target, valid_from, recorded_at), one recursive arm per
type, the newest version of an interval at or before the instant by a NOT EXISTS seek)
(target <= 3x). Answers are
checked equal to the CTE's.

    PYTHONPATH=build/bindings/python:python /usr/bin/python3 \
        bench/python_wordnet_walk_bench.py [wordnet|synthetic|both]

KORVANE_WORDNET_BENCH_DIR keeps the stores between runs (a folder per shape, reused once
its manifest is written). Say the machine's load (printed first and last) with the
figures.
"""

import json
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time

import korvane

import bench_timing  # bench/, beside this file
from python_asof_bench import wordnet_graph

RELEASED = "2006-12-01T00:00:00.000000Z"
NOW = "2025-01-01T00:00:00.000000Z"
OPEN_END = "9999-12-31T23:59:59.999999Z"
EDITS = 2_000
UP = ["hypernym", "instance_hypernym"]
MERO = ["part_meronym", "member_meronym", "substance_meronym"]
EDITED = set(UP + MERO)
WALKS = 50
ROUNDS = 9
DEPTH = 64
# (lineage, what happens): "fork:<parent>" forks, "edit" writes a round, "instant" marks it.
SCRIPT = [("main", "edit"), ("b1", "fork:main"), ("b1", "edit"), ("main", "edit"),
          ("b2", "fork:b1"), ("b2", "edit"), ("b1", "edit"), ("main", "edit"),
          (None, "instant"), ("main", "edit"), ("b1", "edit"), ("b2", "edit")]
LINEAGES = ("main", "b1", "b2")


def synthetic_graph(nodes=117_659, seed=7):
    rng = random.Random(seed)
    ids = ["s%06d" % i for i in range(nodes)]
    parent = [0] * nodes
    links = set()
    for i in range(1, nodes):
        j = rng.randrange(i)
        parent[i] = j if (j == 0 or rng.random() < 0.35) else parent[j]
        up, down = (("instance_hypernym", "instance_hyponym") if rng.random() < 0.1
                    else ("hypernym", "hyponym"))
        links.add((ids[i], ids[parent[i]], up))
        links.add((ids[parent[i]], ids[i], down))
    for i in range(0, nodes, 6):
        whole = ids[rng.randrange(nodes)]
        if whole != ids[i]:
            links.add((whole, ids[i], "part_meronym"))
            links.add((ids[i], whole, "part_holonym"))
    return ids, sorted(links)


def close_round(db, lineage, links, round_no):
    cut = "%04d-01-01T00:00:00.000000Z" % (2010 + round_no)
    branch = None if lineage == "main" else lineage
    db.bulk_import([korvane.EdgeAssertion(s, t, k, valid_from=RELEASED, valid_to=cut,
                                          branch=branch) for s, t, k in links])
    db.bulk_import([korvane.EdgeAssertion(s, t, k, valid_from=cut, weight=2.0,
                                          branch=branch) for s, t, k in links])


def newest_stamp(db):
    return db.diagnostic_query("SELECT MAX(recorded_at) FROM transaction_log")[0][0]


def build(path, ids, links):
    db = korvane.Database.open(path, snapshot_every_entries=None)
    for start in range(0, len(ids), 20_000):
        db.write_concepts([korvane.ConceptUpsert(i, i, valid_from=RELEASED)
                           for i in ids[start:start + 20_000]])
    db.bulk_import_deferred([korvane.EdgeAssertion(s, t, k, valid_from=RELEASED)
                             for s, t, k in links])
    pool = [link for link in links if link[2] in EDITED]
    random.Random(11).shuffle(pool)
    instant, rounds = None, 0
    for lineage, step in SCRIPT:
        if step == "instant":
            instant = newest_stamp(db)
        elif step.startswith("fork:"):
            parent = step[5:]
            db.fork(lineage, parent)
        else:
            close_round(db, lineage, pool[rounds * EDITS:(rounds + 1) * EDITS], rounds)
            rounds += 1
    db.kv_put("bench.instant", instant)
    bench_timing.with_statistics(db)
    db.close()
    return instant


def history_table(store_path, plain_path):
    """Per lineage, the link versions it sees, in a plain file: its own rows and each
    ancestor's up to where the nearer fork cut it."""
    if os.path.exists(plain_path):
        os.remove(plain_path)
    store = sqlite3.connect("file:%s?mode=ro" % store_path, uri=True)
    forks = {b: (p, at) for b, p, at in store.execute(
        "SELECT branch_id, parent_id, forked_at FROM branches WHERE branch_id <> 'main'")}
    plain = sqlite3.connect(plain_path)
    for lineage in LINEAGES:
        seen, name, ceiling = [], lineage, OPEN_END
        while True:
            seen.append((name, ceiling))
            if name == "main":
                break
            parent, at = forks[name]
            ceiling = min(ceiling, at)
            name = parent or "main"
        plain.execute("CREATE TABLE h_%s (source TEXT, type TEXT, target TEXT, valid_from TEXT, "
                      "recorded_at TEXT, valid_to TEXT, PRIMARY KEY (source, type, target, "
                      "valid_from, recorded_at)) WITHOUT ROWID" % lineage)
        for name, ceiling in seen:
            rows = store.execute(
                "SELECT source_id, edge_type, target_id, valid_from, recorded_at, "
                "coalesce(valid_to, ?) FROM links WHERE branch_id = ? AND recorded_at <= ?",
                (OPEN_END, name, ceiling))
            plain.executemany("INSERT INTO h_%s VALUES (?, ?, ?, ?, ?, ?)" % lineage, rows)
    plain.commit()
    plain.execute("ANALYZE")
    plain.close()
    store.close()


def cte(lineage, types):
    """One recursive arm per type, each seeking (source, type) by equality; the walked
    rows marked as few, or the planner builds a Bloom filter over the whole table at
    every step once the table has statistics."""
    arm = ("SELECT h.target FROM w CROSS JOIN h_{l} h ON h.source = w.n AND h.type = '{t}' "
           "AND h.recorded_at <= ?2 AND h.valid_from <= ?3 "
           "WHERE likelihood(w.n IS NOT NULL, 1e-6) AND ?3 < h.valid_to AND NOT EXISTS ("
           "SELECT 1 FROM h_{l} g WHERE g.source = h.source AND g.type = h.type AND "
           "g.target = h.target AND g.valid_from = h.valid_from AND "
           "g.recorded_at > h.recorded_at AND g.recorded_at <= ?2)")
    return ("WITH RECURSIVE w(n) AS (SELECT ?1 UNION %s) SELECT n FROM w"
            % " UNION ".join(arm.format(l=lineage, t=t) for t in types))


def walk_sets(ids, links):
    rng = random.Random(5)
    has = {}
    for s, _, k in links:
        has.setdefault(k, set()).add(s)
    up = sorted(i for i in has.get("hypernym", ()) if i[0] in "ns")
    mero = sorted(set().union(*(has.get(k, set()) for k in MERO)))
    ups = rng.sample(up, WALKS)
    return {"up": [(s, ["hypernym"] if n % 2 else UP) for n, s in enumerate(ups)],
            "mero": [(s, MERO) for s in rng.sample(mero, WALKS)]}


def measure(label, path, plain_path, instant, sets):
    db = korvane.Database.open(path, snapshot_every_entries=None)
    plain = sqlite3.connect(plain_path)
    fns = {}
    for name, walks in sets.items():
        for lineage in LINEAGES:
            branch = None if lineage == "main" else lineage
            for when, recorded in (("head", None), ("instant", instant)):
                kwargs = {"branch": branch, "as_of_recorded": recorded}

                def ours(walks=walks, kwargs=kwargs):
                    return [sorted(db.traverse_ids(s, max_depth=DEPTH, edge_types=t, now=NOW,
                                                   **kwargs)) for s, t in walks]
                fns[(name, lineage, when)] = ours
                at = recorded or OPEN_END

                def theirs(walks=walks, lineage=lineage, at=at):
                    return [sorted(r[0] for r in plain.execute(cte(lineage, t), (s, at, NOW)))
                            for s, t in walks]
                fns[(name, lineage, when + " cte")] = theirs
    for key, fn in fns.items():
        if not key[2].endswith("cte"):
            expected = fns[(key[0], key[1], key[2] + " cte")]()
            assert fn() == expected, (label, key)
    keys = list(fns)
    samples = {key: [] for key in keys}
    for r in range(ROUNDS + 1):
        for i in range(len(keys)):
            key = keys[(r + i) % len(keys)]
            t0 = time.perf_counter()
            fns[key]()
            if r:
                samples[key].append(time.perf_counter() - t0)
    times = {key: statistics.median(v) for key, v in samples.items()}
    for name in sets:
        for lineage in LINEAGES:
            head = times[(name, lineage, "head")]
            inst = times[(name, lineage, "instant")]
            line = ("  %-8s %-4s %-4s head %7.2f ms  instant %7.2f ms  instant / CTE %.2fx"
                    "  head / CTE %.2fx" % (label, name, lineage, head * 1e3, inst * 1e3,
                                            inst / times[(name, lineage, "instant cte")],
                                            head / times[(name, lineage, "head cte")]))
            if lineage != "main":
                line += "  head / main's %.2fx" % (head / times[(name, "main", "head")])
            print(line, flush=True)
    plain.close()
    db.close()


def run(label, root, graph):
    folder = os.path.join(root, label)
    os.makedirs(folder, exist_ok=True)
    path, plain_path = os.path.join(folder, "store.db"), os.path.join(folder, "plain.db")
    manifest_path = os.path.join(folder, "manifest.json")
    ids, links = graph()
    if os.path.exists(manifest_path):
        with open(manifest_path) as f:
            manifest = json.load(f)
    else:
        began = time.perf_counter()
        instant = None
        if os.path.exists(path):  # a store built before its history table failed
            db = korvane.Database.open(path, snapshot_every_entries=None)
            instant = db.kv_get("bench.instant")
            db.close()
        if instant is None:
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            instant = build(path, ids, links)
        history_table(path, plain_path)
        manifest = {"instant": instant, "seconds": time.perf_counter() - began}
        with open(manifest_path, "w") as f:
            json.dump(manifest, f)
    print("%s: %d concepts, %d links (built in %.0f s), instant %s" % (
        label, len(ids), len(links), manifest["seconds"], manifest["instant"]), flush=True)
    measure(label, path, plain_path, manifest["instant"], walk_sets(ids, links))


def main():
    which = sys.argv[1] if len(sys.argv) > 1 else "both"
    print("load %.1f %.1f %.1f" % os.getloadavg(), flush=True)
    keep = os.environ.get("KORVANE_WORDNET_BENCH_DIR")
    with tempfile.TemporaryDirectory() as scratch:
        root = keep or scratch
        if which in ("wordnet", "both"):
            if os.path.exists("/usr/share/wordnet/data.noun"):
                run("wordnet", root, wordnet_graph)
            else:
                print("wordnet: skipped (apt-get install wordnet-base)")
        if which in ("synthetic", "both"):
            run("synthetic", root, synthetic_graph)
    print("load %.1f %.1f %.1f" % os.getloadavg(), flush=True)


if __name__ == "__main__":
    main()
