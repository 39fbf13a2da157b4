"""What the Python binding costs on top of the core.

(a) upsert_concept, 10,000 calls one at a time with new ids (the shape of write_bench's
    part (a)), on a fresh file per run, median of three runs: calls/s and p50/p99 per
    call, against the C++ figure of the same operation measured by write_bench in the
    same run when its binary is found. The difference of the per-call times is the
    binding's overhead (argument conversion, releasing and re-taking the interpreter
    lock, the guarded call's checks, the result). The floor of that overhead is shown by
    a guarded call that does no core work (the schema_version getter).
(b) reconstruct of a store of 100,000 concepts: the whole call, split into the core
    call (reconstruct() returns a wrapper around the core's state and converts nothing)
    and the conversion of the concepts to Python objects (the `concepts` getter builds a
    dict of NodeAttributes).
(c) open of that store once its newest snapshot claims an instant past every concept's
    stamp (a branch archive's event, the newest stamp of the log, is the instant close
    takes), against open of the same file with no snapshot beside it: open should read
    the snapshots' headers only. Alternating, median of OPENS each.

Usage: python bench/python_bench.py [path/to/write_bench]
"""

import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import korvane

import bench_timing  # bench/, beside this file

JAN = "2024-01-01T00:00:00Z"
UPSERTS = 10_000
ROUNDS = 3
CONCEPTS = 100_000
OPENS = 7


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def python_upserts(folder, round_no):
    upserts = [korvane.ConceptUpsert(f"concept-{i:06d}", "title", content="content",
                                     valid_from=JAN) for i in range(UPSERTS)]
    micros = []
    with korvane.Database.open(Path(folder) / f"upsert{round_no}.db") as db:
        call = db.upsert_concept
        clock = time.perf_counter
        start = clock()
        for upsert in upserts:
            began = clock()
            call(upsert)
            micros.append((clock() - began) * 1e6)
        total = clock() - start
    micros.sort()
    return UPSERTS / total, percentile(micros, 0.5), percentile(micros, 0.99)


def guarded_call_floor(folder, calls=200_000):
    with korvane.Database.open(Path(folder) / "floor.db", snapshot_every_entries=None) as db:
        start = time.perf_counter()
        for _ in range(calls):
            db.schema_version
        return (time.perf_counter() - start) / calls * 1e6


def find_write_bench():
    if len(sys.argv) > 1:
        return sys.argv[1]
    root = Path(__file__).resolve().parent.parent
    found = sorted(glob.glob(str(root / "build*" / "bench" / "write_bench")), key=os.path.getmtime)
    return found[-1] if found else None


def cpp_upserts(binary):
    """Runs write_bench until its part (a) is printed; returns (calls/s, line) or None."""
    process = subprocess.Popen([binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
    try:
        for line in process.stdout:
            if "actor (Database::upsert_concept)" in line:
                return float(line.split(")")[1].split("calls/s")[0]), line.strip()
    finally:
        process.kill()
        process.wait()
    return None


def reconstruct_figures(folder):
    path = Path(folder) / "reconstruct.db"
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        for i in range(CONCEPTS):
            db.upsert_concept(korvane.ConceptUpsert(f"c{i:06d}", f"Concept {i}",
                                                    content="some words", valid_from=JAN))
    # Reopened, the state at the newest instant folds from the final snapshot of close().
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        bench_timing.with_statistics(db)
        db.reconstruct(None).concepts  # warm the page cache and the reader pool
        rows = []
        for _ in range(3):
            start = time.perf_counter()
            state = db.reconstruct(None)
            core = time.perf_counter() - start
            concepts = state.concepts
            whole = time.perf_counter() - start
            assert len(concepts) == CONCEPTS
            rows.append((whole, core, whole - core))
        return sorted(rows)[1]


def open_figures(folder):
    """Median open times (with the snapshot, without one) of reconstruct.db."""
    path = Path(folder) / "reconstruct.db"
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        db.fork("scratch")
        db.archive_branch("scratch")  # close's snapshot now claims the archive's instant
        snapshots = db.snapshots_dir
    bare = Path(folder) / "bare.db"
    shutil.copyfile(path, bare)
    with_snapshot, without = [], []
    for _ in range(OPENS):
        for target, times in ((path, with_snapshot), (bare, without)):
            shutil.rmtree(Path(folder) / "bare_snapshots", ignore_errors=True)
            start = time.perf_counter()
            db = korvane.Database.open(target, snapshot_every_entries=None)
            times.append(time.perf_counter() - start)
            db.close()
    assert any(snapshots.iterdir())
    return statistics.median(with_snapshot), statistics.median(without)


def main():
    with tempfile.TemporaryDirectory() as folder:
        runs = [python_upserts(folder, n) for n in range(ROUNDS)]
        per_second = statistics.median(r[0] for r in runs)
        p50 = statistics.median(r[1] for r in runs)
        p99 = statistics.median(r[2] for r in runs)
        floor = guarded_call_floor(folder)
        print(f"(a) upsert_concept, {UPSERTS} calls one at a time, new ids; median of {ROUNDS} runs")
        print(f"  Python Database.upsert_concept     {per_second:9.0f} calls/s  "
              f"p50 {p50:6.1f} us  p99 {p99:7.1f} us")
        binary = find_write_bench()
        cpp = cpp_upserts(binary) if binary else None
        if cpp:
            cpp_per_second, line = cpp
            print(f"  C++ ({binary}):\n    {line}")
            print(f"  binding overhead per call: {1e6 / per_second - 1e6 / cpp_per_second:+.1f} us "
                  f"({cpp_per_second / per_second:.2f}x the C++ time)")
        else:
            print("  (no write_bench binary found: build it, or pass its path)")
        print(f"  floor of a guarded call (schema_version getter): {floor:.2f} us")

        whole, core, conversion = reconstruct_figures(folder)
        print(f"(b) reconstruct(None) of {CONCEPTS} concepts (from the final snapshot); "
              "median of 3")
        print(f"  whole call {whole:.3f} s = core {core:.3f} s + conversion to Python "
              f"{conversion:.3f} s ({conversion / whole:.0%})")

        present, absent = open_figures(folder)
        print(f"(c) open of that store, its newest snapshot past every concept's stamp, against "
              f"the same file without snapshots; median of {OPENS}")
        print(f"  with the snapshot {present * 1e3:.1f} ms, without {absent * 1e3:.1f} ms "
              f"({present / absent:.2f}x)")


if __name__ == "__main__":
    main()
