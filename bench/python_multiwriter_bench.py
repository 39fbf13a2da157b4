"""Several writers on one file: one-row writes from several processes, two handles
taking turns, and one process against another build.

The bare baseline throughout is Python's sqlite3 on a file of the same schema (laid by
korvane) under the pragmas of korvane's write connection (PRAGMAS: busy_timeout 5000,
WAL, synchronous NORMAL, foreign keys, temp_store MEMORY; the module's own busy timeout
is set to the same 5 s), running the store's upsert statement, one
BEGIN IMMEDIATE ... COMMIT per row, with stamps made in Python. The machine's load
average is printed before and after each section: other work on the machine moves every
figure, and several-process figures most.

(a) Throughput. N processes (spawn) each open their own handle on one file (cadence off)
    and call upsert_concept with new ids of their own for SPAN seconds from a common
    start; rows/s are summed over the processes, median of REPEATS runs, with the CPU
    time per row the processes used (user + system, from getrusage) beside it, and the
    furthest the WAL reached in any run (its length, sampled every 10 ms: the WAL starts
    again only at a write that finds every frame copied back). The
    baseline: the same N processes writing the same rows bare. Printed: korvane/bare at
    each N, and each side's figure against its own 1-process figure.
(b) What the stamp costs a one-row write, through bare sqlite3 in one process (the work
    the write connection adds, without the actor's hop): the upsert alone in autocommit
    (how a one-row write ran before stamps were taken under the write lock); inside
    BEGIN IMMEDIATE ... COMMIT; with PRAGMA data_version before it as well (every write
    now, and all of it while no other connection writes the file); and with the reads
    of a write after another connection committed too (the newest stamp, and the mark the
    actor's copy of `branches` is checked against). The writes are medians of ROUNDS
    alternating blocks; each read is timed alone, READS calls inside one open write
    transaction (where the stamp runs them), and added to the locked write.
(c) Two handles taking turns. One process, a file with 0, 5,000 and 10,000 forked
    branches: upsert_concept and assert_edge (on main) through one handle, and through
    two handles of the file in turn, so that every write follows the other handle's
    commit; ROUNDS_ALT alternating blocks of CALLS_ALT calls, the median time per call of
    each and their ratio. The same for two bare sqlite3 connections (the store's upsert,
    and its link insert), which shows what a commit of another connection costs the
    engine itself (each connection drops its page cache when another one committed).
(d) With --before PATH (a PYTHONPATH, separated by ':', holding another build's _korvane
    and korvane package, e.g. one of the commit before stamps were taken under the write
    lock): one process's upsert_concept and assert_edge calls through each build in turn,
    a fresh file per run, alternating builds for ROUNDS_D runs of CALLS_D calls; the
    median time per call of each and their ratio.

Usage: python bench/python_multiwriter_bench.py [--only abcd] [--before PATH]
"""

import datetime as dt
import multiprocessing
import os
import queue
import resource
import subprocess
import sys
import sqlite3
import statistics
import tempfile
import time
from pathlib import Path

import korvane

import bench_timing  # bench/, beside this file

SPAN = 2.0  # seconds per throughput measurement
PROCESSES = (1, 2, 4, 8)
REPEATS = 3  # throughput measurements per figure of (a), median
ROUNDS = 200
BLOCK = 25  # rows per block of (b)
READS = 20_000  # calls per read of (b)
BRANCHES = (0, 5_000, 10_000)
ROUNDS_ALT = 5
CALLS_ALT = 1_000
ROUNDS_D = 7
CALLS_D = 5_000
JAN = "2024-01-01T00:00:00.000000Z"
OPEN = "9999-12-31T23:59:59.999999Z"
BUSY_TIMEOUT_S = 5.0

# The store's upsert statement and the pragmas of its write connection.
UPSERT = (
    "INSERT INTO concepts (id, title, content, embedding_model, valid_from, valid_to, "
    "recorded_at, retired, branch_id, extra) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "COALESCE(?10, '{}')) ON CONFLICT(id) DO UPDATE SET title = excluded.title, content = "
    "excluded.content, embedding_model = excluded.embedding_model, valid_from = "
    "excluded.valid_from, valid_to = excluded.valid_to, recorded_at = excluded.recorded_at, "
    "retired = excluded.retired, extra = COALESCE(?10, concepts.extra)")
# The store's link insert (src/ledger/link_sql.h); its triggers keep links_current and the log.
LINK_INSERT = (
    "INSERT INTO links (source_id, target_id, edge_type, valid_from, valid_to, weight, "
    "properties, recorded_at, branch_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
PRAGMAS = ("PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL",
           "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON",
           "PRAGMA recursive_triggers = OFF", "PRAGMA temp_store = MEMORY")
# The reads of a turn under the write lock (src/writer/stamp_sql.h, src/branch/branch_sql.h).
DATA_VERSION = "PRAGMA data_version"
NEWEST_STAMP = (
    "SELECT MAX(recorded_at) AS recorded_at FROM (SELECT MAX(recorded_at) AS recorded_at "
    "FROM links UNION ALL SELECT MAX(recorded_at) AS recorded_at FROM transaction_log "
    "UNION ALL SELECT (SELECT created_at FROM branches WHERE parent_id IS NOT NULL ORDER BY "
    "rowid DESC LIMIT 1) AS recorded_at)")
BRANCH_MARK = ("PRAGMA schema_version",
               "SELECT rowid AS row_id, branch_id, created_at FROM branches ORDER BY rowid DESC "
               "LIMIT 1")


def load():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def stamp():
    return dt.datetime.now(dt.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def bare_connection(path):
    conn = sqlite3.connect(path, timeout=BUSY_TIMEOUT_S, isolation_level=None,
                           check_same_thread=False)
    for pragma in PRAGMAS:
        conn.execute(pragma)
    return conn


def row(cid):
    return (cid, "title", "content", None, JAN, OPEN, stamp(), 0, "main", None)


def bare_upsert(conn, cid):
    conn.execute("BEGIN IMMEDIATE")
    conn.execute(UPSERT, row(cid))
    conn.execute("COMMIT")


def bare_link(conn, edge_type):
    conn.execute("BEGIN IMMEDIATE")
    conn.execute(LINK_INSERT, ("a", "b", edge_type, JAN, OPEN, 1.0, "{}", stamp(), "main"))
    conn.execute("COMMIT")


def cpu_seconds():
    used = resource.getrusage(resource.RUSAGE_SELF)
    return used.ru_utime + used.ru_stime


def korvane_writer(path, index, start, report):
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        call, n = db.upsert_concept, 0
        while time.time() < start:
            time.sleep(0.0005)
        began = cpu_seconds()
        end = start + SPAN
        while time.time() < end:
            n += 1
            call(korvane.ConceptUpsert(f"k{index}-{n}", "title", content="content",
                                       valid_from=JAN))
        used = cpu_seconds() - began
    report.put((n, used))


def bare_writer(path, index, start, report):
    conn = bare_connection(path)
    n = 0
    while time.time() < start:
        time.sleep(0.0005)
    began = cpu_seconds()
    end = start + SPAN
    while time.time() < end:
        n += 1
        bare_upsert(conn, f"b{index}-{n}")
    used = cpu_seconds() - began
    conn.close()
    report.put((n, used))


def throughput(folder, writer, processes, label):
    """Rows/s summed over the processes, and CPU microseconds per row."""
    path = str(Path(folder) / f"{label}-{processes}.db")
    korvane.Database.open(path, snapshot_every_entries=None).close()
    spawn = multiprocessing.get_context("spawn")
    report = spawn.Queue()
    start = time.time() + 2.0 + 0.4 * processes  # after every process has started, under load too
    children = [spawn.Process(target=writer, args=(path, i, start, report))
                for i in range(processes)]
    for child in children:
        child.start()
    done, wal, deadline = [], 0, time.time() + 120
    while len(done) < processes and time.time() < deadline:
        try:
            done.append(report.get(timeout=0.01))
        except queue.Empty:
            pass
        try:
            wal = max(wal, os.path.getsize(f"{path}-wal"))  # the furthest any write reached
        except OSError:
            pass
    for child in children:
        child.join()
    rows = sum(n for n, _ in done)
    return rows / SPAN, sum(used for _, used in done) / rows * 1e6, wal / 2**20


def section_a(folder):
    print(f"(a) one-row upserts, rows/s summed over the processes (median of {REPEATS} "
          f"runs of {SPAN:.0f} s), CPU per row; {load()}")
    ours, bare = {}, {}
    for processes in PROCESSES:
        samples = {"korvane": [], "bare": []}
        for repeat in range(REPEATS):
            for label, writer in (("korvane", korvane_writer), ("bare", bare_writer)):
                samples[label].append(throughput(folder, writer, processes, f"{label}-{repeat}"))
        ours[processes] = statistics.median(rate for rate, _, _ in samples["korvane"])
        bare[processes] = statistics.median(rate for rate, _, _ in samples["bare"])
        ours_cpu = statistics.median(cpu for _, cpu, _ in samples["korvane"])
        bare_cpu = statistics.median(cpu for _, cpu, _ in samples["bare"])
        ours_wal = max(wal for _, _, wal in samples["korvane"])
        bare_wal = max(wal for _, _, wal in samples["bare"])
        print(f"  {processes} process(es): korvane {ours[processes]:8,.0f} ({ours_cpu:4.0f} us "
              f"CPU/row)  bare sqlite3 {bare[processes]:8,.0f} ({bare_cpu:4.0f} us)  "
              f"korvane/bare {ours[processes] / bare[processes]:.2f}x  "
              f"(vs 1 process: korvane {ours[processes] / ours[1]:.2f}x, "
              f"bare {bare[processes] / bare[1]:.2f}x)  WAL up to {ours_wal:.0f} MiB "
              f"(bare {bare_wal:.0f})  {load()}")
    return ours


def stamp_cost(folder):
    """Microseconds: a one-row upsert in autocommit and inside BEGIN IMMEDIATE ... COMMIT
    (medians of ROUNDS alternating blocks), and each read of a turn as it runs inside the
    write's transaction (READS calls in one transaction, per call)."""
    path = str(Path(folder) / "stamp.db")
    korvane.Database.open(path, snapshot_every_entries=None).close()
    conn = bare_connection(path)
    counter = iter(range(10**9))

    def autocommit():
        conn.execute(UPSERT, row(f"a{next(counter)}"))

    def locked():
        bare_upsert(conn, f"a{next(counter)}")

    blocks = {"autocommit": [], "locked": []}
    for _ in range(ROUNDS):
        for name, write in (("autocommit", autocommit), ("locked", locked)):
            began = time.perf_counter()
            for _ in range(BLOCK):
                write()
            blocks[name].append((time.perf_counter() - began) / BLOCK * 1e6)
    costs = {name: statistics.median(values) for name, values in blocks.items()}
    conn.execute("BEGIN IMMEDIATE")
    for name, reads in (("data_version", (DATA_VERSION,)), ("newest", (NEWEST_STAMP,)),
                        ("mark", BRANCH_MARK)):
        began = time.perf_counter()
        for _ in range(READS):
            for read in reads:
                conn.execute(read).fetchone()
        costs[name] = (time.perf_counter() - began) / READS * 1e6
    conn.execute("COMMIT")
    conn.close()
    return costs


def section_b(folder, ours):
    print(f"(b) a one-row upsert through bare sqlite3, and the reads of a turn inside its "
          f"transaction; {load()}")
    c = stamp_cost(folder)
    before = c["autocommit"]
    after_commit = c["locked"] + c["data_version"] + c["newest"] + c["mark"]
    shapes = (("autocommit (before)", before),
              ("BEGIN IMMEDIATE ... COMMIT", c["locked"]),
              ("... + data_version (alone on the file)", c["locked"] + c["data_version"]),
              ("... + newest stamp + branch mark (after another commit)", after_commit))
    for name, micros in shapes:
        print(f"  {name:56s} {micros:7.1f} us  {micros / before:.3f}x")
    print(f"  the reads alone: data_version {c['data_version']:.2f} us, newest stamp "
          f"{c['newest']:.2f} us, branch mark {c['mark']:.2f} us "
          f"({(c['data_version'] + c['newest'] + c['mark']) / before:.3f}x of the write)")
    if ours:
        print(f"  korvane upsert_concept, 1 process, from (a) {1e6 / ours[1]:7.1f} us  "
              f"{1e6 / ours[1] / before:.3f}x")


def per_call(calls, write):
    began = time.perf_counter()
    for i in range(calls):
        write(i)
    return (time.perf_counter() - began) / calls * 1e6


def alternating(folder, branches):
    """Median microseconds per call of one handle and of two handles in turn, per write
    kind, and of one and two bare connections."""
    path = str(Path(folder) / f"alt-{branches}.db")
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        for i in range(branches):
            db.fork(f"b{i:05d}")
        db.write_concepts([korvane.ConceptUpsert(c, c, valid_from=JAN) for c in ("a", "b")])
        bench_timing.with_statistics(db)
    handles = [korvane.Database.open(path, snapshot_every_entries=None) for _ in range(2)]
    bare = [bare_connection(path) for _ in range(2)]
    counter = iter(range(10**9))

    def upsert(among):
        return lambda i: among[i % len(among)].upsert_concept(
            korvane.ConceptUpsert(f"c{next(counter)}", "title", valid_from=JAN))

    def assert_edge(among):
        return lambda i: among[i % len(among)].assert_edge(
            korvane.EdgeAssertion("a", "b", f"t{next(counter)}", valid_from=JAN))

    def bare_row(among):
        return lambda i: bare_upsert(among[i % len(among)], f"r{next(counter)}")

    def bare_edge(among):
        return lambda i: bare_link(among[i % len(among)], f"r{next(counter)}")

    shapes = {"upsert_concept": upsert, "assert_edge": assert_edge, "bare upsert": bare_row,
              "bare link": bare_edge}
    times = {(kind, n): [] for kind in shapes for n in (1, 2)}
    try:
        for _ in range(ROUNDS_ALT):
            for kind, make in shapes.items():
                among = bare if kind.startswith("bare") else handles
                for n in (1, 2):
                    times[(kind, n)].append(per_call(CALLS_ALT, make(among[:n])))
    finally:
        for conn in bare:
            conn.close()
        for db in handles:
            db.close()
    return {key: statistics.median(values) for key, values in times.items()}


def section_c(folder):
    print(f"(c) two handles of one file taking turns against one handle, one process, median "
          f"of {ROUNDS_ALT} alternating blocks of {CALLS_ALT:,} calls; {load()}")
    for branches in BRANCHES:
        t = alternating(folder, branches)
        figures = "  ".join(
            f"{kind} {t[(kind, 1)]:6.1f} / {t[(kind, 2)]:6.1f} us "
            f"({t[(kind, 2)] / t[(kind, 1)]:.2f}x)"
            for kind in ("upsert_concept", "assert_edge", "bare upsert", "bare link"))
        print(f"  {branches:6,} branches, one / two: {figures}  {load()}")


ONE_PROCESS = """
import sys, time, korvane
path, kind, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
JAN = "2024-01-01T00:00:00Z"
with korvane.Database.open(path, snapshot_every_entries=None) as db:
    db.write_concepts([korvane.ConceptUpsert(c, c, valid_from=JAN) for c in ("a", "b")])
    if kind == "assert_edge":
        items = [korvane.EdgeAssertion("a", "b", f"t{i}", valid_from=JAN) for i in range(count)]
        call = db.assert_edge
    else:
        items = [korvane.ConceptUpsert(f"c{i}", "title", content="content", valid_from=JAN)
                 for i in range(count)]
        call = db.upsert_concept
    began = time.perf_counter()
    for item in items:
        call(item)
    print((time.perf_counter() - began) / count * 1e6)
"""


def one_process_calls(folder, pythonpath, kind, run):
    """Microseconds per call of `kind` through the build on `pythonpath`."""
    env = dict(os.environ, PYTHONPATH=pythonpath)
    path = str(Path(folder) / f"d-{kind}-{run}.db")
    done = subprocess.run([sys.executable, "-c", ONE_PROCESS, path, kind, str(CALLS_D)],
                          env=env, capture_output=True, text=True, check=True)
    return float(done.stdout.split()[-1])


def section_d(folder, before):
    import korvane as this  # the build under test, as this process imported it
    after = f"{Path(this.__file__).parent.parent}:{Path(this._korvane.__file__).parent}"
    print(f"(d) one process, {CALLS_D:,} calls, median of {ROUNDS_D} runs alternating "
          f"builds; {load()}")
    for kind in ("upsert_concept", "assert_edge"):
        times = {"before": [], "after": []}
        for run in range(ROUNDS_D):
            for label, pythonpath in (("before", before), ("after", after)):
                times[label].append(one_process_calls(folder, pythonpath, kind,
                                                      f"{label}-{run}"))
        b, a = statistics.median(times["before"]), statistics.median(times["after"])
        ratios = sorted(x / y for x, y in zip(times["after"], times["before"]))
        print(f"  {kind:14s} before {b:7.1f} us  after {a:7.1f} us  after/before {a / b:.3f}x "
              f"(per run {ratios[0]:.2f}-{ratios[-1]:.2f})  {load()}")


def main():
    only = sys.argv[sys.argv.index("--only") + 1] if "--only" in sys.argv else "abcd"
    before = sys.argv[sys.argv.index("--before") + 1] if "--before" in sys.argv else None
    with tempfile.TemporaryDirectory() as folder:
        ours = section_a(folder) if "a" in only else None
        if "b" in only:
            section_b(folder, ours)
        if "c" in only:
            section_c(folder)
        if "d" in only and before:
            section_d(folder, before)


if __name__ == "__main__":
    main()
