"""Archive sessions on a large store: how long a session takes, how long it holds the
write actor, what it does to the latency of writes sent meanwhile, and what a
reconstruction below the hot log costs once the history it needs lives in the archive
file.

The store: S concepts and S-1 edges from one source, each edge restated V times with
another end (V versions, the last one open), loaded with write_concepts and
bulk_import: S + (S-1) * V log rows, 1,000,000 by default. The build is timed.

Figures, all from the same run (so load affects both sides of a ratio alike):
  1. a probe stream of upsert_concept calls (one every PROBE_GAP s) from a second
     thread with no session running: the baseline p50/p99/max;
  2. reconstruct(ts) at an instant after the third version, while that history is hot;
  3. one archive(cutoff) at the last version's stamp, which moves every
     superseded link row and log row (most of the store): seconds for the session, the
     write actor's longest hold for it (from metrics()), and the same probe stream's
     p50/p99/max over the calls that overlapped the session, against the baseline;
  4. reconstruct(ts) at the same instant, now below the hot log (a cold fold over the
     archive file), against 2, with the two answers compared;
  5. on a copy of the store taken before 3, archive_windowed over the same span in
     about WINDOWS sessions: total seconds, the longest actor turn of any one session and
     the probe stream during it. A session runs in steps of about a quarter of a second
     of work each (its turns), so the longest turn is that of a step, or of the start,
     whose choice takes no write lock; the write lock's holds are measured by
     python_archive_contention_bench.py.

Run (a Release build; the figures are ratios within one run, so say the load):
    cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_PYTHON=ON \\
        -DPython3_EXECUTABLE=/usr/bin/python3 && cmake --build build-rel --target _korvane
    PYTHONPATH=build-rel/bindings/python:python /usr/bin/python3 \\
        bench/python_archive_bench.py [log_rows [versions [windows]]]
"""

import datetime as dt
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

import korvane

JAN = "2024-01-01T00:00:00Z"
CHUNK = 5000
PROBE_GAP = 0.002
BASELINE_SECONDS = 3.0


def stamp_of(db, query):
    return db.diagnostic_query(query)[0][0]


def build(path, log_rows, versions):
    """The store, the instant after its third version and the stamp of the last one."""
    sources = max(2, round((log_rows - 1) / (versions + 1)))  # S + (S-1)*V ~ log_rows
    db = korvane.Database.open(path, snapshot_every_entries=None)
    ids = ["s"] + ["t%d" % i for i in range(sources - 1)]
    for start in range(0, len(ids), CHUNK):
        db.write_concepts([korvane.ConceptUpsert(i, "T", valid_from=JAN)
                           for i in ids[start:start + CHUNK]])
    third = None
    for v in range(versions):
        end = None if v == versions - 1 else "2025-01-01T00:00:%02d.%06dZ" % (v // 1000, v)
        batch = [korvane.EdgeAssertion("s", t, "rel", valid_from=JAN, valid_to=end)
                 for t in ids[1:]]
        for start in range(0, len(batch), CHUNK):
            db.bulk_import(batch[start:start + CHUNK])
        if v == min(2, versions - 1):
            third = stamp_of(db, "SELECT MAX(recorded_at) FROM transaction_log")
    return db, third, stamp_of(db, "SELECT MAX(recorded_at) FROM transaction_log")


class Probe:
    """upsert_concept from its own thread until stopped; the latency of every call."""

    def __init__(self, db, tag):
        self.db, self.tag, self.samples = db, tag, []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)

    def run(self):
        i = 0
        while not self.stop.is_set():
            concept = korvane.ConceptUpsert("probe-%s-%d" % (self.tag, i), "P", valid_from=JAN)
            t0 = time.perf_counter()
            self.db.upsert_concept(concept)
            self.samples.append((t0, time.perf_counter() - t0))
            i += 1
            time.sleep(PROBE_GAP)

    def __enter__(self):
        self.thread.start()
        time.sleep(0.05)  # the stream is running before the work starts
        return self

    def waits_over(self, seconds):
        return [lat for _, lat in self.samples if lat > seconds]

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()

    def figures(self, since=None, until=None):
        """Over the calls that overlapped [since, until] (all calls when not given)."""
        s = sorted(lat for t0, lat in self.samples
                   if since is None or (t0 <= until and t0 + lat >= since))
        if not s:
            return {"n": 0, "p50": float("nan"), "p99": float("nan"), "max": float("nan")}
        return {"n": len(s), "p50": s[len(s) // 2], "p99": s[min(len(s) - 1, int(len(s) * 0.99))],
                "max": s[-1]}


def show(label, f):
    print("  %-34s n=%-5d p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms"
          % (label, f["n"], f["p50"] * 1e3, f["p99"] * 1e3, f["max"] * 1e3))


def longest_hold(db, kind):
    for k in db.metrics().kinds:
        if k.kind == kind:
            return k.longest.total_seconds(), k.turns
    return 0.0, 0


def timed_reconstruct(db, ts, calls=3):
    samples, state = [], None
    for _ in range(calls):
        t0 = time.perf_counter()
        state = db.reconstruct(ts)
        samples.append(time.perf_counter() - t0)
    return statistics.median(samples), state


def answer(state):
    return (sorted(state.concepts), sorted(map(tuple, state.edges)))


HELD_LOG_ROWS = (
    "SELECT recorded_at, next_at FROM (SELECT t.recorded_at, (SELECT n.recorded_at FROM "
    "transaction_log n WHERE n.table_name = t.table_name AND n.entity_id = t.entity_id AND "
    "n.branch_id = t.branch_id AND n.seq_id > t.seq_id ORDER BY n.seq_id LIMIT 1) AS next_at "
    "FROM transaction_log t WHERE t.recorded_at < ?1 AND t.recorded_at <= ?2 AND t.seq_id NOT IN "
    "(SELECT seq_id FROM temp.archive_log)) WHERE next_at IS NOT NULL")


def held_rows_read(path, cutoff):
    import sqlite3
    conn = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    conn.execute("CREATE TEMP TABLE archive_log (seq_id INTEGER, fresh INTEGER)")
    t0 = time.perf_counter()
    for _ in conn.execute(HELD_LOG_ROWS, (cutoff, "9999-12-31T23:59:59.999999Z")):
        pass
    elapsed = time.perf_counter() - t0
    conn.close()
    return elapsed


def main():
    log_rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    versions = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    windows = int(sys.argv[3]) if len(sys.argv) > 3 else 10
    print("load before: %r" % (os.getloadavg(),))
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "store.db")
        t0 = time.perf_counter()
        db, third, cutoff = build(path, log_rows, versions)
        built = time.perf_counter() - t0
        rows = stamp_of(db, "SELECT COUNT(*) FROM transaction_log")
        print("store: %d log rows, %d versions per edge, built in %.1f s"
              % (rows, versions, built))
        db.close()
        copy = os.path.join(folder, "copy.db")
        shutil.copyfile(path, copy)

        db = korvane.Database.open(path, snapshot_every_entries=None)
        with Probe(db, "base") as probe:
            time.sleep(BASELINE_SECONDS)
        base = probe.figures()

        before_s, before_state = timed_reconstruct(db, third)

        with Probe(db, "during") as probe:
            t0 = time.perf_counter()
            report = db.archive(cutoff)
            t1 = time.perf_counter()
            session = t1 - t0
        during = probe.figures(t0, t1)
        hold, _ = longest_hold(db, "archive")
        print("archive(cutoff at the last version): %.2f s; %r" % (session, report))
        print("  longest write-actor turn of the session: %.3f s" % hold)
        show("upsert_concept, no session", base)
        show("upsert_concept, during archive", during)
        print("  ratio during/no session: p50 %.1f  p99 %.1f"
              % (during["p50"] / base["p50"], during["p99"] / base["p99"]))

        after_s, after_state = timed_reconstruct(db, third)
        same = answer(before_state) == answer(after_state)
        print("reconstruct at %s (after the 3rd version): hot %.3f s, below the hot log "
              "(cold fold) %.3f s, ratio %.2f; same answer: %s"
              % (third, before_s, after_s, after_s / before_s, same))
        db.close()

        # 6. The read a session adds while a live branch has a fork (the rows the forks
        # held back: archive/session_sql.cc, kHeldLogRows), at its most: nothing chosen
        # and the last fork at the open end, so every log row is read and sought once.
        held_s = held_rows_read(copy, cutoff)
        print("held-rows read, every row before the cutoff (a fork's worst case): %.2f s, "
              "%.1f %% of the session" % (held_s, 100 * held_s / session))

        db = korvane.Database.open(copy, snapshot_every_entries=None)
        oldest = stamp_of(db, "SELECT MIN(recorded_at) FROM transaction_log")
        span = (dt.datetime.fromisoformat(cutoff.replace("Z", "+00:00"))
                - dt.datetime.fromisoformat(oldest.replace("Z", "+00:00")))
        window = span / windows + dt.timedelta(microseconds=1)
        with Probe(db, "windowed") as probe:
            t0 = time.perf_counter()
            reports = db.archive_windowed(cutoff, window)
            t1 = time.perf_counter()
            total = t1 - t0
        wdur = probe.figures(t0, t1)
        whold, turns = longest_hold(db, "archive")
        moved = sum(r.log_entries_archived for r in reports)
        print("archive_windowed over the same span, window %s: %d sessions (%d turns), "
              "%.2f s, %d log rows moved (single session: %d)"
              % (window, len(reports), turns, total, moved, report.log_entries_archived))
        print("  longest write-actor turn of one window: %.3f s (single session %.3f s, "
              "ratio %.2f)" % (whold, hold, whold / hold if hold else float("nan")))
        print("  log rows moved per window: %s" % [r.log_entries_archived for r in reports])
        print("  probe calls that waited over 100 ms (a window's hold each), s: %s"
              % ["%.2f" % w for w in probe.waits_over(0.1)])
        show("upsert_concept, during windowed", wdur)
        print("  ratio during/no session: p50 %.1f  p99 %.1f"
              % (wdur["p50"] / base["p50"], wdur["p99"] / base["p99"]))
        db.close()
    print("load after: %r" % (os.getloadavg(),))


if __name__ == "__main__":
    main()
