"""Several writers on one file: one-row upserts from 1, 2, 4 and 8 processes.

(a) Throughput. N processes (spawn) each open their own handle on one file (cadence off)
    and call upsert_concept with new ids of their own for SPAN seconds from a common
    start; rows/s are summed over the processes, median of REPEATS runs. The baseline is the same N processes
    writing the same rows through Python's sqlite3 on a file of the same schema (laid by
    korvane) under the store's pragmas: the store's upsert statement, one
    BEGIN IMMEDIATE ... COMMIT per row, stamps made in Python. Printed: korvane/bare at
    each N, and each side's figure against its own 1-process figure.
(b) What the stamp costs a one-row write, through bare sqlite3 in one process (the work
    the write connection adds, without the actor's hop): the upsert alone in autocommit
    (how a one-row write ran before stamps were taken under the write lock); inside
    BEGIN IMMEDIATE ... COMMIT; with PRAGMA data_version before it as well (every write
    now, and all of it while no other connection writes the file); and with the
    newest-stamp read too (a write after another connection committed). The writes are
    medians of ROUNDS alternating blocks; each read is timed alone, READS calls inside
    one open write transaction (where the stamp runs them), and added to the locked
    write. Ratios to the autocommit write; korvane's own one-process figure of (a)
    stands beside them as time per call.

(c) With --before PATH (a PYTHONPATH, separated by ':', holding another build's _korvane
    and korvane package, e.g. one of the commit before stamps were taken under the write
    lock): one process's upsert_concept calls through each build in turn, a fresh file
    per run, alternating builds for ROUNDS_C runs of UPSERTS_C calls; the median time per
    call of each and their ratio.

Usage: python bench/python_multiwriter_bench.py [--before PATH]
"""

import datetime as dt
import multiprocessing
import os
import subprocess
import sys
import sqlite3
import statistics
import tempfile
import time
from pathlib import Path

import korvane

SPAN = 2.0  # seconds per throughput measurement
PROCESSES = (1, 2, 4, 8)
ROUNDS = 200
BLOCK = 25  # rows per block of (b)
READS = 20_000  # calls per read of (b)
REPEATS = 3  # throughput measurements per figure of (a), median
ROUNDS_C = 7
UPSERTS_C = 5_000
JAN = "2024-01-01T00:00:00.000000Z"
OPEN = "9999-12-31T23:59:59.999999Z"

# The store's upsert statement and the pragmas of its write connection.
UPSERT = (
    "INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, "
    "recorded_at, retired, branch_id, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "COALESCE(?10, '{}')) ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = "
    "excluded.content, embedding_model = excluded.embedding_model, valid_from = "
    "excluded.valid_from, valid_to = excluded.valid_to, recorded_at = excluded.recorded_at, "
    "retired = excluded.retired, extra = COALESCE(?10, concepts.extra)")
PRAGMAS = ("PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL",
           "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
           "PRAGMA recursive_triggers = OFF", "PRAGMA temp_store = MEMORY")
# The stamp's two reads under the write lock (src/writer/stamp_sql.h).
DATA_VERSION = "PRAGMA data_version"
NEWEST_STAMP = (
    "SELECT MAX(recorded_at) FROM (SELECT MAX(recorded_at) AS recorded_at FROM transaction_log "
    "UNION ALL SELECT MAX(recorded_at) FROM links UNION ALL SELECT MAX(created_at) "
    "FROM branches WHERE parent_id IS NOT NULL)")


def stamp():
    return dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def bare_connection(path):
    conn = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    for pragma in PRAGMAS:
        conn.execute(pragma)
    return conn


def row(cid):
    return (cid, "title", "content", None, JAN, OPEN, stamp(), 0, "main", None)


def korvane_writer(path, index, start, report):
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        call, n = db.upsert_concept, 0
        while time.time() < start:
            time.sleep(0.0005)
        end = start + SPAN
        while time.time() < end:
            n += 1
            call(korvane.ConceptUpsert(f"k{index}-{n}", "title", content="content",
                                       valid_from=JAN))
    report.put(n)


def bare_writer(path, index, start, report):
    conn = bare_connection(path)
    n = 0
    while time.time() < start:
        time.sleep(0.0005)
    end = start + SPAN
    while time.time() < end:
        n += 1
        conn.execute("BEGIN IMMEDIATE")
        conn.execute(UPSERT, row(f"b{index}-{n}"))
        conn.execute("COMMIT")
    conn.close()
    report.put(n)


def throughput(folder, writer, processes, label):
    path = str(Path(folder) / f"{label}-{processes}.db")
    korvane.Database.open(path, snapshot_every_entries=None).close()
    spawn = multiprocessing.get_context("spawn")
    report = spawn.Queue()
    start = time.time() + 1.0 + 0.15 * processes  # after every process has started
    children = [spawn.Process(target=writer, args=(path, i, start, report))
                for i in range(processes)]
    for child in children:
        child.start()
    rows = sum(report.get(timeout=120) for _ in children)
    for child in children:
        child.join()
    return rows / SPAN


def stamp_cost(folder):
    """Microseconds: a one-row upsert in autocommit and inside BEGIN IMMEDIATE ... COMMIT
    (medians of ROUNDS alternating blocks), and each read of the stamp as it runs inside
    the write's transaction (READS calls in one transaction, per call)."""
    path = str(Path(folder) / "stamp.db")
    korvane.Database.open(path, snapshot_every_entries=None).close()
    conn = bare_connection(path)
    counter = iter(range(10**9))

    def autocommit():
        conn.execute(UPSERT, row(f"a{next(counter)}"))

    def locked():
        conn.execute("BEGIN IMMEDIATE")
        conn.execute(UPSERT, row(f"a{next(counter)}"))
        conn.execute("COMMIT")

    blocks = {"autocommit": [], "locked": []}
    for _ in range(ROUNDS):
        for name, write in (("autocommit", autocommit), ("locked", locked)):
            began = time.perf_counter()
            for _ in range(BLOCK):
                write()
            blocks[name].append((time.perf_counter() - began) / BLOCK * 1e6)
    costs = {name: statistics.median(values) for name, values in blocks.items()}
    conn.execute("BEGIN IMMEDIATE")
    for name, read in (("data_version", DATA_VERSION), ("newest", NEWEST_STAMP)):
        began = time.perf_counter()
        for _ in range(READS):
            conn.execute(read).fetchone()
        costs[name] = (time.perf_counter() - began) / READS * 1e6
    conn.execute("COMMIT")
    conn.close()
    return costs


ONE_PROCESS = """
import sys, time, korvane
path, count = sys.argv[1], int(sys.argv[2])
with korvane.Database.open(path, snapshot_every_entries=None) as db:
    upserts = [korvane.ConceptUpsert(f"c{i}", "title", content="content",
                                     valid_from="2024-01-01T00:00:00Z") for i in range(count)]
    call = db.upsert_concept
    began = time.perf_counter()
    for upsert in upserts:
        call(upsert)
    print((time.perf_counter() - began) / count * 1e6)
"""


def one_process_upserts(folder, pythonpath, run):
    """Microseconds per upsert_concept call through the build on `pythonpath`."""
    env = dict(os.environ, PYTHONPATH=pythonpath)
    path = str(Path(folder) / f"c-{run}.db")
    done = subprocess.run([sys.executable, "-c", ONE_PROCESS, path, str(UPSERTS_C)], env=env,
                          capture_output=True, text=True, check=True)
    return float(done.stdout.split()[-1])


def before_and_after(folder, before):
    import korvane as this  # the build under test, as this process imported it
    after = f"{Path(this.__file__).parent.parent}:{Path(this._korvane.__file__).parent}"
    times = {"before": [], "after": []}
    for run in range(ROUNDS_C):
        for label, pythonpath in (("before", before), ("after", after)):
            times[label].append(one_process_upserts(folder, pythonpath, f"{label}-{run}"))
    return {label: statistics.median(values) for label, values in times.items()}


def main():
    with tempfile.TemporaryDirectory() as folder:
        print(f"(a) one-row upserts, rows/s summed over the processes (median of {REPEATS} "
              f"runs of {SPAN:.0f} s)")
        ours, bare = {}, {}
        for processes in PROCESSES:
            samples = {"korvane": [], "bare": []}
            for repeat in range(REPEATS):
                for label, writer in (("korvane", korvane_writer), ("bare", bare_writer)):
                    samples[label].append(
                        throughput(folder, writer, processes, f"{label}-{repeat}"))
            ours[processes] = statistics.median(samples["korvane"])
            bare[processes] = statistics.median(samples["bare"])
            print(f"  {processes} process(es): korvane {ours[processes]:8,.0f}  "
                  f"bare sqlite3 {bare[processes]:8,.0f}  korvane/bare "
                  f"{ours[processes] / bare[processes]:.2f}x  "
                  f"(vs 1 process: korvane {ours[processes] / ours[1]:.2f}x, "
                  f"bare {bare[processes] / bare[1]:.2f}x)")
        print("(b) a one-row upsert through bare sqlite3, and the stamp's reads inside its "
              "transaction")
        c = stamp_cost(folder)
        before = c["autocommit"]
        shapes = (("autocommit (before)", before),
                  ("BEGIN IMMEDIATE ... COMMIT", c["locked"]),
                  ("... + data_version (alone on the file)", c["locked"] + c["data_version"]),
                  ("... + newest stamp (after another commit)",
                   c["locked"] + c["data_version"] + c["newest"]))
        for name, micros in shapes:
            print(f"  {name:42s} {micros:7.1f} us  {micros / before:.3f}x")
        print(f"  the reads alone: data_version {c['data_version']:.2f} us "
              f"({c['data_version'] / before:.3f}x of the write), newest stamp "
              f"{c['newest']:.2f} us ({c['newest'] / before:.3f}x)")
        print(f"  korvane upsert_concept, 1 process, from (a) {1e6 / ours[1]:7.1f} us  "
              f"{1e6 / ours[1] / before:.3f}x")


        if "--before" in sys.argv:
            before = sys.argv[sys.argv.index("--before") + 1]
            print(f"(c) upsert_concept, one process, {UPSERTS_C:,} calls, median of {ROUNDS_C} "
                  "alternating runs")
            c = before_and_after(folder, before)
            print(f"  before {c['before']:7.1f} us  after {c['after']:7.1f} us  "
                  f"after/before {c['after'] / c['before']:.3f}x")


if __name__ == "__main__":
    main()
