"""The write-ahead log beside a long reader and through a bulk load.

(a) A long reader. A plain sqlite3 reader in another process holds one read transaction
    for READER_SECONDS beside WRITERS processes that each call upsert_concept (cadence
    off) with new ids of their own, then the writers go on for AFTER_SECONDS and close.
    Printed per side: the longest one-row write while the reader held the WAL back and
    after it ended, each writer's close, the furthest the WAL's file reached, its size 5,
    10, 20 and 30 s after the reader ended and once the writers closed. The baseline: the same processes writing the store's upsert
    bare (Python's sqlite3 under the write connection's pragmas, the engine's own
    checkpoint at 1,000 frames), whose first commit after the reader copies the backlog.
    `--only a` / `--only b`; `--bare` adds the baseline to (a); `--reader S` sets
    READER_SECONDS.
(b) A bulk load with the snapshot cadence at its defaults: CONCEPTS concepts by
    write_concepts, then LINKS links by bulk_import_deferred. Printed: the furthest the
    WAL's file reached against max(64 MiB, a tenth of the main file), and its size once
    the load returned and after close.

The WAL's file is sampled every 10 ms by its size (no descriptor of it is opened here,
whose close could drop a writer's locks in this process; none writes here anyway).
"""

import multiprocessing
import os
import queue
import sqlite3
import sys
import tempfile
import threading
import time

import korvane

from python_multiwriter_bench import JAN, bare_connection, bare_upsert, load

READER_SECONDS = 30.0
AFTER_SECONDS = 30.0
WRITERS = 4
CONCEPTS = 100_000
LINKS = 300_000
MIB = 2**20


class Furthest:
    """The largest value `sample` gave while the block ran, sampled every 10 ms."""

    def __init__(self, sample):
        self.sample, self.value, self.stop, self.trace = sample, 0, False, []
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop:
            try:
                value = self.sample()
                self.value = max(self.value, value)
                self.trace.append((time.time(), value))
            except OSError:
                pass
            time.sleep(0.01)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def wal_bytes(path):
    return os.path.getsize(f"{path}-wal") if os.path.exists(f"{path}-wal") else 0


def reader(path, seconds, report):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("BEGIN")
    conn.execute("SELECT COUNT(*) FROM concepts").fetchall()
    report.put(("reader", time.time()))
    time.sleep(seconds)
    conn.execute("COMMIT")
    report.put(("ended", time.time()))
    conn.close()


def writer(path, index, bare, start, stop, report):
    """One-row writes from `start` to `stop`, each kept as (began, seconds): the reader's
    end is known only once it came."""
    if bare:
        conn = bare_connection(path)
        write = lambda n: bare_upsert(conn, f"b{index}-{n}")  # noqa: E731
    else:
        db = korvane.Database.open(path, snapshot_every_entries=None)
        write = lambda n: db.upsert_concept(korvane.ConceptUpsert(  # noqa: E731
            f"k{index}-{n}", "title", content="content", valid_from=JAN))
    while time.time() < start:
        time.sleep(0.001)
    spans, n = [], 0
    while time.time() < stop:
        n += 1
        began = time.time()
        write(n)
        spans.append((began, time.time() - began))
    began = time.time()
    conn.close() if bare else db.close()
    report.put(("writer", index, n, spans, time.time() - began))


def long_reader(folder, bare):
    label = "bare" if bare else "korvane"
    path = os.path.join(folder, f"reader-{label}.db")
    korvane.Database.open(path, snapshot_every_entries=None).close()
    spawn = multiprocessing.get_context("spawn")
    report = spawn.Queue()
    start = time.time() + 2.0
    stop = start + READER_SECONDS + AFTER_SECONDS
    children = [spawn.Process(target=reader, args=(path, READER_SECONDS, report))]
    children += [spawn.Process(target=writer, args=(path, i, bare, start, stop, report))
                 for i in range(WRITERS)]
    for child in children:
        child.start()
    found = []
    with Furthest(lambda: wal_bytes(path)) as furthest:
        while len(found) < WRITERS + 2:
            try:
                found.append(report.get(timeout=0.05))
            except queue.Empty:
                if not any(child.is_alive() for child in children):
                    break
    for child in children:
        child.join()
    ended = next(t for kind, t, *_ in found if kind == "ended")
    writers = [f for f in found if f[0] == "writer"]
    held = max(span for w in writers for began, span in w[3] if began + span < ended)
    after = max(span for w in writers for began, span in w[3] if began + span >= ended)
    rows = sum(w[2] for w in writers)
    closes = ", ".join(f"{w[4]:.2f}" for w in sorted(writers, key=lambda w: w[1]))
    trace = " / ".join(f"{v / MIB:,.0f}" for v in (
        next((v for t, v in reversed(furthest.trace) if t <= ended + a), 0) for a in (5, 10, 20, 30)))
    print(f"  {label}: {rows:,} rows; longest write while held {held * 1e3:.0f} ms, after the "
          f"reader {after * 1e3:.0f} ms; closes {closes} s; WAL up to "
          f"{furthest.value / MIB:,.0f} MiB; 5 / 10 / 20 / 30 s after the reader {trace} MiB; "
          f"{wal_bytes(path) / MIB:,.0f} MiB once closed  {load()}")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def bulk_load(folder):
    path = os.path.join(folder, "bulk.db")
    db = korvane.Database.open(path)  # the cadence at its defaults
    main_bytes = lambda: os.path.getsize(path)  # noqa: E731
    bound = [0]

    def sample():
        size = wal_bytes(path)
        bound[0] = max(bound[0], size - max(64 * MIB, main_bytes() // 10))
        return size

    began = time.time()
    with Furthest(sample) as furthest:
        db.write_concepts([korvane.ConceptUpsert(f"n{i}", "node", content="x" * 200,
                                                 valid_from=JAN) for i in range(CONCEPTS)])
        db.bulk_import_deferred([korvane.EdgeAssertion(
            f"n{(i * 7919) % CONCEPTS}", f"n{(i * 104729 + 1) % CONCEPTS}", f"r{i // CONCEPTS}",
            valid_from=JAN) for i in range(LINKS)])
    took = time.time() - began
    at_end = wal_bytes(path)
    db.close()
    print(f"  {CONCEPTS:,} concepts + {LINKS:,} links in {took:.0f} s: main file "
          f"{main_bytes() / MIB:,.0f} MiB; WAL up to {furthest.value / MIB:,.0f} MiB (most "
          f"past max(64 MiB, main/10): {max(0, bound[0]) / MIB:,.1f} MiB), "
          f"{at_end / MIB:,.1f} MiB when the load returned, {wal_bytes(path) / MIB:,.1f} MiB "
          f"after close  {load()}")


def main():
    global READER_SECONDS
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else "ab"
    if "--reader" in sys.argv:
        READER_SECONDS = float(sys.argv[sys.argv.index("--reader") + 1])
    with tempfile.TemporaryDirectory(dir=os.environ.get("KORVANE_BENCH_DIR")) as folder:
        if "a" in only:
            print(f"(a) a reader held {READER_SECONDS:.0f} s beside {WRITERS} one-row writer "
                  f"processes, which go on {AFTER_SECONDS:.0f} s after it; {load()}")
            sides = [False, True] if "--bare" in sys.argv else [False]
            for bare in sides:
                long_reader(folder, bare)
        if "b" in only:
            print(f"(b) bulk load, cadence at its defaults; {load()}")
            bulk_load(folder)


if __name__ == "__main__":
    main()
