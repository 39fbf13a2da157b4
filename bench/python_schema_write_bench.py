"""What an index of the schema costs a link write: the same link inserts through the
schema's triggers, in plain SQLite transactions, into files laid with the store's own
schema and with variants of it, in one process.

The schema is read from a store the installed korvane lays (sqlite_master, in order), so
the figures follow the build. Variants (KORVANE_SCHEMA_WRITE_VARIANTS is not read; edit
VARIANTS): the schema as laid; without idx_txlog_link_type (the log's index of link rows
by type and entity); and additionally with idx_lc_traversal_cover in its earlier column
order (source_id, valid_from, valid_to, weight, edge_type, target_id), which is the
version-22 schema.

Load: 2,000 concepts, then 100,000 links (50 per source, targets and types drawn from a
fixed seed among 4 types), in transactions of 1,000 links, each insert one prepared
statement with the writer's settings that matter here (WAL, synchronous NORMAL,
temp_store MEMORY, recursive_triggers OFF, foreign keys on). Each variant gets a fresh
file; the variants run in turn for ROUNDS rounds, and the median per variant is printed
with its ratio to the schema as laid.

    PYTHONPATH=build/bindings/python:python /usr/bin/python3 bench/python_schema_write_bench.py
"""
import os
import random
import sqlite3
import statistics
import sys
import tempfile
import time

import korvane

ROUNDS = 5
CONCEPTS = 2_000
LINKS = 100_000
PER_TXN = 1_000
TYPES = ("up", "down", "mentions", "instance_of")
JAN = "2024-01-01T00:00:00.000000Z"
OPEN = "9999-12-31T23:59:59.999999Z"
OLD_COVER = ("CREATE INDEX idx_lc_traversal_cover ON links_current (source_id, valid_from, "
             "valid_to, weight, edge_type, target_id)")


def laid_schema(folder):
    path = os.path.join(folder, "laid.db")
    korvane.Database.open(path, snapshot_every_entries=None).close()
    conn = sqlite3.connect(path)
    rows = conn.execute("SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
                        "AND name NOT LIKE 'sqlite_%' ORDER BY rowid").fetchall()
    main_branch = conn.execute("SELECT * FROM branches").fetchall()
    conn.close()
    return rows, main_branch


def variant(rows, drop=(), replace=None):
    out = []
    for kind, name, sql in rows:
        if name in drop:
            continue
        if replace and name in replace:
            sql = replace[name]
        out.append((kind, name, sql))
    return out


def stamp(n):
    seconds, micros = divmod(n, 1_000_000)
    return "2025-01-01T00:%02d:%02d.%06dZ" % (seconds // 60, seconds % 60, micros)


def run(folder, label, rows, main_branch, links, round_no):
    path = os.path.join(folder, "%s_%d.db" % (label.replace(" ", "_"), round_no))
    conn = sqlite3.connect(path, isolation_level=None)
    for pragma in ("journal_mode = WAL", "synchronous = NORMAL", "temp_store = MEMORY",
                   "recursive_triggers = OFF", "foreign_keys = ON"):
        conn.execute("PRAGMA " + pragma)
    conn.execute("BEGIN")
    for kind, name, sql in rows:
        if not name.startswith(("sqlite_", "concepts_fts_")):
            conn.execute(sql)
    conn.executemany("INSERT INTO branches VALUES (%s)" % ",".join("?" * len(main_branch[0])),
                     main_branch)
    conn.executemany("INSERT INTO concepts (id, title, valid_from, recorded_at) "
                     "VALUES (?, ?, ?, ?)",
                     (("c%05d" % i, "t", JAN, stamp(i)) for i in range(CONCEPTS)))
    conn.execute("COMMIT")
    insert = ("INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, "
              "valid_to, weight, branch_id) VALUES (?, ?, ?, ?, ?, ?, ?, 'main')")
    began = time.perf_counter()
    for first in range(0, len(links), PER_TXN):
        conn.execute("BEGIN")
        conn.executemany(insert, links[first:first + PER_TXN])
        conn.execute("COMMIT")
    seconds = time.perf_counter() - began
    conn.close()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return seconds


def main():
    print("load: %r" % (os.getloadavg(),))
    rng = random.Random(5)
    links, seen = [], set()
    n = CONCEPTS
    while len(links) < LINKS:
        source = "c%05d" % (len(links) // (LINKS // CONCEPTS))
        target = "c%05d" % rng.randrange(CONCEPTS)
        kind = rng.choice(TYPES)
        if (source, target, kind) in seen:
            continue
        seen.add((source, target, kind))
        n += 1
        links.append((source, target, kind, JAN, stamp(n), OPEN, 1.0))
    with tempfile.TemporaryDirectory() as folder:
        rows, main_branch = laid_schema(folder)
        names = {name for _, name, _ in rows}
        variants = {"as laid": rows}
        if "idx_txlog_link_type" in names:
            variants["without idx_txlog_link_type"] = variant(rows, drop={"idx_txlog_link_type"})
            variants["version 22"] = variant(rows, drop={"idx_txlog_link_type"},
                                             replace={"idx_lc_traversal_cover": OLD_COVER})
        samples = {label: [] for label in variants}
        for round_no in range(ROUNDS):
            for label, schema in variants.items():
                samples[label].append(run(folder, label, schema, main_branch, links, round_no))
        base = statistics.median(samples["as laid"])
        print("%d links in transactions of %d, median of %d rounds:" % (LINKS, PER_TXN, ROUNDS))
        for label, values in samples.items():
            median = statistics.median(values)
            print("  %-30s %7.1f us a link  %5.3fx as laid  (runs %s)"
                  % (label, median / LINKS * 1e6, median / base,
                     ", ".join("%.2f" % v for v in values)))
    print("load: %r" % (os.getloadavg(),))
    return 0


if __name__ == "__main__":
    sys.exit(main())
