"""A walk on a branch at a recorded instant, in the handle that loaded the store while a
long read was open, in a second handle beside it, and in a handle opened after both
closed: all three in one process, on WordNet's nouns; and the same walks in a new
process, on the first handle it opens.

The store: the noun synsets of Debian's `wordnet-base` (82,115 synsets with 213,228
links between them, loaded as examples/wordnet_graph.py loads them: write_concepts, then
bulk_import_deferred), then a branch `b` forked, a hypernym asserted on it, the recorded
instant taken (the log's newest stamp) and one more link asserted on it. While the load
runs, and the fork and the writes after it, a plain `sqlite3` connection of this process
holds a read transaction open, as a long read does (the snapshot cadence reading a large
store, a long walk, another process's read): the writer's automatic checkpoints, which
run at its commits, cannot copy the frames back into the file past that reader's
snapshot. The reader ends after the last commit. Without
`/usr/share/wordnet`, a generated hierarchy of the same size stands in (each node's
parent drawn among the earlier nodes, one link in ten to a second parent, and as many
`rel` links between random nodes).

The walk: traverse_ids of the first sense of "dog" up its hypernyms (max_depth 30,
edge types hypernym and instance_hypernym), on `b` at the recorded instant; the same
walk on main at that instant, and on `b` now, for scale; and the walk on `b` at the
instant over hypernym alone, which a walk of two types should cost about twice of. The
store is given the planner's statistics (analyze()) before anything is timed. Each is
timed as the median of REPEATS calls after a warming one, the handles' calls interleaved
round by round.

Three sections:
  held      the store's default settings: the writer tries the checkpoint again once
            the reader ended, with no commit after it; the bench waits until the WAL's frames are copied back
            (the seconds it took are printed) and then times the first handle, a
            second handle beside it, and, after closing both, a later handle.
  disabled  the same load with wal_autocheckpoint="disabled": the frames stay in the
            WAL while the first handle lives, as they did at every default open before
            the writer tried again (its first handle and a second one beside it were the
            slow ones, a handle opened after they closed was not); this prints what
            frames left behind cost each read.
  fresh     the store closed, then a new process opens it: the walk on `b` at the
            instant over both types and over hypernym alone, on that process's first
            handle, on a second handle beside it, and on a handle opened after both
            closed, with the minor page faults per walk (a statement that builds a
            temporary b-tree at every execution gives the allocator memory it hands back
            to the kernel and faults in again, on the first handles a process opens).
            Two types against one is the ratio that counts here, on each handle.
The WAL's frames and frames copied back are read from its index (bytes 16 and 96 of the
-shm file) before each timing. The ratio that counts is first / later in one section.

    PYTHONPATH=build/bindings/python:python /usr/bin/python3 bench/python_first_handle_bench.py

Options: KORVANE_FIRST_HANDLE_BENCH_ONLY=held,disabled,fresh picks sections;
KORVANE_FIRST_HANDLE_BENCH_DIR the folder of the stores (default a temporary folder,
removed after). Each section builds its store (about a minute). Say the machine's load
(printed first and last) with the figures.
"""

import datetime as dt
import os
import random
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

import bench_timing  # bench/, beside this file

import korvane

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import wordnet_graph  # noqa: E402  examples/, for the reader of the WordNet files

JAN = "2006-12-01T00:00:00Z"
UPWARD = ["hypernym", "instance_hypernym"]
REPEATS = 15
SLOW_CALL = 1.0
COPY_BACK_WAIT = 180.0  # seconds the held section waits for the frames to be copied back


def load_graph():
    """(concepts, links, start): WordNet's nouns, or the generated stand-in."""
    folder = wordnet_graph.WORDNET_DIR
    if (folder / "data.noun").exists():
        synsets = wordnet_graph.read_synsets(folder)
        concepts = [korvane.ConceptUpsert(s.id, s.title, valid_from=JAN, content=s.gloss)
                    for s in synsets.values()]
        links = [korvane.EdgeAssertion(s.id, target, kind, valid_from=JAN)
                 for s in synsets.values() for kind, target in s.links if target in synsets]
        return concepts, links, wordnet_graph.first_sense(folder, "dog"), "WordNet nouns"
    rng = random.Random(7)
    count = 117_659
    ids = ["n%06d" % i for i in range(count)]
    concepts = [korvane.ConceptUpsert(i, i, valid_from=JAN) for i in ids]
    pairs = set()
    for child in range(1, count):
        pairs.add((child, rng.randrange(child), "hypernym"))
        if rng.random() < 0.1:
            pairs.add((child, rng.randrange(child), "hypernym"))
    while len(pairs) < 2 * count:
        pairs.add((rng.randrange(count), rng.randrange(count), "rel"))
    links = [korvane.EdgeAssertion(ids[s], ids[t], kind, valid_from=JAN) for s, t, kind in pairs]
    return concepts, links, ids[-1], "generated hierarchy"


def wal_frames(path):
    """(frames in the WAL, frames copied back), from the WAL index's header."""
    try:
        with open(path + "-shm", "rb") as index:
            head = index.read(100)
    except OSError:
        return (0, 0)
    if len(head) < 100:
        return (0, 0)
    return struct.unpack_from("=I", head, 16)[0], struct.unpack_from("=I", head, 96)[0]


def build(path, concepts, links, start, options):
    """The first handle, having loaded the store under a held read; the recorded instant."""
    db = korvane.Database.open(path, snapshot_every_entries=None, **options)
    db.upsert_concept(korvane.ConceptUpsert("seed", "seed", valid_from=JAN))
    reader = sqlite3.connect(path, isolation_level=None)
    reader.execute("BEGIN")
    reader.execute("SELECT COUNT(*) FROM concepts").fetchall()
    t0 = time.perf_counter()
    db.write_concepts(concepts)
    db.bulk_import_deferred(links)
    loaded = time.perf_counter() - t0
    db.fork("b")
    db.assert_edge(korvane.EdgeAssertion(start, "seed", UPWARD[0], valid_from=JAN, branch="b"))
    recorded = db.diagnostic_query("SELECT MAX(recorded_at) FROM transaction_log")[0][0]
    db.assert_edge(korvane.EdgeAssertion(start, concepts[0].id, UPWARD[0], valid_from=JAN,
                                         branch="b"))
    held = wal_frames(path)
    # The read ends after the last commit: no commit's checkpoint comes after it.
    reader.execute("COMMIT")
    reader.close()
    return db, recorded, loaded, held


def walks(db, start, recorded):
    return {
        "b @ instant": lambda: db.traverse_ids(start, max_depth=30, edge_types=UPWARD,
                                               branch="b", as_of_recorded=recorded),
        "main @ instant": lambda: db.traverse_ids(start, max_depth=30, edge_types=UPWARD,
                                                  as_of_recorded=recorded),
        "b now": lambda: db.traverse_ids(start, max_depth=30, edge_types=UPWARD, branch="b"),
        "b @ instant, 1 type": lambda: db.traverse_ids(start, max_depth=30,
                                                       edge_types=UPWARD[:1], branch="b",
                                                       as_of_recorded=recorded),
    }


def timed(handles, start, recorded):
    """Medians per handle and walk, the handles' calls interleaved."""
    fns = {}
    for name, db in handles.items():
        for walk, fn in walks(db, start, recorded).items():
            fns[(name, walk)] = fn
    return bench_timing.interleaved_medians(fns, REPEATS + 1, SLOW_CALL)


def section(name, folder, graph):
    concepts, links, start, _ = graph
    path = os.path.join(folder, name + ".db")
    options = {"wal_autocheckpoint": "disabled"} if name == "disabled" else {}
    first, recorded, loaded, held = build(path, concepts, links, start, options)
    print(f"\n[{name}] loaded in {loaded:.1f} s; WAL at the last commit, the read still open "
          f"(frames, copied back): {held}")
    if name == "held":
        t0 = time.perf_counter()
        while time.perf_counter() - t0 < COPY_BACK_WAIT:
            frames, copied = wal_frames(path)
            if copied >= frames:
                break
            time.sleep(0.05)
        frames, copied = wal_frames(path)
        state = "copied back" if copied >= frames else "NOT copied back"
        print(f"[{name}] {state} after {time.perf_counter() - t0:.2f} s: {(frames, copied)}")
    bench_timing.with_statistics(first)
    answer = first.traverse_ids(start, max_depth=30, edge_types=UPWARD, branch="b",
                                as_of_recorded=recorded)
    beside = korvane.Database.open(path, snapshot_every_entries=None)
    print(f"[{name}] WAL while the first handle is open: {wal_frames(path)}")
    early = timed({"first": first, "beside": beside}, start, recorded)
    beside.close()
    first.close()
    later = korvane.Database.open(path, snapshot_every_entries=None)
    assert later.traverse_ids(start, max_depth=30, edge_types=UPWARD, branch="b",
                              as_of_recorded=recorded) == answer
    print(f"[{name}] WAL for the later handle: {wal_frames(path)}")
    late = timed({"later": later}, start, recorded)
    later.close()
    print(f"[{name}] {len(answer)} ids; ms per walk, and / the later handle's:")
    for walk in walks(None, start, recorded):
        base = late[("later", walk)]
        cells = [f"{who} {early[(who, walk)] * 1e3:7.3f} ({early[(who, walk)] / base:5.2f}x)"
                 for who in ("first", "beside")]
        print(f"  {walk:<20} later {base * 1e3:7.3f}   " + "   ".join(cells))


# The new process of the `fresh` section, importing korvane alone: what else a process has
# allocated decides whether the allocator's heap ends at korvane's memory, which it then
# hands back to the kernel whenever korvane frees it (this script's own imports would
# hide the effect the section measures).
FRESH_CHILD = r"""
import resource, statistics, sys, time
import korvane
path, recorded, start, repeats = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
UPWARD = ["hypernym", "instance_hypernym"]

def walk(db, types):
    return db.traverse_ids(start, max_depth=30, edge_types=types, branch="b",
                           as_of_recorded=recorded)

def timed(db, types):
    walk(db, types)
    samples = []
    for _ in range(repeats):
        faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        t0 = time.perf_counter()
        walk(db, types)
        samples.append((time.perf_counter() - t0,
                        resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults))
    return (statistics.median(s[0] for s in samples), statistics.median(s[1] for s in samples))

first = korvane.Database.open(path, snapshot_every_entries=None)
beside = korvane.Database.open(path, snapshot_every_entries=None)
figures = {}
for types in (UPWARD, UPWARD[:1]):
    for who, db in (("first", first), ("beside", beside)):
        figures[(who, len(types))] = timed(db, types)
beside.close()
first.close()
later = korvane.Database.open(path, snapshot_every_entries=None)
for types in (UPWARD, UPWARD[:1]):
    figures[("later", len(types))] = timed(later, types)
later.close()
print("[fresh] ms per walk on `b` at the instant (minor faults per walk); two types / one:")
for who in ("first", "beside", "later"):
    (two, two_faults), (one, one_faults) = figures[(who, 2)], figures[(who, 1)]
    print(f"  {who:<7} two types {two * 1e3:8.3f} ({two_faults:5.0f})   one type "
          f"{one * 1e3:8.3f} ({one_faults:5.0f})   {two / one:6.2f}x")
"""


def fresh(folder, graph):
    concepts, links, start, _ = graph
    path = os.path.join(folder, "fresh.db")
    db, recorded, loaded, _ = build(path, concepts, links, start, {})
    bench_timing.with_statistics(db)
    db.close()
    print(f"\n[fresh] loaded in {loaded:.1f} s and closed")
    sys.stdout.flush()
    subprocess.run([sys.executable, "-c", FRESH_CHILD, path, recorded, start, str(REPEATS)],
                   check=True)


def main():
    print("load:", " ".join(open("/proc/loadavg").read().split()[:3]))
    wanted = os.environ.get("KORVANE_FIRST_HANDLE_BENCH_ONLY", "held,disabled,fresh").split(",")
    graph = load_graph()
    print(f"{graph[3]}: {len(graph[0])} concepts, {len(graph[1])} links, start {graph[2]}")
    chosen = os.environ.get("KORVANE_FIRST_HANDLE_BENCH_DIR")
    folder = chosen or tempfile.mkdtemp(prefix="korvane_first_handle_")
    os.makedirs(folder, exist_ok=True)
    try:
        for name in ("held", "disabled"):
            if name in wanted:
                section(name, folder, graph)
        if "fresh" in wanted:
            fresh(folder, graph)
    finally:
        if not chosen:
            shutil.rmtree(folder, ignore_errors=True)
    print("\nload:", " ".join(open("/proc/loadavg").read().split()[:3]))


if __name__ == "__main__":
    main()
