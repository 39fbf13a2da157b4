"""The answers-never-move campaign, as a helper the tests drive and the benchmark
bench/python_answers.py runs for many seeds: random histories of writes on the trunk and
on branches, forks, forks of archived names, the four archive kinds and reopens (with the
snapshot cadence on), with every read about a recorded instant asked as the history goes
and asked again at its end, with the snapshot directory and without it.

Each run (`run`):
  1. seeded steps on one store, on a fake clock: concepts minted, changed and retired on
     the trunk and on branches, edges asserted and retired, forks (of new names and of
     archived ones), `archive`, `archive_windowed`, `archive_branch`, `rehydrate`, and
     close/reopen, the cadence writing snapshots every few log entries;
  2. around every step, the reads at the instant just before it and at its last stamp:
     `reconstruct`, and on every registered branch `reconstruct_on`, `edges` of a ReadPlan
     at that recorded instant, `traverse_ids` and `load_subgraph` as of it; each answer (or
     the class of its error) is kept, and the edge read's answer must equal the same read
     under a ceiling above its rows (which reads every link from the log);
  3. at the end every kept question is asked again: the same answer, unless the name now
     names another branch (a lineage read) or the hot log no longer reaches the instant
     (RecordedInstantUnreachableError, which the reads at a recorded instant raise below
     the hot log once anything was archived); then the chain checks at every instant and
     the last link must find nothing;
  4. the snapshot directory is removed and the store reopened without a cadence: every
     question, `query_as_of_edges` and the reads at the newest instant too, answers exactly
     as in step 3, errors included.

`run` returns the comparisons made and the divergences found, as texts.
"""

import datetime as dt
import os
import random
import shutil

JAN = "2024-01-01T00:00:00.000000Z"
VALID = "2024-01-01T03:00:00.000000Z"  # the valid instant of every read
ENDS = ("2024-01-01T02:00:00.000000Z", "2024-01-01T06:00:00.000000Z")


def micro_before(ts):
    t = dt.datetime.strptime(ts, "%Y-%m-%dT%H:%M:%S.%fZ") - dt.timedelta(microseconds=1)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def state(s):
    concepts = {cid: (n.title, n.content, n.extra, n.embedding_model)
                for cid, n in s.concepts.items()}
    return (concepts, [tuple(e) for e in s.edges], s.predates_recorded_history)


def subgraph(g):
    nodes = sorted(g)
    return (nodes, sorted((n, e.node, e.edge_type, e.valid_from, e.valid_to)
                          for n in nodes for e in g.out_edges(n)))


class History:
    """One store and the model of what it holds, enough to choose valid steps."""

    def __init__(self, korvane, path, rng, cadence):
        self.k = korvane
        self.path = path
        self.rng = rng
        self.cadence = cadence
        self.clock = korvane._FakeClock("2024-01-02T00:00:00Z")
        self.db = None
        self.next_id = 0
        self.branches = {"main": None}  # live name -> parent
        self.archived = []  # names archived and not forked again
        self.concepts = {}  # id -> [branch, live]
        self.open_edges = []  # (branch, source, target, type)
        self.ever = []  # every concept id minted
        self.open()

    def open(self):
        self.db = self.k.Database._open_with_clock(
            self.path, self.clock, snapshot_every_entries=self.cadence,
            snapshot_poll_seconds=0.01)

    def close(self):
        self.db.close()

    def tick(self):
        self.clock.advance(self.rng.choice((0.001, 1, 30, 60)))

    def peek(self):
        return self.k._coerce_timestamp(self.clock.peek())

    def fresh(self):
        self.next_id += 1
        return f"c{self.next_id}"

    def lineage(self, branch):
        names = [branch]
        while self.branches[names[-1]] is not None:
            names.append(self.branches[names[-1]])
        return names

    def visible(self, branch):
        names = set(self.lineage(branch))
        return [c for c, (b, live) in self.concepts.items() if b in names and live]

    def leaves(self):
        parents = set(self.branches.values())
        return [b for b in self.branches if b != "main" and b not in parents]

    # ---- steps ----

    def mint(self):
        branch = self.rng.choice(list(self.branches))
        cid = self.fresh()
        self.db.upsert_concept(self.k.ConceptUpsert(
            cid, cid.upper(), valid_from=JAN, branch=None if branch == "main" else branch))
        self.concepts[cid] = [branch, True]
        self.ever.append(cid)

    def change(self):
        live = [c for c, (b, alive) in self.concepts.items() if alive and b in self.branches]
        if not live:
            return self.mint()
        cid = self.rng.choice(live)
        branch = self.concepts[cid][0]
        retire = self.rng.random() < 0.3
        kw = {"valid_from": JAN, "branch": None if branch == "main" else branch}
        if retire:
            kw.update(retired=True, valid_to=ENDS[1])
            self.concepts[cid][1] = False
        self.db.upsert_concept(self.k.ConceptUpsert(cid, f"{cid} {self.next_id}", **kw))
        self.next_id += 1

    def link(self):
        branch = self.rng.choice(list(self.branches))
        seen = self.visible(branch)
        if len(seen) < 2:
            return self.mint()
        source, target = self.rng.sample(seen, 2)
        kind = self.rng.choice(("rel", "cites"))
        try:
            self.db.assert_edge(self.k.EdgeAssertion(
                source, target, kind, valid_from=JAN,
                branch=None if branch == "main" else branch))
            if (branch, source, target, kind) not in self.open_edges:  # else a restatement
                self.open_edges.append((branch, source, target, kind))
        except (self.k.SingleOpenViolationError, self.k.OverlappingIntervalError):
            pass

    def unlink(self):
        edges = [e for e in self.open_edges if e[0] in self.branches]
        if not edges:
            return self.link()
        edge = self.rng.choice(edges)
        branch, source, target, kind = edge
        self.open_edges.remove(edge)
        self.db.retire_edge(source, target, kind, JAN, self.rng.choice(ENDS),
                            branch=None if branch == "main" else branch)

    def fork(self):
        if self.archived and self.rng.random() < 0.6:
            name = self.archived.pop(self.rng.randrange(len(self.archived)))
        else:
            name = f"b{self.next_id}"
            self.next_id += 1
        parent = self.rng.choice(list(self.branches))
        self.db.fork(name, parent)
        self.branches[name] = parent

    def archive_branch(self):
        leaves = self.leaves()
        if not leaves:
            return self.fork()
        name = self.rng.choice(leaves)
        try:
            self.db.archive_branch(name)
        except self.k.BranchNotArchivableError:
            return
        del self.branches[name]
        self.archived.append(name)
        self.open_edges = [e for e in self.open_edges if e[0] != name]
        for cid, entry in self.concepts.items():
            if entry[0] == name:
                entry[0] = None  # in the archive, under a generation no longer registered

    def archive(self):
        self.db.archive(self.rng.choice((None, self.peek())))

    def archive_windowed(self):
        self.db.archive_windowed(self.peek(), self.rng.choice((60, 600, 3600)))

    def rehydrate(self):
        if not self.ever:
            return
        ids = self.rng.sample(self.ever, min(len(self.ever), self.rng.randint(1, 4)))
        try:
            self.db.rehydrate(ids)
        except self.k.BranchArchivedError:
            pass

    def reopen(self):
        self.close()
        self.tick()
        self.open()

    STEPS = (("mint", 6), ("change", 4), ("link", 6), ("unlink", 2), ("fork", 3),
             ("archive_branch", 3), ("archive", 1), ("archive_windowed", 1),
             ("rehydrate", 1), ("reopen", 1))

    def step(self):
        names, weights = zip(*self.STEPS)
        name = self.rng.choices(names, weights)[0]
        getattr(self, name)()
        return name


def ask(k, db, question):
    """One question's answer, or the class name of its error."""
    kind, t, branch, extra = question
    try:
        if kind == "reconstruct":
            return state(db.reconstruct(t))
        if kind == "reconstruct_on":
            return state(db.reconstruct_on(t, branch))
        if kind == "edges":
            return sorted(tuple(e) for e in db.edges(k.ReadPlan(
                branch=branch, valid=VALID, recorded=t)))
        if kind == "edges_in_place":
            # Under a ceiling the read takes every link from the log; a whole read takes
            # the links unchanged since from their current rows.
            return sorted(tuple(e) for e in db.edges(k.ReadPlan(
                branch=branch, valid=VALID, recorded=t, limit=2**63)))
        if kind == "as_of":
            return sorted(tuple(e) for e in db.query_as_of_edges(VALID, branch=branch))
        if kind == "walk":
            return db.traverse_ids(extra, max_depth=3, as_of_valid=VALID, as_of_recorded=t,
                                   branch=branch, now=VALID)
        if kind == "load":
            # AT_TIME: the concepts as believed then (CURRENT would dress them as now).
            return subgraph(db.load_subgraph(extra, 3, 1 << 30, as_of_valid=VALID,
                                             as_of_recorded=t, branch=branch, now=VALID,
                                             attribute_mode=k.AttributeMode.AT_TIME))
    except k.KorvaneError as error:
        return type(error).__name__
    raise ValueError(kind)


def questions_at(h, t):
    """The questions about instant `t`, each with the generation of the branch it reads."""
    out = [(("reconstruct", t, None, None), None)]
    listed = {b.id: b.created_at for b in h.db.branches()}
    for name in listed:
        seen = h.visible(name) if name in h.branches else []
        start = h.rng.choice(seen) if seen else "c1"
        generation = (name, listed[name])
        for kind in ("reconstruct_on", "edges", "walk", "load"):
            out.append(((kind, t, name, start if kind in ("walk", "load") else None),
                        generation))
    return out


def run(k, directory, seed, steps, out=None):
    """One history in `directory`, of a number of steps drawn from `steps` (low, high) by
    `seed`. Returns (comparisons, divergences as texts); `out`, when given, gets one line
    that sums the run up."""
    rng = random.Random(seed)
    h = History(k, os.path.join(directory, "kb.db"), rng, cadence=rng.choice((2, 3, 5)))
    asked = {}  # question -> (generation, answer when first asked)
    order = []
    compared = 0
    divergences = []
    taken = []

    def compare(label, question, then, now):
        nonlocal compared
        compared += 1
        if then != now:
            divergences.append(f"{label} {question}: {then!r} then, {now!r} now")

    def sample(t):
        taken.append(t)
        for question, generation in questions_at(h, t):
            answer = ask(k, h.db, question)
            if question[0] == "edges":
                compare("from the log alone", question, answer,
                        ask(k, h.db, ("edges_in_place", *question[1:])))
            if question not in asked:
                asked[question] = (generation, answer)
                order.append(question)

    n = rng.randint(*steps)
    history = []
    for _ in range(n):
        h.tick()
        sample(micro_before(h.peek()))
        history.append(h.step())
        sample(micro_before(h.peek()))
    # Instants between those taken, re-asked at the end only.
    for t in rng.sample(taken, min(6, len(taken))):
        sample(t)

    listed = {b.id: b.created_at for b in h.db.branches()}
    final = {}
    for question in order:
        generation, then = asked[question]
        now = ask(k, h.db, question)
        final[question] = now
        if generation is not None and listed.get(generation[0]) != generation[1]:
            continue  # the name names another branch now, or none
        if now == "RecordedInstantUnreachableError" and then != now:
            continue
        compare("later", question, then, now)
    extra = [("as_of", None, name, None) for name in listed]
    extra += [q for q, _ in questions_at(h, None)]
    for question in extra:
        final[question] = ask(k, h.db, question)
    for t in sorted(set(taken)):
        check = h.db.verify_snapshot_chain(t)
        compared += 1
        if check.diverged():
            divergences.append(f"chain at {t}: {check.concept_disagreements} "
                               f"{check.edge_disagreements}")
    link = h.db.verify_last_link()
    compared += 1
    if link is not None and link.diverged():
        divergences.append(f"last link: {link.concept_disagreements} {link.edge_disagreements}")
    h.close()

    shutil.rmtree(os.path.join(directory, "kb_snapshots"), ignore_errors=True)
    db = k.Database._open_with_clock(h.path, h.clock, snapshot_every_entries=None)
    try:
        for question, then in final.items():
            compare("without snapshots", question, then, ask(k, db, question))
    finally:
        db.close()
    if out is not None:
        out(f"seed {seed}: {n} steps ({', '.join(sorted(set(history)))}), {compared} comparisons, "
            f"{len(divergences)} divergences" + "".join(f"\n  {d}" for d in divergences[:10]))
    return compared, divergences
