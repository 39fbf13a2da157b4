"""Crash campaign for the cold archive: a child process runs archive, windowed archive,
branch archive and rehydrate sessions on a store and is killed (SIGKILL) at a random
moment; the parent then reopens the store and checks that nothing was lost.

Each iteration:
  1. the child builds a store (concepts, some retired; links asserted and retired; blobs,
     some named by concepts; an embedding per live concept; annotations; branches with
     their own concepts and links), records what the two files hold together, and starts
     a random series of archive-family sessions, noting each before it starts;
  2. the parent kills it after a random delay;
  3. the parent opens the store (it must open: no session marker is ever committed),
     closes it, and checks, table by table, that the rows of the main file and the archive
     file together are exactly those recorded before the sessions: no concept, link, log
     row or blob lost, and no embedding of a concept that never left lost;
  4. the session that was interrupted is run again (a re-run tolerates rows an earlier
     attempt copied), after which no row stands in both files;
  5. the snapshots the opens and closes wrote since the kill (some while the killed
     session's leftovers stood) agree with the fold from the start: the chain checks at
     some of the log's instants and the last link find nothing.

Run: PYTHONPATH=build/bindings/python:python /usr/bin/python3 bench/python_archive_crash.py
     [--iterations N] [--seed S] [--dir DIR]
It prints, per iteration, the session that was interrupted (and whether the kill fell
between its copy and its delete transaction, leaving rows in both files for the re-run to
settle), and at the end the counts: kills per session kind, row identities checked, rows
lost, rows that appeared from nowhere, rows left in both files after the re-run. A run
with a problem goes on to the end, keeps its files and fails.
"""

import argparse
import datetime as dt
import json
import os
import random
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

JAN = "2024-01-01T00:00:00Z"
H6 = "2024-01-01T06:00:00Z"

# Row identities, per table; the rowid of a concept may change on rehydration.
IDENTITIES = {
    "concepts": "id || '/' || recorded_at",
    "links": "source_id || '|' || target_id || '|' || edge_type || '|' || valid_from || '|' || "
             "recorded_at || '|' || branch_id",
    "transaction_log": "seq_id",
    "blobs": "sha256",
}
# A branch archive logs itself in the hot log: a new row, not one that moved.
FILTERS = {"transaction_log": " WHERE table_name <> 'branches'"}


def rows(path, table, identity):
    if not os.path.exists(path) or os.path.getsize(path) == 0:
        return set()
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        if not conn.execute("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?",
                            (table,)).fetchone():
            return set()
        where = FILTERS.get(table, "")
        return {r[0] for r in conn.execute(f"SELECT {identity} FROM {table}{where}")}
    finally:
        conn.close()


def holdings(db_path, archive_path):
    """Per table: (rows of either file, rows of both files)."""
    out = {}
    for table, identity in IDENTITIES.items():
        hot = rows(db_path, table, identity)
        cold = rows(archive_path, table, identity)
        out[table] = (sorted(hot | cold), sorted(hot & cold))
    out["embeddings"] = (sorted(rows(db_path, "embeddings_m", "concept_id")), [])
    return out


# ---- the child ----

def build(korvane, db, rng):
    def concept(cid, **kw):
        return korvane.ConceptUpsert(cid, cid.upper(), **{"valid_from": JAN, **kw})

    live = [f"n{i}" for i in range(12)]
    retiring = [f"r{i}" for i in range(10)]
    for cid in live + retiring:
        db.upsert_concept(concept(cid, content=f"text {cid}"))
    blobs = [db.blob_put(f"blob {i}".encode()) for i in range(6)]
    for i, cid in enumerate(live[:3]):
        db.upsert_concept(concept(cid, content=f"names {blobs[i]}"))
    for i in range(len(live) - 1):
        db.assert_edge(korvane.EdgeAssertion(live[i], live[i + 1], "rel", valid_from=JAN))
    for i in range(0, len(live) - 1, 2):
        db.retire_edge(live[i], live[i + 1], "rel", JAN, H6)
    for cid in retiring:
        db.upsert_concept(concept(cid, retired=True, valid_to=H6))
    db.register_model("m", 4)
    db.upsert_embeddings("m", [(cid, [rng.random() for _ in range(4)]) for cid in live])
    db.write_analytics_annotations([korvane.Annotation(cid, "l", "1") for cid in live])
    branches = []
    for b in range(4):
        name = f"b{b}"
        db.fork(name)
        db.upsert_concept(concept(f"{name}c", branch=name))
        db.assert_edge(korvane.EdgeAssertion(f"{name}c", live[0], "rel", valid_from=JAN,
                                             branch=name))
        branches.append(name)
    return retiring, branches


def child(directory, seed):
    import korvane
    rng = random.Random(seed)
    db_path = os.path.join(directory, "ledger.db")
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    retiring, branches = build(korvane, db, rng)
    db.checkpoint()
    with open(os.path.join(directory, "before.json"), "w") as f:
        json.dump(holdings(db_path, str(db.archive_path)), f)
    journal = open(os.path.join(directory, "sessions.txt"), "a", buffering=1)
    print("ready", flush=True)
    while True:
        kind = rng.choice(["archive", "windowed", "branch", "rehydrate"])
        if kind == "branch" and branches:
            op = ["archive_branch", branches.pop(0)]
        elif kind == "rehydrate":
            op = ["rehydrate", rng.sample(retiring, rng.randint(1, len(retiring)))]
        elif kind == "windowed":
            # A cutoff a second ahead: a span of a few seconds, cut into 10 ms windows.
            cutoff = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=1)
            op = ["archive_windowed", cutoff.strftime("%Y-%m-%dT%H:%M:%S.%fZ"), 0.01]
        else:
            op = ["archive", None]
        journal.write(json.dumps(op) + "\n")
        run(db, op)


def run(db, op):
    name, *args = op
    getattr(db, name)(*args)


# ---- the parent ----

def iteration(directory, seed, max_delay):
    env = dict(os.environ)
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", directory,
                             "--seed", str(seed)], stdout=subprocess.PIPE, env=env)
    line = proc.stdout.readline().strip()
    if line != b"ready":
        proc.kill()
        proc.wait()
        raise RuntimeError(f"child did not start: {line!r}")
    time.sleep(random.Random(seed).uniform(0, max_delay))
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    proc.stdout.close()

    import korvane
    db_path = os.path.join(directory, "ledger.db")
    with open(os.path.join(directory, "before.json")) as f:
        before = json.load(f)
    db = korvane.Database.open(db_path, snapshot_every_entries=None)  # must open
    archive = str(db.archive_path)
    db.close()
    after = holdings(db_path, archive)
    tally = {"checked": 0, "lost": 0, "gained": 0, "doubled": 0}
    problems = []
    for table, (either, _) in before.items():
        tally["checked"] += len(either)
        if after[table][0] != either:
            lost = set(either) - set(after[table][0])
            gained = set(after[table][0]) - set(either)
            tally["lost"] += len(lost)
            tally["gained"] += len(gained)
            problems.append(f"{table}: lost {sorted(lost)[:5]}, gained {sorted(gained)[:5]}")
    doubled = any(both for _, both in after.values())
    with open(os.path.join(directory, "sessions.txt")) as f:
        sessions = [json.loads(line) for line in f if line.strip()]
    interrupted = sessions[-1] if sessions else None
    if interrupted:
        db = korvane.Database.open(db_path, snapshot_every_entries=None)
        try:
            run(db, interrupted)
        except (korvane.UnknownBranchError, korvane.BranchArchivedError):
            pass  # the interrupted branch archive had committed after all
        db.close()
    settled = holdings(db_path, archive)
    for table, (either, both) in settled.items():
        tally["checked"] += len(before[table][0])
        if either != before[table][0]:
            tally["lost"] += len(set(before[table][0]) - set(either))
            tally["gained"] += len(set(either) - set(before[table][0]))
            problems.append(f"{table}: the re-run changed which rows exist")
        if both:
            tally["doubled"] += len(both)
            problems.append(f"{table}: rows in both files after the re-run: {both[:5]}")
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    try:
        stamps = sorted(r[0] for r in db.diagnostic_query(
            "SELECT DISTINCT recorded_at FROM transaction_log", []))
        for ts in random.Random(seed).sample(stamps, min(8, len(stamps))) + [None]:
            check = db.verify_snapshot_chain(ts)
            if check.diverged():
                problems.append(f"the chain check at {ts} diverged: "
                                f"{check.concept_disagreements} {check.edge_disagreements}")
        link = db.verify_last_link()
        if link is not None and link.diverged():
            problems.append(f"the last link diverged: {link.concept_disagreements} "
                            f"{link.edge_disagreements}")
    finally:
        db.close()
    return interrupted, len(sessions), doubled, tally, problems


def campaign(iterations, seed=0, base=None, max_delay=0.25, out=print):
    """Runs `iterations` kills and prints (through `out`) what each found and the totals.
    Returns what was counted: the sessions started, the kills per session kind, the totals
    of row identities checked, lost, appeared and left in both files, and every problem
    found (a run with problems keeps its files)."""
    rng = random.Random(seed)
    root = base or tempfile.mkdtemp(prefix="korvane-crash-")
    sessions = 0
    doubled_runs = 0
    killed = {}
    totals = {"checked": 0, "lost": 0, "gained": 0, "doubled": 0}
    problems = []
    try:
        for i in range(iterations):
            directory = os.path.join(root, f"run{i}")
            os.makedirs(directory)
            interrupted, n, doubled, tally, found = iteration(
                directory, rng.randrange(1 << 30), max_delay)
            sessions += n
            doubled_runs += doubled
            kind = interrupted[0] if interrupted else "none"
            killed[kind] = killed.get(kind, 0) + 1
            for key, value in tally.items():
                totals[key] += value
            problems.extend(f"iteration {i}: {p}" for p in found)
            out(f"iteration {i}: {n} sessions started, killed during {interrupted}"
                + (" (between a session's two transactions)" if doubled else "")
                + "".join(f"\n  PROBLEM {p}" for p in found))
            if not found:
                shutil.rmtree(directory)  # a failing run's files stay for a look
    finally:
        if base is None and not problems:
            shutil.rmtree(root, ignore_errors=True)
    out("killed during: " + ", ".join(f"{k} {v}" for k, v in sorted(killed.items())))
    out(f"row identities checked {totals['checked']} (every row before the sessions, after the "
        f"kill and again after the re-run): lost {totals['lost']}, appeared "
        f"{totals['gained']}, left in both files after the re-run {totals['doubled']}")
    out(f"{iterations} iterations, {sessions} sessions started, {doubled_runs} killed between a "
        f"session's two transactions; "
        + ("nothing lost" if not problems else f"{len(problems)} problems, files kept in {root}"))
    return {"sessions": sessions, "killed": killed, "totals": totals, "problems": problems}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--iterations", type=int, default=20)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--max-delay", type=float, default=0.25)
    parser.add_argument("--child", default=None)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.seed)
        return
    result = campaign(args.iterations, args.seed, args.dir, args.max_delay)
    if result["problems"]:
        raise AssertionError("; ".join(result["problems"][:5]))


if __name__ == "__main__":
    main()
