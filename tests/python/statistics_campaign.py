"""The statistics campaign, as a helper the tests drive and the benchmark
bench/python_statistics.py runs for larger stores and more seeds: every read family on a
random store, asked three times (before the store has planner statistics, after a close
and reopen, whose close ran PRAGMA optimize, and after `analyze()`), each answer held to
a model computed in Python from the rows written, never from the store's answers.

Each run (`run`):
  1. seeded rounds of writes on one store, on a fake clock: concepts on the trunk (some
     retired later), embeddings, forks into a tree of branches one to three deep, batches
     of links of three types on every branch (hubs of one type, links that start after
     the valid instants the reads ask about, restatements of an ancestor's links, links
     retired on a branch that inherited them); the model keeps every version with the
     round that wrote it, and the instant just before each round;
  2. the questions: on every branch, at the head and at some recorded instants, walks
     typed (one to three types) and untyped, with and without a ceiling; loads; edge
     reads; and at the head filtered searches and `query_as_of_edges`; at the recorded
     instants `reconstruct` and `reconstruct_on`;
  3. each pass asks them all and compares with the model.

`run` returns the questions asked per pass and the disagreements, as texts.
"""

import datetime as dt
import math
import random

JAN = "2024-01-01T00:00:00.000000Z"
FEB = "2024-02-01T00:00:00.000000Z"
MAR = "2024-03-01T00:00:00.000000Z"
APR = "2024-04-01T00:00:00.000000Z"
OPEN = "9999-12-31T23:59:59.999999Z"
TYPES = ("a", "b", "c")
VALID = (JAN, FEB)  # the valid instants asked: many links start after the first
HEAD = math.inf  # the round of a read of current belief: every version counts
PASSES = ("without statistics", "after a reopen", "after analyze()")


def when(text):
    """A stored instant as the store hands it back: an aware datetime, None for open."""
    if text == OPEN:
        return None
    return dt.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=dt.timezone.utc)


def micro_before(instant):
    return (instant - dt.timedelta(microseconds=1)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class Model:
    """What the store holds, round by round. A version written in round w is seen by a
    read at round q when w < q; a branch forked in round f sees its parent's versions of
    rounds before f."""

    def __init__(self):
        self.parent = {"main": None}
        self.forked = {"main": 0}
        self.versions = {"main": {}}  # branch -> key -> [(round, valid_to, weight)]
        self.retired = {}  # concept -> round
        self.concepts = []
        self.named = set()  # the concepts, for lookups
        self.vectors = {}
        self.changes = 0  # versions and forks so far: what visible() caches against
        self.seen = {}

    def add(self, branch, key, round_, valid_to, weight):
        self.versions[branch].setdefault(key, []).append((round_, valid_to, weight))
        self.changes += 1

    def fork(self, name, parent, round_):
        self.parent[name], self.forked[name], self.versions[name] = parent, round_, {}
        self.changes += 1

    def lineage(self, branch):
        """(branch, cutoff round) nearest first; each ancestor cut at the earliest fork on
        the path down to `branch`."""
        out, cut = [(branch, HEAD)], HEAD
        while self.parent[branch] is not None:
            cut = min(cut, self.forked[branch])
            branch = self.parent[branch]
            out.append((branch, cut))
        return out

    def own(self, branch, key, before):
        newest = None
        for version in self.versions[branch].get(key, ()):
            if version[0] < before:
                newest = version
        return newest

    def visible(self, branch, q):
        """key -> (valid_to, weight, holder): the nearest lineage branch's version."""
        cached = self.seen.get((branch, q))
        if cached is not None and cached[0] == self.changes:
            return cached[1]
        out = {}
        for holder, cut in reversed(self.lineage(branch)):  # nearest last, so it wins
            for key in self.versions[holder]:
                version = self.own(holder, key, min(q, cut))
                if version is not None:
                    out[key] = (version[1], version[2], holder)
        self.seen[(branch, q)] = (self.changes, out)
        return out

    def live(self, cid, q):
        return cid in self.named and not self.retired.get(cid, HEAD) < q

    def edges(self, branch, q, valid, types=None, min_weight=-math.inf):
        return [(s, t, ty, vf, vt, w, holder)
                for (s, t, ty, vf), (vt, w, holder) in self.visible(branch, q).items()
                if vf <= valid < vt and w >= min_weight and (not types or ty in types)]

    def walk(self, start, depth, edges):
        """The reached nodes, and the recursive walk's rows (one per node and depth)."""
        out = {}
        for s, t, *_ in edges:
            out.setdefault(s, set()).add(t)
        level, reached, rows = {start}, {start}, 1
        for _ in range(depth):
            level = {t for n in level for t in out.get(n, ())}
            if not level:
                break
            reached |= level
            rows += len(level)
        return reached, rows


class Store:
    """The store, the model, and the writes that keep them in step."""

    def __init__(self, k, path, rng, nodes):
        self.k, self.path, self.rng = k, path, rng
        self.clock = k._FakeClock("2024-06-01T00:00:00Z")
        self.model = Model()
        self.round = 0
        self.instants = {}  # round -> the instant just before its writes
        self.db = None
        self.open()
        self.begin_round()
        ids = [f"n{i:03d}" for i in range(nodes)]
        self.db.write_concepts([k.ConceptUpsert(c, c.upper(), valid_from=JAN) for c in ids])
        self.model.concepts, self.model.named = ids, set(ids)
        self.db.register_model("m", 4)
        for c in rng.sample(ids, len(ids) * 2 // 3):
            self.model.vectors[c] = [rng.randint(-9, 9) or 1 for _ in range(4)]
        self.db.upsert_embeddings("m", list(self.model.vectors.items()))

    def open(self):
        self.db = self.k.Database._open_with_clock(self.path, self.clock,
                                                   snapshot_every_entries=None)

    def begin_round(self):
        self.round += 1
        self.clock.advance(60)
        self.instants[self.round] = micro_before(self.clock.peek())

    def fork(self, chain):
        """A branch of the newest one (`chain`), or of any one less than three deep."""
        m = self.model
        parents = [b for b in m.parent if len(m.lineage(b)) < 4]
        name = f"b{len(m.parent)}"
        parent = list(m.parent)[-1] if chain else self.rng.choice(parents)
        self.db.fork(name, parent)
        m.fork(name, parent, self.round)

    def links(self, branch, count):
        m, rng = self.model, self.rng
        seen = m.visible(branch, HEAD)
        taken = {key[:3] for b in m.versions for key in m.versions[b]}
        hub = rng.choice(m.concepts)
        batch = {}
        for i in range(count):
            source = hub if i < count // 4 else rng.choice(m.concepts)
            kind = TYPES[0] if i < count // 4 else rng.choice(TYPES)
            triple = (source, rng.choice(m.concepts), kind)
            if triple in taken or triple in batch:
                continue
            batch[triple] = (rng.choice((JAN, JAN, FEB, MAR)), rng.choice((0.5, 1.0, 2.0)))
        # Restatements of links the branch inherits: the same key, another weight.
        for key, (vt, w, holder) in rng.sample(sorted(seen.items()), min(3, len(seen))):
            if holder != branch and vt == OPEN:
                batch[key[:3]] = (key[3], w + 1.0)
        self.db.bulk_import([
            self.k.EdgeAssertion(s, t, ty, valid_from=vf, weight=w,
                                 branch=None if branch == "main" else branch)
            for (s, t, ty), (vf, w) in batch.items()])
        for (s, t, ty), (vf, w) in batch.items():
            m.add(branch, (s, t, ty, vf), self.round, OPEN, w)

    def retire_links(self, branch, count):
        m = self.model
        open_keys = sorted(key for key, (vt, _, _) in m.visible(branch, HEAD).items()
                           if vt == OPEN)
        for key in self.rng.sample(open_keys, min(count, len(open_keys))):
            end = min(t for t in (FEB, MAR, APR) if t > key[3])
            _, w, _ = m.visible(branch, HEAD)[key]
            self.db.retire_edge(*key, end, branch=None if branch == "main" else branch)
            m.add(branch, key, self.round, end, w)

    def retire_concept(self):
        cid = self.rng.choice([c for c in self.model.concepts if c not in self.model.retired])
        self.db.upsert_concept(self.k.ConceptUpsert(cid, cid.upper(), valid_from=JAN,
                                                    retired=True))
        self.model.retired[cid] = self.round

    def write(self, rounds, links_per_round):
        """The first three rounds fork a chain (branches one to three deep), later ones
        fork now and then; every round writes links on one branch and retires some."""
        for n in range(rounds):
            self.begin_round()
            if n < 3 or (len(self.model.parent) < 7 and self.rng.random() < 0.4):
                self.fork(chain=n < 3)
            branch = self.rng.choice(sorted(self.model.parent))
            self.links(branch, links_per_round)
            self.retire_links(self.rng.choice(sorted(self.model.parent)), 3)
            if self.rng.random() < 0.3:
                self.retire_concept()
        self.begin_round()  # the instant after the last writes


def ordered(rows):
    """Rows sorted, an open end (None) after every instant."""
    return sorted(rows, key=lambda row: tuple((v is None, "" if v is None else v) for v in row))


def edge_tuples(rows, with_branch=True):
    return ordered((s, t, ty, when(vf), when(vt)) + ((holder,) if with_branch else ())
                   for s, t, ty, vf, vt, _, holder in rows)


def subgraph(g):
    nodes = sorted(g)
    return nodes, ordered((n, e.node, e.edge_type, e.valid_from, e.valid_to, e.weight)
                         for n in nodes for e in g.out_edges(n))


def state(s):
    return sorted(s.concepts), ordered(tuple(e) for e in s.edges)


def distance(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    return 1.0 - dot / math.sqrt(sum(x * x for x in a) * sum(y * y for y in b))


# How an answer is held to the model's: equal, or for the reads whose rows under a
# ceiling are the engine's choice, what any right answer satisfies.
def difference(got, expected):
    """What `got` holds beyond `expected` and lacks of it, item by item where both are
    sequences (or pairs of them)."""
    if isinstance(got, tuple) and isinstance(expected, tuple) and len(got) == len(expected):
        return "; ".join(difference(g, e) for g, e in zip(got, expected) if g != e)
    if isinstance(got, list) and isinstance(expected, list):
        extra = [g for g in got if g not in expected]
        missing = [e for e in expected if e not in got]
        return f"extra {extra!r}, missing {missing!r}"
    return f"got {got!r}, expected {expected!r}"


def equal(expected):
    return lambda got: None if got == expected else difference(got, expected)


def under_ceiling(live, truncated):
    """traverse_ids_explained: the whole answer when the ceiling did not stop the walk;
    else a part of it, reported as truncated."""
    def check(got):
        ids, cut = got
        if cut != truncated:
            return f"got {got!r}, expected truncated={truncated}"
        if not truncated and ids != live:
            return difference(ids, live)
        if truncated and not set(ids) <= set(live):
            return f"expected ids among {live!r}"
        return None
    return check


def some_of(rows, count):
    def check(got):
        if len(got) != count or not set(got) <= set(rows):
            return f"got {got!r}, expected {count} of {rows!r}"
        return None
    return check


def nearest(scored, top_k):
    """The top_k ids by distance, ties by id; distances equal up to the engine's single
    precision may come in either order."""
    expected = sorted(scored, key=lambda c: (scored[c], c))[:top_k]

    def check(got):
        if got == expected:
            return None
        if (all(c in scored for c in got) and len(got) == len(expected)
                and all(abs(scored[a] - scored[b]) < 1e-5 for a, b in zip(got, expected))):
            return None
        return (f"got {got!r}, expected {expected!r} "
                f"({[round(scored[c], 6) for c in expected]})")
    return check


def walk_questions(store, branch, r, rng, count):
    k, m = store.k, store.model
    q = HEAD if r is None else r
    recorded = None if r is None else store.instants[r]
    name = None if branch == "main" else branch
    out = []
    for _ in range(count):
        start = rng.choice(m.concepts + ["nobody"])
        depth = rng.choice((1, 2, 3, 3, 70))
        types = rng.choice((None, ["a"], ["b"], ["a", "b"], ["b", "c"], ["c", "a", "b"],
                            ["a", "a"]))
        weight = rng.choice((0.0, 0.0, 1.0))
        valid = rng.choice(VALID)
        edges = m.edges(branch, q, valid, types, weight)
        reached, rows = m.walk(start, depth, edges)
        live = sorted(n for n in reached if m.live(n, q))
        walk = dict(edge_types=types, min_weight=weight, as_of_valid=valid,
                    as_of_recorded=recorded, branch=name)
        label = f"{branch}@{r} from {start} depth {depth} {types} w>={weight} v={valid[:7]}"
        out.append((f"traverse_ids {label}",
                    lambda db, s=start, d=depth, w=walk: db.traverse_ids(s, max_depth=d, **w),
                    equal(live)))
        # A deep walk round cycles holds thousands of rows: its ceiling stops it early.
        ceiling = rng.choice((rows, rows + 5, max(1, rows - 2)) if depth <= 3 else (5, 40))
        out.append((f"traverse_ids_explained limit {ceiling} {label}",
                    lambda db, s=start, d=depth, w=walk, c=ceiling:
                        db.traverse_ids_explained(s, max_depth=d, limit=c, **w),
                    under_ceiling(live, rows > ceiling)))
        # A load projects the edges of the nodes at its bound too, and keeps those whose
        # ends are live (at a recorded instant, as believed then).
        hops = min(depth, 3)
        reached, _ = m.walk(start, hops, edges)
        ends = reached | {e[1] for e in edges if e[0] in reached}
        nodes = sorted(n for n in ends if m.live(n, q))
        projected = ordered((s, t, ty, when(vf), when(vt), w) for s, t, ty, vf, vt, w, _ in edges
                           if s in reached and s in nodes and t in nodes)
        mode = k.AttributeMode.AT_TIME if recorded else None
        out.append((f"load_subgraph {label}",
                    lambda db, s=start, h=hops, w=walk, md=mode:
                        subgraph(db.load_subgraph(s, h, 1 << 30, attribute_mode=md, **w)),
                    equal((nodes, projected))))
    return out


def search_questions(store, branch, rng, count):
    k, m = store.k, store.model
    out = []
    for _ in range(count):
        start = rng.choice(m.concepts)
        types = rng.choice((None, ["a"], ["a", "b"], ["b", "c"]))
        valid = rng.choice(VALID)
        query = [rng.randint(-9, 9) or 1 for _ in range(4)]
        reached, _ = m.walk(start, 2, m.edges(branch, HEAD, valid, types))
        scored = {c: distance(query, m.vectors[c]) for c in reached
                  if c in m.vectors and m.live(c, HEAD)}
        for strategy in (k.FilterStrategy.PRE_FILTER_CTE, k.FilterStrategy.POST_FILTER):
            out.append((f"search_filtered {strategy} {branch} from {start} {types} v={valid[:7]}",
                        lambda db, s=start, ty=types, v=valid, qv=query, st=strategy: [
                            h.concept_id for h in db.search_filtered(
                                "m", qv, s, max_depth=2, edge_types=ty, top_k=5, strategy=st,
                                as_of_valid=v, branch=None if branch == "main" else branch)[0]],
                        nearest(scored, 5)))
    return out


def edge_questions(store, branch, r):
    k, m = store.k, store.model
    q = HEAD if r is None else r
    recorded = None if r is None else store.instants[r]
    name = None if branch == "main" else branch
    out = []
    for valid in VALID:
        rows = edge_tuples(m.edges(branch, q, valid))
        label = f"{branch}@{r} v={valid[:7]}"
        plan = k.ReadPlan(branch=name, valid=valid, recorded=recorded)
        out.append((f"edges {label}", lambda db, p=plan: ordered(tuple(e) for e in db.edges(p)),
                    equal(rows)))
        few = k.ReadPlan(branch=name, valid=valid, recorded=recorded, limit=3)
        out.append((f"edges limit 3 {label}",
                    lambda db, p=few: [tuple(e) for e in db.edges(p)],
                    some_of(rows, min(3, len(rows)))))
        if r is None:
            out.append((f"query_as_of_edges {label}",
                        lambda db, v=valid: ordered(tuple(e) for e in db.query_as_of_edges(
                            v, branch=name)),
                        equal(edge_tuples(m.edges(branch, q, valid), with_branch=False))))
    return out


def reconstruct_questions(store, r):
    m = store.model
    t = store.instants[r]
    live = sorted(c for c in m.concepts if m.live(c, r))
    everything = [(s, tg, ty, vf, version[1], version[2], b)
                  for b in m.versions for (s, tg, ty, vf) in m.versions[b]
                  for version in [m.own(b, (s, tg, ty, vf), r)] if version]
    out = [(f"reconstruct @{r}", lambda db: state(db.reconstruct(t)),
            equal((live, edge_tuples(everything))))]
    for branch in sorted(m.parent):
        # The fold reads no valid instant: every belief, closed or open.
        seen = [(s, tg, ty, vf, vt, w, holder)
                for (s, tg, ty, vf), (vt, w, holder) in m.visible(branch, r).items()]
        # The trunk's concepts as it held them at its cutoff: a concept it retired after
        # the lineage forked off is still live on the lineage.
        cut = min(r, dict(m.lineage(branch))["main"])
        on = sorted(c for c in m.concepts if m.live(c, cut))
        out.append((f"reconstruct_on {branch}@{r}",
                    lambda db, b=branch: state(db.reconstruct_on(t, b)),
                    equal((on, edge_tuples(seen)))))
    return out


def questions(store, rng, per_view):
    """Every read family on every branch, at the head and at a few recorded instants."""
    rounds = sorted(store.instants)[1:]
    recorded = rng.sample(rounds, min(3, len(rounds)))
    out = []
    for branch in sorted(store.model.parent):
        for r in [None] + recorded:
            out += walk_questions(store, branch, r, rng, per_view)
            out += edge_questions(store, branch, r)
        out += search_questions(store, branch, rng, max(1, per_view // 2))
    for r in recorded:
        out += reconstruct_questions(store, r)
    return out


def ask_all(db, asked):
    wrong = []
    for label, ask, check in asked:
        try:
            got = ask(db)
        except Exception as error:  # noqa: BLE001  (an error is a wrong answer too)
            got = error
            verdict = f"raised {error!r}"
        else:
            verdict = check(got)
        if verdict is not None:
            wrong.append(f"{label}: {verdict}")
    return wrong


def run(k, directory, seed, nodes=120, rounds=8, links_per_round=120, per_view=6, out=None):
    """One store in `directory`; returns (questions asked per pass, disagreements as
    texts, each naming its pass); `out`, when given, gets one line that sums the run up."""
    rng = random.Random(seed)
    store = Store(k, f"{directory}/kb.db", rng, nodes)
    store.write(rounds, links_per_round)
    asked = questions(store, rng, per_view)
    wrong = [f"{PASSES[0]}: {w}" for w in ask_all(store.db, asked)]
    store.db.close()  # runs PRAGMA optimize
    store.open()
    wrong += [f"{PASSES[1]}: {w}" for w in ask_all(store.db, asked)]
    store.db.analyze()
    wrong += [f"{PASSES[2]}: {w}" for w in ask_all(store.db, asked)]
    store.db.close()
    if out is not None:
        out(f"seed {seed}: {nodes} nodes, {len(store.model.parent)} branches, {len(asked)} "
            f"questions per pass, {len(wrong)} wrong" + "".join(f"\n  {w}" for w in wrong[:10]))
    return len(asked), wrong
