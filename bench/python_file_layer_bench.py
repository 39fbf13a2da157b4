"""What the file layer's length check costs: point reads and walks of this build against
another build (--before PATH), alternating, on one store of real size.

The layer answers reads from a map of the file and its WAL, and learns their lengths
from the engine's own file at its first read of a map in each read transaction, so that
a file another process cut short is a short read rather than SIGBUS. Where the engine
asks the file's size itself at a transaction's start (its WAL holds no frames) the layer
takes that answer and adds no call; where the WAL holds frames it adds one fstat a
transaction. Both states are timed.

The store: 100,000 concepts, 1,000,000 links drawn uniformly (type "rel"), 20,000 kv
keys of 200 bytes, planner statistics present (about 1.5 GB). Built once by this build
and kept in KORVANE_FILE_LAYER_BENCH_DIR (default korvane_file_layer_bench in the
system's temporary folder; a folder without its manifest is built again, about 15 min).

Each measurement runs in a child process of the build it times (PYTHONPATH), the two
builds alternating each round, ROUNDS rounds per state: kv_get of keys drawn at random
for 2 s (calls per CPU second of the process, so the machine's load weighs less), and
traverse_ids at depth 3 from 5 starts (CPU ms, median of 5). Medians over the rounds.
The children never close their handle (close writes a snapshot). Say the machine's load
(printed first and last) with the figures.

    PYTHONPATH=build/bindings/python:python /usr/bin/python3 \\
        bench/python_file_layer_bench.py --before PATH

PATH: a PYTHONPATH (separated by ':') holding the other build's _korvane and korvane.
"""

import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROUNDS = 10
NODES, LINKS, KEYS = 100_000, 1_000_000, 20_000
JAN = "2024-01-01T00:00:00Z"


def folder():
    return os.environ.get("KORVANE_FILE_LAYER_BENCH_DIR") or os.path.join(
        tempfile.gettempdir(), "korvane_file_layer_bench")


def store_path():
    return os.path.join(folder(), "store.db")


def build():
    import korvane
    import shutil
    shutil.rmtree(folder(), ignore_errors=True)
    os.makedirs(folder())
    rng = random.Random(5)
    ids = [f"n{i:06d}" for i in range(NODES)]
    db = korvane.Database.open(store_path(), snapshot_every_entries=None)
    db.write_concepts([korvane.ConceptUpsert(i, "t", valid_from=JAN) for i in ids])
    seen, edges = set(), []
    while len(edges) < LINKS:
        s, t = rng.randrange(NODES), rng.randrange(NODES)
        if (s, t) not in seen:
            seen.add((s, t))
            edges.append(korvane.EdgeAssertion(ids[s], ids[t], "rel", valid_from=JAN,
                                               weight=rng.random()))
    db.bulk_import_deferred(edges)
    for i in range(KEYS):
        db.kv_put(f"k{i:06d}", "v" * 200)
    db.analyze()
    db.close()
    open(os.path.join(folder(), "manifest"), "w").close()


def measure(frames):
    """One child's figures: kv_get calls per CPU second, the walks' CPU ms."""
    import korvane
    db = korvane.Database.open(store_path(), snapshot_every_entries=None)
    if frames:
        db.kv_put("k000001", "v" * 200)  # left in the WAL: no close, no checkpoint
    else:
        db.checkpoint()
    rng = random.Random(9)
    keys = [f"k{rng.randrange(KEYS):06d}" for _ in range(4096)]
    for k in keys:
        db.kv_get(k)
    calls, start, cpu = 0, time.perf_counter(), time.process_time()
    while time.perf_counter() - start < 2.0:
        for k in keys:
            db.kv_get(k)
        calls += len(keys)
    per_second = calls / (time.process_time() - cpu)
    starts = [f"n{rng.randrange(NODES):06d}" for _ in range(5)]
    for s in starts:
        db.traverse_ids(s, max_depth=3)
    walks = []
    for _ in range(5):
        cpu = time.process_time()
        for s in starts:
            db.traverse_ids(s, max_depth=3)
        walks.append((time.process_time() - cpu) * 1000)
    print(f"{per_second:.0f} {statistics.median(walks):.2f}", flush=True)
    os._exit(0)


def main():
    if sys.argv[1:2] == ["--child"]:
        measure(sys.argv[2] == "frames")
    if len(sys.argv) != 3 or sys.argv[1] != "--before":
        print("skipped: the comparison needs another build (--before PATH); see the header")
        return
    builds = {"before": sys.argv[2], "this": os.environ.get("PYTHONPATH", "")}
    print("load:", os.getloadavg())
    if not os.path.exists(os.path.join(folder(), "manifest")):
        started = time.perf_counter()
        build()
        print(f"store built in {time.perf_counter() - started:.0f} s")
    for state in ("empty", "frames"):
        figures = {name: [] for name in builds}
        for r in range(ROUNDS):
            for name in (list(builds) if r % 2 == 0 else list(builds)[::-1]):
                env = dict(os.environ, PYTHONPATH=builds[name])
                out = subprocess.run([sys.executable, __file__, "--child", state], env=env,
                                     capture_output=True, text=True, check=True).stdout
                figures[name].append(tuple(float(x) for x in out.split()))
        for name, rows in figures.items():
            reads = statistics.median(r for r, _ in rows)
            walk = statistics.median(w for _, w in rows)
            print(f"WAL {state:6} {name:6}: kv_get {reads:9.0f} calls/CPU s, "
                  f"walk depth 3 x 5 {walk:6.2f} CPU ms")
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main()
