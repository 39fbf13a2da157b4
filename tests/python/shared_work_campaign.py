"""A campaign of every kind of shared work on one file, in several processes at once, with
the snapshot cadence on: deferred imports, chunked rebuilds, every archive kind (at a
cutoff, windowed, a branch's, rehydration), one-row writes, writes on branches, and reads.
The test of it runs a few seconds; bench/python_shared_work_campaign.py runs it as long
as asked and prints what each process did.

Roles (`run` takes a list of them; each process runs one until its time is up):

- import: deferred imports of fresh edge types; the type is put on `loaded` from inside
  its window, and once the import returns all its edges must be current.
- maintain: in turn a chunked rebuild, archive(None) (which moves retired edges and
  concepts), an archive with nothing old, and archive_windowed over the last minutes.
- branch: forks a branch, writes a concept and an edge on it, reads them back on it,
  and archives it; the name is then unknown.
- concept: writes concepts and retires them (for the archives to move), and rehydrates
  those of earlier rounds (each comes back, or was not archived yet).
- write: asserts edges, each current at once in its own reads, retires some into the
  past, and tries a second open interval and an overlap on an edge another process's
  import loaded: both must be refused, inside the window or after it.
- read: walks, edge reads and a reconstruct at an instant before a few seconds ago.

Busy policy: none is tolerated. Every step holds the write lock briefly, far under the
store's busy timeout (5 s), so a call that still finds the file locked is a fault and is
reported like any other failure. Each process reports its counts, the longest call it
made, and every failure; `check` opens the store afterwards and returns what is wrong
with it (an audit that finds drift, a leftover table, a duplicate open interval, an
acknowledged edge that is not current, a snapshot chain that diverges).
"""

import collections
import datetime as dt
import queue
import time

import korvane

SEEDED = 400  # concepts s0..s399, for the edges to point at
JAN = "2024-01-01T00:00:00Z"
LATER = "2025-01-01T00:00:00Z"
RETIRED_AT = "2024-06-01T00:00:00Z"
NOTHING_OLD = dt.datetime(2000, 1, 1, tzinfo=dt.timezone.utc)
OPEN = "9999-12-31T23:59:59.999999Z"
OPEN_OF_TYPE = ("SELECT COUNT(*) FROM links_current WHERE edge_type = ? "
                f"AND valid_to = '{OPEN}' AND branch_id = 'main'")
# A cadence that anchors often: snapshots at many instants while the processes work.
CADENCE = {"snapshot_every_entries": 50, "snapshot_poll_seconds": 0.05}
IMPORTED = 200  # edges per deferred import

ROLES_OF_EIGHT = ["import", "import", "maintain", "branch", "concept", "write", "write", "read"]


def seed(path):
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        db.write_concepts([korvane.ConceptUpsert(f"s{i}", f"S{i}", valid_from=JAN)
                           for i in range(SEEDED)])


def typed_edges(edge_type, n, shift=1):
    return [korvane.EdgeAssertion(f"s{i % SEEDED}", f"s{(i + shift) % SEEDED}", edge_type,
                                  valid_from=JAN) for i in range(n)]


def process(path, role, index, seconds, loaded, start, report):
    """One process of the campaign (a spawned process's target); reports
    (role, index, counts, {call name: its longest run in seconds}, acknowledged) and every
    failure as a text. `acknowledged` maps each main-lineage edge type this process wrote to the
    number of its edges that must stay open."""
    db = korvane.Database.open(path, **CADENCE)
    counts = collections.Counter()
    acknowledged = {}
    longest = {}  # call name -> its longest run, in seconds

    def timed(call, *args, **kwargs):
        began = time.monotonic()
        try:
            return call(*args, **kwargs)
        finally:
            name = call.__name__
            longest[name] = max(longest.get(name, 0.0), time.monotonic() - began)

    try:
        start.wait(timeout=60)
        deadline = time.monotonic() + seconds
        round_ = 0
        while time.monotonic() < deadline:
            round_ += 1
            try:
                if role == "import":
                    edge_type = f"imp{index}-{round_}"
                    told = []

                    def progress(_, edge_type=edge_type, told=told):
                        if not told:
                            told.append(True)
                            loaded.put((edge_type, index))

                    n = timed(db.bulk_import_deferred,
                              typed_edges(edge_type, IMPORTED, shift=index + 1),
                              progress=progress)
                    current = db.diagnostic_query(OPEN_OF_TYPE, [edge_type])[0][0]
                    if (n, current) != (IMPORTED, IMPORTED):
                        report.put(f"import {index}: {edge_type} wrote {n}, {current} current")
                    acknowledged[edge_type] = IMPORTED
                    counts["imports"] += 1
                elif role == "maintain":
                    step = round_ % 4
                    if step == 0:
                        timed(db.rebuild_current_chunked)
                        counts["rebuilds"] += 1
                    elif step == 1:
                        report_ = timed(db.archive, None)
                        counts["archives"] += 1
                        counts["links archived"] += report_.links_archived
                        counts["concepts archived"] += report_.concepts_archived
                    elif step == 2:
                        timed(db.archive, NOTHING_OLD)
                        counts["archives with nothing old"] += 1
                    else:
                        since = dt.datetime.now(dt.timezone.utc) - dt.timedelta(minutes=5)
                        timed(db.archive_windowed, since, 60)
                        counts["windowed archives"] += 1
                elif role == "branch":
                    name = f"b{index}-{round_}"
                    timed(db.fork, name)
                    own = f"x{index}-{round_}"
                    timed(db.upsert_concept,
                          korvane.ConceptUpsert(own, own, valid_from=JAN, branch=name))
                    timed(db.assert_edge,
                          korvane.EdgeAssertion(own, "s0", "on", valid_from=JAN, branch=name))
                    found = [e[:3] for e in db.edges(korvane.ReadPlan(branch=name)) if e[0] == own]
                    if found != [(own, "s0", "on")]:
                        report.put(f"branch {index}: {name} reads {found!r}")
                    timed(db.archive_branch, name)
                    counts["branches archived"] += 1
                elif role == "concept":
                    timed(db.upsert_concept,
                          korvane.ConceptUpsert(f"r{index}-{round_}", "R", valid_from=JAN))
                    timed(db.upsert_concept,
                          korvane.ConceptUpsert(f"r{index}-{round_}", "R", valid_from=JAN,
                                                valid_to=RETIRED_AT, retired=True))
                    counts["concepts retired"] += 1
                    if round_ % 5 == 0 and round_ > 20:
                        # Rounds long enough ago for an archive to have moved some.
                        back = timed(db.rehydrate,
                                     [f"r{index}-{r}" for r in range(round_ - 20, round_ - 15)])
                        counts["concepts rehydrated"] += back.concepts_rehydrated
                elif role == "write":
                    ends = f"s{round_ % SEEDED}", f"s{(round_ * 7 + 1) % SEEDED}"
                    edge_type = f"w{index}-{round_}"
                    timed(db.assert_edge, korvane.EdgeAssertion(*ends, edge_type, valid_from=JAN))
                    if db.diagnostic_query(OPEN_OF_TYPE, [edge_type]) != [(1,)]:
                        report.put(f"write {index}: {edge_type} not current at once")
                    counts["writes"] += 1
                    if round_ % 2:
                        timed(db.retire_edge, *ends, edge_type, JAN, RETIRED_AT)
                        counts["retires"] += 1
                    else:
                        acknowledged[edge_type] = 1
                    try:
                        edge_type, importer = loaded.get_nowait()
                    except queue.Empty:
                        continue
                    # The import's first edge (typed_edges with shift importer + 1).
                    target = f"s{importer + 1}"
                    for attempt, error in [
                            (korvane.EdgeAssertion("s0", target, edge_type, valid_from=LATER),
                             korvane.SingleOpenViolationError),
                            (korvane.EdgeAssertion("s0", target, edge_type,
                                                   valid_from="2023-01-01T00:00:00Z",
                                                   valid_to=LATER),
                             korvane.OverlappingIntervalError)]:
                        try:
                            timed(db.assert_edge, attempt)
                            report.put(f"write {index}: {attempt!r} accepted beside {edge_type}")
                        except error:
                            counts["refused beside an import"] += 1
                else:
                    timed(db.traverse_ids, "s0", max_depth=2)
                    timed(db.edges, korvane.ReadPlan())
                    back = dt.datetime.now(dt.timezone.utc) - dt.timedelta(seconds=2)
                    timed(db.reconstruct, back)
                    counts["reads"] += 1
            except Exception as e:  # noqa: BLE001  (reported to the parent)
                report.put(f"{role} {index}: round {round_}: {e!r}")
        report.put((role, index, dict(counts), longest, acknowledged))
    finally:
        db.close()


def run(path, roles, seconds, spawn, run_processes):
    """Seeds `path`, runs one process per role for `seconds`, and returns
    (failures, {(role, index): (counts, longest, acknowledged)})."""
    seed(path)
    start, loaded = spawn.Barrier(len(roles)), spawn.Queue()
    found = run_processes([(process, (path, role, i, seconds, loaded, start))
                           for i, role in enumerate(roles)], timeout=seconds + 120)
    failures = [f for f in found if not isinstance(f, tuple)]
    done = {(role, index): (collections.Counter(counts), longest, acknowledged)
            for role, index, counts, longest, acknowledged in
            (f for f in found if isinstance(f, tuple))}
    missing = sorted(set(enumerate(roles)) - {(i, r) for r, i in done})
    failures += [f"process {i} ({r}) reported nothing" for i, r in missing]
    return failures, done


# What each role must have done at least once in any run, however short.
EACH_DID = {"import": "imports", "maintain": "archives", "branch": "branches archived",
            "concept": "concepts retired", "write": "writes", "read": "reads"}


def check(path, done):
    """What is wrong with the store after a run: a list of texts, empty when sound."""
    wrong = [f"{role} {index} did nothing: {dict(counts)}"
             for (role, index), (counts, _, _) in done.items() if counts[EACH_DID[role]] == 0]
    with korvane.Database.open(path, snapshot_every_entries=None) as db:
        drift = db.audit_current()
        if drift:
            wrong.append(f"audit_current found {drift} rows of drift")
        left = db.diagnostic_query(
            "SELECT name FROM sqlite_master WHERE name = 'korvane_deferred_import' "
            "OR name LIKE 'links_current_shadow%'")
        if left:
            wrong.append(f"left behind: {left}")
        doubled = db.diagnostic_query(
            "SELECT COUNT(*) FROM (SELECT 1 FROM links_current WHERE valid_to = ? "
            "GROUP BY source_id, target_id, edge_type, branch_id HAVING COUNT(*) > 1)", [OPEN])
        if doubled != [(0,)]:
            wrong.append(f"keys with two open intervals: {doubled[0][0]}")
        open_by_type = dict(db.diagnostic_query(
            "SELECT edge_type, COUNT(*) FROM links_current WHERE valid_to = ? "
            "AND branch_id = 'main' GROUP BY edge_type", [OPEN]))
        current_by_type = collections.Counter(e[2] for e in db.edges(korvane.ReadPlan()))
        for (role, index), (_, _, acknowledged) in done.items():
            for edge_type, n in acknowledged.items():
                if (open_by_type.get(edge_type, 0), current_by_type[edge_type]) != (n, n):
                    wrong.append(f"{role} {index}: {edge_type}: {n} acknowledged, "
                                 f"{open_by_type.get(edge_type, 0)} open, "
                                 f"{current_by_type[edge_type]} read")
        chain = db.verify_snapshot_chain(None)
        if chain.concept_disagreements or chain.edge_disagreements:
            wrong.append(f"the snapshot chain diverges: {chain!r}")
    return wrong
