"""An archive session beside another process's writes: how long the session holds the
file's write lock at a time, and what the other process's one-row writes see meanwhile.

The store: N closed links (50,000 by default), each asserted open and then closed by a
second row, between N/50 sources and 50 targets, loaded with bulk_import: 2N link rows
that archive(None) moves, and the N superseded log rows. With --retire every concept is
then retired too (closed before the cutoff), so the concepts and their superseded log
rows leave as well. It is built once; every run works on a copy.

One run (a process of its own, so that another build can be measured beside this one):
  - a second process (spawn) opens the copy and calls upsert_concept with new ids,
    back to back, for as long as the run lasts, timing every call;
  - the first opens the copy and, once the writer is going, runs archive(None).
Printed per run: the session's seconds and report, the write actor's longest archive
turn and the number of turns (metrics(); a turn holds the write lock for at most its
length), and the writer's calls that overlapped the session: how many, p50, p99, the
worst wait, and the calls that failed (with their message). The ratio that matters is
the worst wait against the busy timeout (5 s), past which a write fails.

With --before PATH (a PYTHONPATH holding another build's _korvane and korvane package,
e.g. the commit before sessions ran in steps) the same run is made with that build too,
on its own copy of the same store.

Run (a Release build; the figures depend on the machine's load, which is printed):
    PYTHONPATH=build/bindings/python:python /usr/bin/python3 \\
        bench/python_archive_contention_bench.py [--links N] [--retire] [--before PATH]
"""

import argparse
import json
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

JAN = "2024-01-01T00:00:00Z"
CLOSED = "2024-06-01T00:00:00Z"
TARGETS = 50
CHUNK = 5000


def build(path, links, retire):
    import korvane

    import bench_timing  # bench/, beside this file
    sources = max(1, links // TARGETS)
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        ids = [f"s{i}" for i in range(sources)] + [f"t{j}" for j in range(TARGETS)]
        for start in range(0, len(ids), CHUNK):
            db.write_concepts([korvane.ConceptUpsert(i, "T", valid_from=JAN)
                               for i in ids[start:start + CHUNK]])
        for end in (None, CLOSED):
            batch = [korvane.EdgeAssertion(f"s{i}", f"t{j}", "rel", valid_from=JAN, valid_to=end)
                     for i in range(sources) for j in range(TARGETS)]
            for start in range(0, len(batch), CHUNK):
                db.bulk_import(batch[start:start + CHUNK])
        if retire:
            for start in range(0, len(ids), CHUNK):
                db.write_concepts([korvane.ConceptUpsert(i, "T", valid_from=JAN, valid_to=CLOSED,
                                                         retired=True)
                                   for i in ids[start:start + CHUNK]])
        bench_timing.with_statistics(db)


def writer(path, ready, stop, out):
    """One-row upserts until `stop` is set; puts (start, seconds, error or None) per call."""
    import korvane
    samples = []
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        ready.set()
        i = 0
        while not stop.is_set():
            t0 = time.monotonic()
            try:
                db.upsert_concept(korvane.ConceptUpsert(f"w{i}", "W", valid_from=JAN))
                error = None
            except Exception as e:  # noqa: BLE001  (reported)
                error = repr(e)
            samples.append((t0, time.monotonic() - t0, error))
            i += 1
    out.put(samples)


def one_run(path):
    """Prints one JSON line: the session's figures and the writer's."""
    import korvane
    ctx = multiprocessing.get_context("spawn")
    ready, stop, out = ctx.Event(), ctx.Event(), ctx.Queue()
    proc = ctx.Process(target=writer, args=(path, ready, stop, out))
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        proc.start()
        ready.wait(60)
        time.sleep(0.5)  # the writer is in its stride
        t0 = time.monotonic()
        report = db.archive(None)
        t1 = time.monotonic()
        time.sleep(0.2)
        stop.set()
        samples = out.get(timeout=120)
        proc.join()
        kind = [k for k in db.metrics().kinds if k.kind == "archive"][0]
    during = sorted(s for s in samples if s[0] <= t1 and s[0] + s[1] >= t0)
    waits = sorted(s[1] for s in during)
    failures = sorted({s[2] for s in during if s[2]})
    print(json.dumps({
        "session_s": t1 - t0, "report": repr(report),
        "longest_turn_s": kind.longest.total_seconds(), "turns": kind.turns,
        "writer_calls": len(during), "writer_failed": sum(1 for s in during if s[2]),
        "failures": failures[:3],
        "p50_ms": 1e3 * waits[len(waits) // 2] if waits else None,
        "p99_ms": 1e3 * waits[min(len(waits) - 1, int(len(waits) * 0.99))] if waits else None,
        "worst_ms": 1e3 * waits[-1] if waits else None,
    }))


def measured(store, folder, name, pythonpath):
    copy = os.path.join(folder, f"{name}.db")
    shutil.copyfile(store, copy)
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    line = subprocess.run([sys.executable, os.path.abspath(__file__), "--run", copy],
                          env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(line.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--links", type=int, default=50_000)
    parser.add_argument("--before", default=None)
    parser.add_argument("--retire", action="store_true")
    parser.add_argument("--run", default=None)
    args = parser.parse_args()
    if args.run:
        one_run(args.run)
        return
    print("load before: %r" % (os.getloadavg(),))
    with tempfile.TemporaryDirectory() as folder:
        store = os.path.join(folder, "store.db")
        t0 = time.monotonic()
        build(store, args.links, args.retire)
        print(f"store: {args.links} closed links (two rows each)"
              f"{', every concept retired' if args.retire else ''}, built in "
              f"{time.monotonic() - t0:.1f} s")
        builds = [("this build", None)] + ([("before", args.before)] if args.before else [])
        for name, pythonpath in builds:
            f = measured(store, folder, name.replace(" ", "_"), pythonpath)
            print(f"{name}: archive(None) {f['session_s']:.2f} s, {f['turns']} actor turns, "
                  f"longest {f['longest_turn_s']:.3f} s; {f['report']}")
            print(f"  the other process's upserts during it: {f['writer_calls']} calls, "
                  f"p50 {f['p50_ms']:.1f} ms, p99 {f['p99_ms']:.1f} ms, "
                  f"worst {f['worst_ms']:.1f} ms, failed {f['writer_failed']} {f['failures']}")
    print("load after: %r" % (os.getloadavg(),))


if __name__ == "__main__":
    main()
