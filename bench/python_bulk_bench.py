"""bulk_import and bulk_import_deferred from Python, against a bare SQLite transaction per
chunk on the same schema; and (--rebuild) rebuild_current_chunked against another build's.

One process, four files that start identical: a store holding only the edges' endpoint
concepts is opened with korvane.Database.open, closed, and copied. Then
  korvane  Database.bulk_import of N edges into the first file, with a progress callable
           that records each chunk's size;
  deferred Database.bulk_import_deferred of the same N edges into a copy: the trigger that
           mirrors each link into links_current dropped for the load, restored after it,
           and the edges it loaded re-derived (all of it timed);
  bare     Python's sqlite3 inserting the same rows into the copy, one BEGIN IMMEDIATE ...
           COMMIT per chunk with the very chunk sizes korvane used, through the store's own
           insert text and with the write connection's pragmas (WAL, synchronous=NORMAL,
           foreign keys on, recursive triggers off, temp_store=MEMORY). The schema's
           triggers (log, links_current, the single-open rule) run on both; the bare path
           skips what bulk_import adds: validation, the in-chunk overlap search and the
           overlap probe of each row against the recorded intervals;
  checked  the bare path again on a third copy, with the overlap probe of each row (the
           statement bulk_import runs on an unforked store) before the chunk's inserts:
           the bare path doing the check bulk_import cannot skip.
The ledger tables need none of our vector SQL functions, so plain sqlite3 can write them.

While each load runs, another thread upserts one new concept every second (through
upsert_concept for korvane, through a second sqlite3 connection for the bare path) and
times each call: what a single write waits while a bulk load runs.

Targets: bulk_import rows/s at least the bare path's; bulk_import_deferred faster than
bulk_import.

With --before PATH (a PYTHONPATH, separated by ':', holding another build's _korvane and
korvane package, e.g. one of an earlier commit built with the same flags), only
bulk_import_deferred is measured, against that build, in child processes that alternate
build by build over ROUNDS_BEFORE rounds: each build lays its own store of `edges` edges
(bulk_import), and each round loads `edges` more onto a fresh copy of it, once alone and
once beside a Python thread that computes the whole time (what a load without a progress
callable pays for the interpreter lock it takes between chunks). Figures: medians of the
rounds and the ratio of each round's pair.

With --rebuild, rebuild_current_chunked of stores of each size given (default 50,000 and
1,000,000 edges, laid once by this build with bulk_import_deferred), in child processes
that alternate this build and the one on --before PATH (required) over ROUNDS_REBUILD
rounds, each on a fresh copy of the store: alone (seconds; the longest turn of a range
or copy step, and of the finishing or swap step, as the handle's metrics report them),
alone on a copy whose links_current was emptied first (every row to re-derive), and
both again beside another process that upserts one concept after another, none retried
(of its writes begun while the rebuild call ran: the longest wait and how many failed;
a write waiting past the 5 s busy timeout fails).

Usage: python bench/python_bulk_bench.py [edges] [cache_mib]
       python bench/python_bulk_bench.py --before PATH [edges]   (edges default 250,000)
       python bench/python_bulk_bench.py --rebuild --before PATH [edges ...]
  edges      default 1,000,000
  cache_mib  the page cache of both writing connections, in MiB (writer_cache_size for
             korvane, PRAGMA cache_size for the bare path); default: SQLite's 2 MiB
"""

import collections
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from datetime import datetime, timezone
from pathlib import Path

import korvane

import bench_timing  # bench/, beside this file

JAN = "2024-01-01T00:00:00.000000Z"
SIDE = 1000  # endpoint concepts; edge i joins n{i // SIDE} to n{i % SIDE}
PROBE_EVERY = 1.0  # seconds between two probe upserts
INSERT = ("INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, "
          "properties, recorded_at, branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
# The check bulk_import makes of each edge before its chunk inserts anything (on an
# unforked store): the intervals already recorded for the edge's key.
PROBE = ("SELECT l.valid_from, l.valid_to FROM links_current l WHERE l.valid_from <> ?4 AND "
         "l.source_id = ?1 AND l.target_id = ?2 AND l.edge_type = ?3")
UPSERT = ("INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, "
          "recorded_at, retired, branch_id, extra) VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, 0, "
          "'main', '{}')")
PRAGMAS = ["PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL",
           "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
           "PRAGMA recursive_triggers = OFF", "PRAGMA temp_store = MEMORY"]


def now_stamp():
    return datetime.now(timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def endpoints(i):
    return f"n{i // SIDE}", f"n{i % SIDE}"


class Probe:
    """A thread that calls `upsert(k)` every PROBE_EVERY seconds until stopped and keeps
    each call's latency."""

    def __init__(self, upsert):
        self.upsert, self.latencies = upsert, []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        k = 0
        while not self.stop.wait(PROBE_EVERY):
            start = time.perf_counter()
            self.upsert(k)
            self.latencies.append(time.perf_counter() - start)
            k += 1

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def summary(self):
        ms = sorted(x * 1000 for x in self.latencies)
        if not ms:
            return "no samples"
        p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
        return (f"{len(ms)} upserts: p50 {statistics.median(ms):.2f} ms, p99 {p99:.2f} ms, "
                f"max {ms[-1]:.2f} ms")


def cache_pragma(cache_mib):
    return [] if cache_mib is None else [f"PRAGMA cache_size = {-1024 * cache_mib}"]


def korvane_load(path, n, cache_mib=None, method="bulk_import"):
    cache = {} if cache_mib is None else {"writer_cache_size": -1024 * cache_mib}
    db = korvane.Database.open(path, snapshot_every_entries=None, **cache)
    edges = [korvane.EdgeAssertion(*endpoints(i), "rel", valid_from=JAN) for i in range(n)]
    sizes = []

    def probe_upsert(k):
        db.upsert_concept(korvane.ConceptUpsert(f"probe{k}", "probe", valid_from=JAN))

    with Probe(probe_upsert) as probe:
        start = time.perf_counter()
        written = getattr(db, method)(edges, progress=lambda p: sizes.append(p["rows"]))
        elapsed = time.perf_counter() - start
    assert written == n
    if method == "bulk_import_deferred":
        assert db.audit_current() == 0
    over = next(k for k in db.metrics().kinds if k.kind == "bulk_import_chunk")
    db.close()
    return elapsed, sizes, probe, over


def bare_load(path, n, sizes, cache_mib=None, checked=False):
    conn = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    for pragma in PRAGMAS + cache_pragma(cache_mib):
        conn.execute(pragma)
    rows = [(*endpoints(i), "rel", JAN, korvane.OPEN, 1.0, "{}") for i in range(n)]
    probe_conn = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    for pragma in PRAGMAS:
        probe_conn.execute(pragma)

    def probe_upsert(k):
        probe_conn.execute(UPSERT, (f"probe{k}", "probe", "", JAN, korvane.OPEN, now_stamp()))

    with Probe(probe_upsert) as probe:
        start = time.perf_counter()
        offset = 0
        for size in sizes:
            stamp = now_stamp()
            conn.execute("BEGIN IMMEDIATE")
            chunk = rows[offset:offset + size]
            if checked:
                for row in chunk:
                    assert not conn.execute(PROBE, row[:4]).fetchall()
            conn.executemany(INSERT, [(*row, stamp, "main") for row in chunk])
            conn.execute("COMMIT")
            offset += size
        elapsed = time.perf_counter() - start
    assert offset == n
    assert conn.execute("SELECT COUNT(*) FROM links").fetchone()[0] == n
    probe_conn.close()
    conn.close()
    return elapsed, probe


ROUNDS_BEFORE = 6
DEFERRED_CHILD = """
import json, sys, threading, time, korvane
JAN, SIDE = "2024-01-01T00:00:00.000000Z", 1000
step, path, first, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
edges = [korvane.EdgeAssertion(f"n{i // SIDE}", f"n{i % SIDE}", "rel", valid_from=JAN)
         for i in range(first, first + n)]
db = korvane.Database.open(path, snapshot_every_entries=None)
if step == "lay":
    db.write_concepts([korvane.ConceptUpsert(f"n{i}", "node", valid_from=JAN)
                       for i in range(SIDE)])
    db.bulk_import(edges)
    db.close()
    sys.exit(0)
stop = threading.Event()
def compute():
    while not stop.is_set():
        sum(range(1000))
busy = threading.Thread(target=compute)
if step == "busy":
    busy.start()
began = time.perf_counter()
written = db.bulk_import_deferred(edges)
elapsed = time.perf_counter() - began
stop.set()
if step == "busy":
    busy.join()
assert written == n and db.audit_current() == 0
db.close()
print(json.dumps(n / elapsed))
"""


def deferred_child(pythonpath, *args):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    done = subprocess.run([sys.executable, "-c", DEFERRED_CHILD, *map(str, args)], env=env,
                          capture_output=True, text=True, check=True)
    return float(done.stdout.split()[-1]) if done.stdout.split() else None


def deferred_before_and_after(before, n):
    """bulk_import_deferred rows/s of the build on `before` and of this one, alternating."""
    import korvane as this  # the build under test, as this process imported it
    after = f"{Path(this._korvane.__file__).parent}:{Path(this.__file__).parent.parent}"
    builds = {"before": before, "after": after}
    rates = {(label, step): [] for label in builds for step in ("alone", "busy")}
    with tempfile.TemporaryDirectory() as folder:
        for label, pythonpath in builds.items():
            deferred_child(pythonpath, "lay", str(Path(folder) / f"{label}.db"), 0, n)
        for run in range(ROUNDS_BEFORE):
            # Each round swaps which build goes first.
            order = list(builds.items()) if run % 2 == 0 else list(builds.items())[::-1]
            for step in ("alone", "busy"):
                for label, pythonpath in order:
                    path = str(Path(folder) / f"{label}-{run}-{step}.db")
                    shutil.copyfile(Path(folder) / f"{label}.db", path)
                    rates[(label, step)].append(deferred_child(pythonpath, step, path, n, n))
                    os.remove(path)
    return rates


def main_before():
    before = sys.argv[sys.argv.index("--before") + 1]
    rest = [a for a in sys.argv[1:] if a not in ("--before", before)]
    n = int(rest[0]) if rest else 250_000
    assert 2 * n <= SIDE * SIDE, "every edge needs its own (source, target) pair"
    load = os.getloadavg()[0]
    rates = deferred_before_and_after(before, n)
    print(f"bulk_import_deferred of {n:,} edges onto {n:,}, {ROUNDS_BEFORE} alternating rounds "
          f"(load {load:.1f} before, {os.getloadavg()[0]:.1f} after)")
    for step, what in (("alone", "alone"), ("busy", "beside a computing Python thread")):
        b, a = rates[("before", step)], rates[("after", step)]
        pairs = sorted(x / y for x, y in zip(a, b))
        print(f"  {what}: before {statistics.median(b):,.0f} rows/s "
              f"({min(b):,.0f}-{max(b):,.0f}), after {statistics.median(a):,.0f} "
              f"({min(a):,.0f}-{max(a):,.0f}); after/before {statistics.median(a) / statistics.median(b):.3f}x, "
              f"per round {pairs[0]:.2f}-{pairs[-1]:.2f} (median {statistics.median(pairs):.3f})")
    return 0


ROUNDS_REBUILD = 2
STEPS = ("alone", "emptied", "beside a writer", "emptied, beside a writer")

REBUILD_CHILD = r"""
import json, sys, time
import korvane
db = korvane.Database.open(sys.argv[1], snapshot_every_entries=None)
began, wall = time.perf_counter(), time.time()
report = db.rebuild_current_chunked()
elapsed = time.perf_counter() - began
kinds = {k.kind: k for k in db.metrics().kinds}
steps, finish = kinds["shadow_rebuild"], kinds["shadow_swap"]
assert db.audit_current() == 0
db.close()
print(json.dumps({"seconds": elapsed, "rows": report.rows_rebuilt, "turns": steps.turns,
                  "window": [wall, wall + elapsed],
                  "step": steps.longest.total_seconds(),
                  "finish": finish.longest.total_seconds()}))
"""

PROBE_CHILD = r"""
import json, os, sys, time
import korvane
path, ready, stop = sys.argv[1:4]
db = korvane.Database.open(path, snapshot_every_entries=None)
open(ready, "w").close()
writes, k = [], 0
while not os.path.exists(stop):
    began, wall = time.perf_counter(), time.time()
    failed = False
    try:
        db.upsert_concept(korvane.ConceptUpsert(f"probe{k}", "probe",
                                                valid_from="2024-01-01T00:00:00Z"))
    except korvane.KorvaneError:
        failed = True
    writes.append((wall, time.perf_counter() - began, failed))
    k += 1
db.close()
print(json.dumps(writes))
"""


def child_json(pythonpath, code, *args):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env,
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.split("\n")[-2])


def rebuild_beside_a_writer(pythonpath, path, folder):
    """The rebuild of the build on `pythonpath`, with another process (this build) writing
    one row after another until the rebuild is done; both reports."""
    ready, stop = Path(folder) / "probe.ready", Path(folder) / "probe.stop"
    for flag in (ready, stop):
        flag.unlink(missing_ok=True)
    this = this_build()
    env = dict(os.environ, PYTHONPATH=this)
    probe = subprocess.Popen([sys.executable, "-c", PROBE_CHILD, path, str(ready), str(stop)],
                             env=env, stdout=subprocess.PIPE, text=True)
    while not ready.exists():
        time.sleep(0.01)
    rebuilt = child_json(pythonpath, REBUILD_CHILD, path)
    stop.touch()
    out, _ = probe.communicate()
    # The writes that began while the rebuild call ran (not its process's open or close).
    began, ended = rebuilt["window"]
    during = [(wait, failed) for at, wait, failed in json.loads(out.split("\n")[-2])
              if began <= at <= ended]
    return rebuilt, {"writes": len(during), "failed": sum(f for _, f in during),
                     "longest": max((w for w, _ in during), default=0.0)}


def this_build():
    import korvane as this  # the build under test, as this process imported it
    return f"{Path(this._korvane.__file__).parent}:{Path(this.__file__).parent.parent}"


def lay_store(path, n):
    db = korvane.Database.open(path, snapshot_every_entries=None)
    db.write_concepts([korvane.ConceptUpsert(f"n{i}", "node", valid_from=JAN)
                       for i in range(SIDE)])
    db.bulk_import_deferred([korvane.EdgeAssertion(*endpoints(i), "rel", valid_from=JAN)
                             for i in range(n)])
    bench_timing.with_statistics(db)
    db.close()


def main_rebuild():
    before = sys.argv[sys.argv.index("--before") + 1]
    sizes = [int(a) for a in sys.argv[1:] if a.isdigit()] or [50_000, 1_000_000]
    builds = {"before": before, "after": this_build()}
    for n in sizes:
        assert n <= SIDE * SIDE, "every edge needs its own (source, target) pair"
        load = os.getloadavg()[0]
        found = collections.defaultdict(list)
        with tempfile.TemporaryDirectory() as folder:
            store = str(Path(folder) / "store.db")
            lay_store(store, n)
            for run in range(ROUNDS_REBUILD):
                order = list(builds.items()) if run % 2 == 0 else list(builds.items())[::-1]
                for step in STEPS:
                    for label, pythonpath in order:
                        path = str(Path(folder) / "copy.db")
                        shutil.copyfile(store, path)
                        if "emptied" in step:
                            conn = sqlite3.connect(path, isolation_level=None)
                            conn.execute("DELETE FROM links_current")
                            conn.close()
                        if "writer" in step:
                            found[(label, step)].append(
                                rebuild_beside_a_writer(pythonpath, path, folder))
                        else:
                            found[(label, step)].append(
                                (child_json(pythonpath, REBUILD_CHILD, path), None))
                        for suffix in ("", "-wal", "-shm", "-owners"):
                            Path(path + suffix).unlink(missing_ok=True)
                        shutil.rmtree(Path(folder) / "copy_snapshots", ignore_errors=True)
        print(f"rebuild_current_chunked of {n:,} edges, {ROUNDS_REBUILD} alternating rounds "
              f"(load {load:.1f} before, {os.getloadavg()[0]:.1f} after)")
        for step in STEPS:
            for label in builds:
                runs = found[(label, step)]
                each = ", ".join(f"{r['seconds']:.2f}" for r, _ in runs)
                line = (f"  {step:>23} {label:>6}: "
                        f"{statistics.median(r['seconds'] for r, _ in runs):6.2f} s ({each}); "
                        f"{runs[0][0]['turns']:,} steps, longest "
                        f"{max(r['step'] for r, _ in runs) * 1000:.1f} ms; finish/swap longest "
                        f"{max(r['finish'] for r, _ in runs) * 1000:.1f} ms")
                if "writer" in step:
                    line += (f"; the writer: {sum(p['writes'] for _, p in runs):,} upserts, "
                             f"{sum(p['failed'] for _, p in runs)} failed, longest wait "
                             f"{max(p['longest'] for _, p in runs) * 1000:.1f} ms")
                print(line)
            b = statistics.median(r["seconds"] for r, _ in found[("before", step)])
            a = statistics.median(r["seconds"] for r, _ in found[("after", step)])
            print(f"  {step:>23} after/before {a / b:.2f}x")
    return 0


def main():
    if "--rebuild" in sys.argv:
        return main_rebuild()
    if "--before" in sys.argv:
        return main_before()
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    cache_mib = int(sys.argv[2]) if len(sys.argv) > 2 else None
    assert n <= SIDE * SIDE, "every edge needs its own (source, target) pair"
    with tempfile.TemporaryDirectory() as folder:
        ours, bare = str(Path(folder) / "korvane.db"), str(Path(folder) / "bare.db")
        checked = str(Path(folder) / "checked.db")
        deferred = str(Path(folder) / "deferred.db")
        db = korvane.Database.open(ours, snapshot_every_entries=None)
        db.write_concepts([korvane.ConceptUpsert(f"n{i}", "node", valid_from=JAN)
                           for i in range(SIDE)])
        bench_timing.with_statistics(db)  # every copy carries them
        db.close()
        shutil.copyfile(ours, bare)
        shutil.copyfile(ours, checked)
        shutil.copyfile(ours, deferred)

        k_time, sizes, k_probe, over = korvane_load(ours, n, cache_mib)
        d_time, d_sizes, d_probe, d_over = korvane_load(deferred, n, cache_mib,
                                                        "bulk_import_deferred")
        b_time, b_probe = bare_load(bare, n, sizes, cache_mib)
        c_time, _ = bare_load(checked, n, sizes, cache_mib, checked=True)

    k_rate, b_rate = n / k_time, n / b_time
    cache = "2 MiB (SQLite's default)" if cache_mib is None else f"{cache_mib} MiB"
    print(f"bulk_import of {n:,} edges, writer cache {cache} ({len(sizes):,} chunks, mean {n / len(sizes):.1f} rows, "
          f"min {min(sizes)}, max {max(sizes)})")
    print(f"  korvane bulk_import      {k_rate:12,.0f} rows/s  ({k_time:.1f} s)")
    print(f"  bare sqlite3, same chunks {b_rate:11,.0f} rows/s  ({b_time:.1f} s)")
    print(f"  bare sqlite3 + the overlap probe of each edge {n / c_time:,.0f} rows/s "
          f"({c_time:.1f} s)")
    print(f"  korvane bulk_import_deferred {n / d_time:8,.0f} rows/s  ({d_time:.1f} s, "
          f"{len(d_sizes):,} chunks, mean {n / len(d_sizes):.1f} rows; the rebuild included)")
    print(f"  korvane / bare = {k_rate / b_rate:.2f}x (target >= 1); "
          f"korvane / bare with the probe = {c_time / k_time:.2f}x")
    print(f"  deferred / bulk_import = {k_time / d_time:.2f}x (target > 1); "
          f"deferred / bare = {b_time / d_time:.2f}x")
    print(f"  chunks over the 3 ms budget: {over.over_budget:,} of {over.turns:,}; "
          f"mean hold {over.mean.total_seconds() * 1000:.2f} ms")
    print(f"  deferred chunks over the 3 ms budget: {d_over.over_budget:,} of {d_over.turns:,}; "
          f"mean hold {d_over.mean.total_seconds() * 1000:.2f} ms")
    print(f"  upsert_concept every {PROBE_EVERY * 1000:.0f} ms during bulk_import: "
          f"{k_probe.summary()}")
    print(f"  upsert_concept every {PROBE_EVERY * 1000:.0f} ms during bulk_import_deferred: "
          f"{d_probe.summary()}")
    print(f"  bare upsert on a second connection during the bare load: {b_probe.summary()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
