"""Reads and writes on a branch at its head, against the same read on its parent and on
the branch pinned to now, on a generated graph whose trunk moved on after the forks and
on one whose trunk did not.

Stores (generated from fixed seeds, so every run draws the same ones):
  still   N nodes and L links on main (bulk_import_deferred, one interval each), then a
          chain of 32 nested forks b01 <- main, b02 <- b01, ..., b32 <- b31, each fork
          followed by 20 re-assertions of its own (random links, new weights) on it;
  moved   the same, then main re-asserts MOVED (5 %) of its links with new weights after
          the last fork: each of them is a key every branch must read as it stood at the
          fork, from the log.
N, L: 10,000 / 80,000 by default; KORVANE_BRANCH_BENCH_SIZE=large gives 100,000 /
1,000,000, =small 2,000 / 16,000 (for a quick look).

Reads, for the branch bD at lineage depth D (1, 4 and 32 by default;
KORVANE_BRANCH_BENCH_DEPTHS=1,2,8 picks others), each timed on bD at its head, on its
parent (main or b(D-1)), and on bD pinned to now (as_of_recorded = the newest stamp of
the log), with the ratios head/parent (target <= 2x) and head/pinned (target <= 1.5x):
  walk      traverse_ids(start, max_depth=3) from 5 starts (median of repeats per start,
            summed), the node-once walk;
  walk cap  the same with limit=10**6: the recursive statement with a row ceiling;
  load      load_subgraph(start, 3, 10**12) from the same starts;
  edges     edges(ReadPlan(branch=...)): every edge, and with limit=100.
The head, parent and pinned reads of a start (of the edge read) alternate, six timed
rounds after a warming one, so each ratio sees one machine state; a call of a second or
more is timed once. The answers of the head and the pinned read are checked equal.

Writes on b01 (moved store only; each timed once per key, median over keys): retire_edge
of a link main re-asserted after the fork against one it never touched, assert_edge
(a re-assertion with a new weight) of each, and a bulk_import of 20 closing rows (the
same interval given a valid_to) of each kind. Target <= 3x the untouched key. They run
on a copy of the store made per build.

KORVANE_BRANCH_BENCH_BEFORE names another build's module folder (its
build/bindings/python): every measurement then runs in child processes alternating
between this build and that one, in the same run, and both columns print. Stores live in
KORVANE_BRANCH_BENCH_DIR (default korvane_branch_bench in the system's temporary folder)
and are reused once built (a folder without a manifest is built again).
KORVANE_BRANCH_BENCH_OURS names this build's module folder when it is not the one
imported; KORVANE_BRANCH_BENCH_ROUNDS (default 2) the child runs per build and store;
KORVANE_BRANCH_BENCH_TIMEOUT (default 900) bounds each child, in seconds. There is no
edge read of one source (a read plan has no start node): `edges` reads the whole relation,
`edges 100` the first hundred rows.

    PYTHONPATH=build/bindings/python:python /usr/bin/python3 bench/python_branch_bench.py

Say the machine's load (printed first and last) with the figures.
"""

import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import bench_timing  # bench/, beside this file

JAN = "2024-01-01T00:00:00.000000Z"
EDGE_TYPE = "rel"
CHAIN = 32
EDITS_PER_BRANCH = 20
MOVED_SHARE = 0.05
STARTS = 5
REPEATS = 7
SLOW_CALL = 1.0  # seconds: a call at least this slow is timed once
WRITE_KEYS = 9
CLOSING_ROWS = 20
ROUNDS = int(os.environ.get("KORVANE_BRANCH_BENCH_ROUNDS", "2"))  # child runs per build and store, alternating
FORMAT = 1
SIZES = {"small": (2_000, 16_000), "default": (10_000, 80_000), "large": (100_000, 1_000_000)}
TIMEOUT = float(os.environ.get("KORVANE_BRANCH_BENCH_TIMEOUT", "900"))


def branch_name(depth):
    return "b%02d" % depth


def parent_name(depth):
    return "main" if depth == 1 else branch_name(depth - 1)


def node(i):
    return "n%06d" % i


# --- the stores ---------------------------------------------------------------------

def generate(nodes, links, seed):
    rng = random.Random(seed)
    pairs = set()
    while len(pairs) < links:
        s, t = rng.randrange(nodes), rng.randrange(nodes)
        if s != t:
            pairs.add((s, t))
    return sorted(pairs), rng


def build_store(folder, nodes, links, moved):
    import korvane
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    path = os.path.join(folder, "store.db")
    pairs, rng = generate(nodes, links, 7)
    db = korvane.Database.open(path, snapshot_every_entries=None)
    db.write_concepts([korvane.ConceptUpsert(node(i), "t", valid_from=JAN) for i in range(nodes)])
    db.bulk_import_deferred([korvane.EdgeAssertion(node(s), node(t), EDGE_TYPE, valid_from=JAN,
                                                   weight=rng.random()) for s, t in pairs])
    for depth in range(1, CHAIN + 1):
        name = branch_name(depth)
        db.fork(name, parent_name(depth))
        for s, t in rng.sample(pairs, EDITS_PER_BRANCH):
            db.assert_edge(korvane.EdgeAssertion(node(s), node(t), EDGE_TYPE, valid_from=JAN,
                                                 weight=rng.random(), branch=name))
    changed = []
    if moved:
        changed = rng.sample(pairs, int(links * MOVED_SHARE))
        db.bulk_import([korvane.EdgeAssertion(node(s), node(t), EDGE_TYPE, valid_from=JAN,
                                              weight=rng.random()) for s, t in changed])
    changed_set = set(changed)
    # Keys for the writes: changed by main after the forks, and never touched by anyone.
    edited = {tuple(r[:2]) for r in db.diagnostic_query(
        "SELECT source_id, target_id FROM links_current WHERE branch_id <> 'main'")}
    untouched = [p for p in rng.sample(pairs, 4 * (WRITE_KEYS + CLOSING_ROWS))
                 if p not in changed_set and (node(p[0]), node(p[1])) not in edited]
    db.analyze()
    db.close()
    manifest = {
        "nodes": nodes, "links": links, "moved": moved,
        "starts": [node(s) for s, _ in rng.sample(pairs, STARTS)],
        "changed": [[node(s), node(t)] for s, t in changed[:WRITE_KEYS + CLOSING_ROWS]],
        "untouched": [[node(s), node(t)] for s, t in untouched[:WRITE_KEYS + CLOSING_ROWS]],
        "format": FORMAT,
    }
    with open(os.path.join(folder, "manifest.json"), "w") as f:
        json.dump(manifest, f)
    return manifest


def ensure_store(root, nodes, links, moved):
    folder = os.path.join(root, "%s-%d-%d" % ("moved" if moved else "still", nodes, links))
    try:
        with open(os.path.join(folder, "manifest.json")) as f:
            manifest = json.load(f)
        if manifest.get("format") == FORMAT:
            return folder, manifest
    except (OSError, ValueError):
        pass
    t0 = time.perf_counter()
    print("building %s in %s" % (os.path.basename(folder), folder), flush=True)
    manifest = build_store(folder, nodes, links, moved)
    print("  built in %.1f s" % (time.perf_counter() - t0), flush=True)
    return folder, manifest


# --- the children -------------------------------------------------------------------

def interleaved_medians(fns, repeats=REPEATS):
    return bench_timing.interleaved_medians(fns, repeats, SLOW_CALL)


def subgraph_digest(sg):
    return sorted((n, e.node, e.edge_type, e.weight)
                  for n in sg for e in sg.out_edges(n))


def child_reads(job):
    import korvane
    db = korvane.Database.open(job["path"], snapshot_every_entries=None)
    now = db.diagnostic_query("SELECT MAX(recorded_at) FROM transaction_log")[0][0]
    starts = job["starts"]
    out = {}
    for depth in job["depths"]:
        head, parent = branch_name(depth), parent_name(depth)
        reads = {
            "walk": lambda s, **kw: db.traverse_ids(s, max_depth=3, **kw),
            "walk cap": lambda s, **kw: db.traverse_ids(s, max_depth=3, limit=10**6, **kw),
            "load": lambda s, **kw: subgraph_digest(db.load_subgraph(s, 3, 10**12, **kw)),
        }
        labels = (("head", {"branch": head}), ("parent", {"branch": parent}),
                  ("pinned", {"branch": head, "as_of_recorded": now}))
        for name, read in reads.items():
            for label, kw in labels:
                answers = [read(s, **kw) for s in starts]  # warms the statement cache too
                if label != "parent":
                    out["%d|%s|%s|answer" % (depth, name, label)] = repr(answers)
            # The three reads of a start alternate, so their ratios see one machine state.
            for s in starts:
                medians = interleaved_medians(
                    {label: (lambda kw=kw, s=s: read(s, **kw)) for label, kw in labels})
                for label, seconds in medians.items():
                    key = "%d|%s|%s" % (depth, name, label)
                    out[key] = out.get(key, 0.0) + seconds
        for name, limit in (("edges", None), ("edges 100", 100)):
            plans = {"head": korvane.ReadPlan(branch=head, limit=limit),
                     "parent": korvane.ReadPlan(branch=parent, limit=limit),
                     "pinned": korvane.ReadPlan(branch=head, recorded=now, limit=limit)}
            for label, plan in plans.items():
                rows = db.edges(plan)
                if label != "parent" and limit is None:
                    out["%d|%s|%s|answer" % (depth, name, label)] = repr(sorted(
                        (r[0], r[1], r[2], r[3], r[4]) for r in rows))
            medians = interleaved_medians(
                {label: (lambda plan=plan: db.edges(plan)) for label, plan in plans.items()})
            for label, seconds in medians.items():
                out["%d|%s|%s" % (depth, name, label)] = seconds
    # Head and pinned answers must agree; only the verdict leaves the child.
    verdicts = {}
    for key in list(out):
        if key.endswith("|head|answer"):
            stem = key[:-len("|head|answer")]
            verdicts[stem] = out.pop(key) == out.pop(stem + "|pinned|answer")
    print(json.dumps({"times": out, "agree": verdicts}), flush=True)


def child_writes(job):
    import korvane
    db = korvane.Database.open(job["path"], snapshot_every_entries=None)
    branch = branch_name(1)
    out = {}
    for kind in ("changed", "untouched"):
        keys = [tuple(k) for k in job[kind]]
        single, closing = keys[:WRITE_KEYS], keys[WRITE_KEYS:WRITE_KEYS + CLOSING_ROWS]
        samples = []
        for s, t in single:
            t0 = time.perf_counter()
            db.assert_edge(korvane.EdgeAssertion(s, t, EDGE_TYPE, valid_from=JAN, weight=0.5,
                                                 branch=branch))
            samples.append(time.perf_counter() - t0)
        out["assert_edge|" + kind] = statistics.median(samples)
        samples = []
        for s, t in single:
            t0 = time.perf_counter()
            db.retire_edge(s, t, EDGE_TYPE, JAN, "2024-06-01T00:00:00Z", branch=branch)
            samples.append(time.perf_counter() - t0)
        out["retire_edge|" + kind] = statistics.median(samples)
        rows = [korvane.EdgeAssertion(s, t, EDGE_TYPE, valid_from=JAN,
                                      valid_to="2024-07-01T00:00:00Z", branch=branch)
                for s, t in closing]
        t0 = time.perf_counter()
        db.bulk_import(rows)
        out["bulk_import %d closing|%s" % (len(rows), kind)] = time.perf_counter() - t0
    print(json.dumps({"times": out}), flush=True)


def run_child(module_dir, job):
    env = dict(os.environ)
    python_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python")
    env["PYTHONPATH"] = module_dir + os.pathsep + python_dir
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", json.dumps(job)],
                          stdout=subprocess.PIPE, text=True, env=env, timeout=TIMEOUT,
                          check=True)
    return [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")][-1]


# --- the parent ---------------------------------------------------------------------

def fmt(seconds):
    if seconds is None:
        return "-"
    return "%.2f ms" % (seconds * 1e3) if seconds < 1 else "%.2f s" % seconds


def ratio(a, b):
    return "%.2fx" % (a / b) if a is not None and b else "-"


def main():
    size = os.environ.get("KORVANE_BRANCH_BENCH_SIZE", "default")
    nodes, links = SIZES[size]
    depths = [int(d) for d in os.environ.get("KORVANE_BRANCH_BENCH_DEPTHS", "1,4,32").split(",")]
    root = os.environ.get("KORVANE_BRANCH_BENCH_DIR",
                          os.path.join(tempfile.gettempdir(), "korvane_branch_bench"))
    ours_dir = os.environ.get("KORVANE_BRANCH_BENCH_OURS")
    if ours_dir is None:
        import korvane
        ours_dir = os.path.dirname(os.path.abspath(korvane._korvane.__file__))
    builds = [("ours", ours_dir)]
    if os.environ.get("KORVANE_BRANCH_BENCH_BEFORE"):
        builds.append(("before", os.environ["KORVANE_BRANCH_BENCH_BEFORE"]))
    print("load: %s" % (os.getloadavg(),), flush=True)
    print("%d nodes, %d links; chain of %d forks, %d edits each; depths %s; builds %s"
          % (nodes, links, CHAIN, EDITS_PER_BRANCH, depths, [b[0] for b in builds]), flush=True)
    os.makedirs(root, exist_ok=True)
    stores = [(moved, *ensure_store(root, nodes, links, moved)) for moved in (True, False)]

    times = {}  # (build, store, key) -> [seconds]
    for moved, folder, manifest in stores:
        store = "moved" if moved else "still"
        for round_ in range(ROUNDS):
            for build, module_dir in builds:
                job = {"kind": "reads", "path": os.path.join(folder, "store.db"),
                       "starts": manifest["starts"], "depths": depths}
                t0 = time.perf_counter()
                result = run_child(module_dir, job)
                bad = [k for k, ok in result["agree"].items() if not ok]
                if bad:
                    raise AssertionError("%s on %s: head and pinned answers differ: %s"
                                         % (build, store, bad))
                for key, seconds in result["times"].items():
                    times.setdefault((build, store, key), []).append(seconds)
                print("  %s %s round %d: %.1f s" % (build, store, round_,
                                                   time.perf_counter() - t0), flush=True)
    for build, module_dir in builds:
        folder = stores[0][1]
        copy = os.path.join(root, "writes-%s" % build)
        if os.path.exists(copy):
            shutil.rmtree(copy)
        shutil.copytree(folder, copy)
        job = {"kind": "writes", "path": os.path.join(copy, "store.db"),
               "changed": stores[0][2]["changed"], "untouched": stores[0][2]["untouched"]}
        for key, seconds in run_child(module_dir, job)["times"].items():
            times.setdefault((build, "moved", key), []).append(seconds)
        shutil.rmtree(copy)

    def get(build, store, key):
        samples = times.get((build, store, key))
        return statistics.median(samples) if samples else None

    print()
    print("reads (sum over %d starts of per-start medians; edges: medians; the head, parent and "
          "pinned reads alternating)" % STARTS)
    header = "%-6s %-5s %-10s" % ("store", "depth", "read")
    for build, _ in builds:
        header += " | %-8s %10s %10s %10s %8s %8s" % (build, "head", "parent", "pinned",
                                                     "h/parent", "h/pinned")
    print(header)
    for _, folder, manifest in stores:
        store = "moved" if manifest["moved"] else "still"
        for depth in depths:
            for read in ("walk", "walk cap", "load", "edges", "edges 100"):
                line = "%-6s %-5d %-10s" % (store, depth, read)
                for build, _ in builds:
                    h, p, q = (get(build, store, "%d|%s|%s" % (depth, read, label))
                               for label in ("head", "parent", "pinned"))
                    line += " | %-8s %10s %10s %10s %8s %8s" % ("", fmt(h), fmt(p), fmt(q),
                                                               ratio(h, p), ratio(h, q))
                print(line)
    print()
    print("writes on %s of the moved store (median over %d keys; bulk: one call)"
          % (branch_name(1), WRITE_KEYS))
    for write in ("retire_edge", "assert_edge", "bulk_import %d closing" % CLOSING_ROWS):
        line = "%-22s" % write
        for build, _ in builds:
            c, u = get(build, "moved", write + "|changed"), get(build, "moved", write + "|untouched")
            line += " | %s changed %10s untouched %10s ratio %8s" % (build, fmt(c), fmt(u),
                                                                       ratio(c, u))
        print(line)
    if len(builds) > 1:
        print()
        print("ours / before, head reads:")
        for _, folder, manifest in stores:
            store = "moved" if manifest["moved"] else "still"
            for depth in depths:
                print("  %-6s depth %-3d " % (store, depth) + "  ".join(
                    "%s %s" % (read, ratio(get("ours", store, "%d|%s|head" % (depth, read)),
                                           get("before", store, "%d|%s|head" % (depth, read))))
                    for read in ("walk", "walk cap", "load", "edges", "edges 100")))
    print()
    print("load: %s" % (os.getloadavg(),), flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        job = json.loads(sys.argv[2])
        (child_reads if job["kind"] == "reads" else child_writes)(job)
    else:
        main()
