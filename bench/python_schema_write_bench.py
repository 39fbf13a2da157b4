"""What an index of the schema costs a link write: the same link inserts through the
schema's triggers, in plain SQLite transactions, into files laid with the store's own
schema and with variants of it, in one process; then what open pays to lay the indexes
laid for speed on a file that lacks them, and to set back a file stamped 23.

The schema is read from a store the installed korvane lays (sqlite_master, in order), so
the figures follow the build. Variants: the schema as laid (the declared schema of
version 22 and the two indexes laid for speed); without idx_lc_typed_walk (the walk's
typed order of links_current, as the release that stamped 23 held it under the cover's
name instead); with the log's type index of the type and entity alone in place of
idx_txlog_link_walk (what the builds before it laid); with both (a file those builds
laid, opened by this one); and the declared schema alone (what a release at 22 before the
speed indexes laid).

Load: 2,000 concepts, then 100,000 links (50 per source, targets and types drawn from a
fixed seed among 4 types), in transactions of 1,000 links, each insert one prepared
statement with the writer's settings that matter here (WAL, synchronous NORMAL,
temp_store MEMORY, recursive_triggers OFF, foreign keys on). Each variant gets a fresh
file; the variants run in turn for ROUNDS rounds, and the median per variant is printed
with its ratio to the schema as laid.

The lay: a file of the declared schema alone holding LAY_LINKS links (1,000,000;
KORVANE_LAY_LINKS overrides) is opened by korvane, which lays both indexes under the write
lock before the open returns; the figure is that open against a second open of the same
file, which lays nothing. The set-back: the same file in the layout the release that
stamped 23 left (the cover in the typed order, no idx_lc_typed_walk), opened again.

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

ROUNDS = int(os.environ.get("KORVANE_SCHEMA_WRITE_ROUNDS", "5"))
CONCEPTS = 2_000
LINKS = 100_000
PER_TXN = 1_000
TYPES = ("up", "down", "mentions", "instance_of")
JAN = "2024-01-01T00:00:00.000000Z"
OPEN = "9999-12-31T23:59:59.999999Z"
SPEED = {"idx_lc_typed_walk", "idx_txlog_link_walk"}
# The log's type index as the builds before the walk index laid it: the type and the
# entity alone.
TYPE_ONLY = ("CREATE INDEX idx_txlog_link_type ON transaction_log "
             "(json_extract(payload, '$.edge_type'), entity_id) WHERE table_name = 'links'")
LAY_LINKS = int(os.environ.get("KORVANE_LAY_LINKS", "1000000"))
STAMPED_23 = """DROP INDEX idx_lc_typed_walk;
DROP INDEX idx_lc_traversal_cover;
CREATE INDEX idx_lc_traversal_cover ON links_current (source_id, edge_type, valid_from, valid_to,
    weight, target_id);
PRAGMA user_version = 23;"""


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


def run(folder, label, rows, main_branch, links, round_no, keep=False):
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
    if keep:
        return path
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return seconds


def make_links(count):
    rng = random.Random(5)
    links, seen = [], set()
    n = CONCEPTS
    while len(links) < count:
        source = "c%05d" % (len(links) // (count // CONCEPTS))
        target = "c%05d" % rng.randrange(CONCEPTS)
        kind = rng.choice(TYPES)
        if (source, target, kind) in seen:
            continue
        seen.add((source, target, kind))
        n += 1
        links.append((source, target, kind, JAN, stamp(n), OPEN, 1.0))
    return links


def timed_open(path):
    """The open alone (the close's final snapshot is not the lay's)."""
    began = time.perf_counter()
    db = korvane.Database.open(path, snapshot_every_entries=None)
    seconds = time.perf_counter() - began
    db.close()
    return seconds


def lay_figures(folder, rows, main_branch):
    path = run(folder, "lay", variant(rows, drop=SPEED), main_branch, make_links(LAY_LINKS), 0,
               keep=True)
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA user_version = 22")
    conn.close()
    lay = timed_open(path)
    again = timed_open(path)
    conn = sqlite3.connect(path, isolation_level=None)
    conn.executescript(STAMPED_23)
    conn.close()
    set_back = timed_open(path)
    again_after = timed_open(path)
    print("open of a file of %d links that lacks the speed indexes: %.2f s, against %.3f s "
          "for an open that lays nothing (%.1fx)" % (LAY_LINKS, lay, again, lay / again))
    print("open of the same file stamped 23 (set back): %.2f s, against %.3f s (%.1fx)"
          % (set_back, again_after, set_back / again_after))


def main():
    print("load: %r" % (os.getloadavg(),))
    links = make_links(LINKS)
    with tempfile.TemporaryDirectory() as folder:
        rows, main_branch = laid_schema(folder)
        variants = {"as laid": rows,
                    "without idx_lc_typed_walk": variant(rows, drop={"idx_lc_typed_walk"}),
                    "type index of the type alone": variant(
                        rows, replace={"idx_txlog_link_walk": TYPE_ONLY}),
                    "both log type indexes": rows + [("index", "idx_txlog_link_type", TYPE_ONLY)],
                    "declared alone": variant(rows, drop=SPEED)}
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
        lay_figures(folder, rows, main_branch)
    print("load: %r" % (os.getloadavg(),))
    return 0


if __name__ == "__main__":
    sys.exit(main())
