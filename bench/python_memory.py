"""Does a long run of small Database calls keep the process's memory flat?

Runs 100,000 calls of each kind through one handle and prints the resident set size
before and after each run. Each kind walks a different path through the binding: a
write that succeeds, a write the core refuses (the exception path), a direct read, a
read that builds result objects, and a call refused by a closed handle. Every run is
preceded by a warm-up of 10,000 calls, so caches that fill once (SQLite's page cache,
the reader pool, the interpreter's free lists) are full before the "before" figure.

Usage: python bench/python_memory.py [calls]
"""

import gc
import sys
import tempfile
from pathlib import Path

import korvane

JAN = "2024-01-01T00:00:00Z"


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def measure(label, call, calls):
    for i in range(calls // 10):
        call(i)
    gc.collect()
    before = rss_kib()
    for i in range(calls):
        call(i)
    gc.collect()
    after = rss_kib()
    print(f"{label:<44} {calls:>7} calls  RSS {before / 1024:7.1f} -> {after / 1024:7.1f} MiB"
          f"  ({(after - before) / 1024:+.1f} MiB)")
    return after - before


def refused(call):
    def run(i):
        try:
            call(i)
        except korvane.KorvaneError:
            pass
    return run


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    with tempfile.TemporaryDirectory() as folder:
        db = korvane.Database.open(Path(folder) / "memory.db", snapshot_every_entries=None)
        ids = [f"c{i}" for i in range(10)]
        for cid in ids:
            db.upsert_concept(korvane.ConceptUpsert(cid, cid, valid_from=JAN))
        # First, while the log is short: without a cadence every reconstruction folds it.
        growth = [measure("reconstruct(None).concepts (10 concepts)",
                          lambda i: db.reconstruct(None).concepts, calls)]
        upserts = [korvane.ConceptUpsert(cid, cid, valid_from=JAN, extra='{"n": 1}')
                   for cid in ids]
        missing = korvane.EdgeAssertion("c0", "nobody", "rel", valid_from=JAN)

        growth += [
            measure("upsert_concept (update of 10 ids)",
                    lambda i: db.upsert_concept(upserts[i % 10]), calls),
            measure("assert_edge refused (NotFoundError)",
                    refused(lambda i: db.assert_edge(missing)), calls),
            measure("metrics() + kinds (direct form)", lambda i: db.metrics().kinds, calls),
        ]
        db.close()
        growth.append(measure("metrics() on a closed handle (refused)",
                              refused(lambda i: db.metrics()), calls))
    print(f"largest growth: {max(growth) / 1024:+.1f} MiB")


if __name__ == "__main__":
    main()
