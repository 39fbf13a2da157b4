"""Ids and edge types holding NUL come back as written from every read that takes them out
of a logged payload: walks and loads at a recorded instant (node-once and under a
ceiling, over every type and over one), edge reads at a recorded instant and on a branch whose parent changed a key
after the fork, reconstructions, and the diff of two lineages."""

import datetime
import sqlite3

import pytest

import korvane

JAN = "2024-01-01T00:00:00.000000Z"
MAR = "2024-03-01T00:00:00.000000Z"
MAY = "2024-05-01T00:00:00.000000Z"

A, N, Z = "a", "n\0ul", "z\0"
TYPE = "ty\0pe"  # the store refuses such a type; plain SQL and older files may hold one
ALL_EDGES = {(A, N, "rel"), (N, Z, "rel"), (A, Z, TYPE)}


def stamp(clock):
    """The clock's next instant as canonical text, taken so that the store stamps past it."""
    at = clock.peek()
    clock.advance(datetime.timedelta(seconds=1))
    return at.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def plain_link(path, clock, valid_to=None):
    """A version of the edge A -[TYPE]-> Z written with plain SQL (the schema logs it)."""
    conn = sqlite3.connect(path)
    with conn:
        conn.execute(
            "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, "
            "valid_to, weight, branch_id) VALUES (?, ?, ?, ?, ?, ?, 1.0, 'main')",
            (A, Z, TYPE, JAN, stamp(clock), valid_to or "9999-12-31T23:59:59.999999Z"))
    conn.close()


@pytest.fixture(scope="module")
def ledger(tmp_path_factory):
    """A, N and Z linked; t1 sees every link open; the branch b forks, then main closes
    both of A's links at March, so b's view of them comes from the log."""
    path = str(tmp_path_factory.mktemp("nul") / "ledger.db")
    clock = korvane._FakeClock("2030-01-01T00:00:00Z")
    db = korvane.Database._open_with_clock(path, clock, snapshot_every_entries=None)
    for cid in (A, N, Z):
        db.upsert_concept(korvane.ConceptUpsert(cid, "T" + cid, valid_from=JAN))
    db.assert_edge(korvane.EdgeAssertion(A, N, "rel", valid_from=JAN))
    db.assert_edge(korvane.EdgeAssertion(N, Z, "rel", valid_from=JAN))
    plain_link(path, clock)
    t1 = stamp(clock)
    db.fork("b")
    clock.advance(datetime.timedelta(seconds=1))
    db.retire_edge(A, N, "rel", JAN, MAR)
    plain_link(path, clock, valid_to=MAR)
    t2 = stamp(clock)
    yield db, t1, t2
    db.close()


def walked(db, **kwargs):
    return db.traverse_ids(A, max_depth=2, now=MAY, **kwargs)


def triples(rows):
    return {tuple(row[:3]) for row in rows}


def subgraph_edges(sg):
    return {(s, e.node, e.edge_type) for s in sg for e in sg.out_edges(s)}


READS = {
    "walk at t1": (lambda db, t1, t2: walked(db, as_of_recorded=t1), [A, N, Z]),
    "walk under a ceiling at t1": (
        lambda db, t1, t2: walked(db, as_of_recorded=t1, limit=100), [A, N, Z]),
    "walk on b at t2": (lambda db, t1, t2: walked(db, as_of_recorded=t2, branch="b"), [A, N, Z]),
    "walk on b now": (lambda db, t1, t2: walked(db, branch="b"), [A, N, Z]),
    "typed walk at t1": (lambda db, t1, t2: walked(db, as_of_recorded=t1, edge_types=["rel"]),
                         [A, N, Z]),
    "typed walk under a ceiling at t1": (
        lambda db, t1, t2: walked(db, as_of_recorded=t1, edge_types=["rel"], limit=100),
        [A, N, Z]),
    "typed walk on b at t2": (
        lambda db, t1, t2: walked(db, as_of_recorded=t2, branch="b", edge_types=["rel"]),
        [A, N, Z]),
    "walk on main now": (lambda db, t1, t2: walked(db), [A]),
    "hydrated walk at t1": (
        lambda db, t1, t2: [(n.id, n.title) for n in db.traverse(
            A, max_depth=2, now=MAY, as_of_recorded=t1,
            attribute_mode=korvane.AttributeMode.AT_TIME)],
        [(A, "Ta"), (N, "T" + N), (Z, "T" + Z)]),
    "load at t1": (
        lambda db, t1, t2: (list(sg := db.load_subgraph(A, 2, 10**9, now=MAY, as_of_recorded=t1)),
                            subgraph_edges(sg)),
        ([A, N, Z], ALL_EDGES)),
    "load on b at t2": (
        lambda db, t1, t2: subgraph_edges(db.load_subgraph(
            A, 2, 10**9, now=MAY, as_of_recorded=t2, branch="b")),
        ALL_EDGES),
    "edges at t1": (lambda db, t1, t2: triples(db.edges(korvane.ReadPlan(
        valid=MAY, recorded=t1))), ALL_EDGES),
    "edges at t2": (lambda db, t1, t2: triples(db.edges(korvane.ReadPlan(
        valid=MAY, recorded=t2))), {(N, Z, "rel")}),
    "edges on b now": (lambda db, t1, t2: triples(db.edges(korvane.ReadPlan(
        branch="b", valid=MAY))), ALL_EDGES),
    "edges on b at t2": (lambda db, t1, t2: triples(db.edges(korvane.ReadPlan(
        branch="b", valid=MAY, recorded=t2))), ALL_EDGES),
    "reconstruct at t1": (lambda db, t1, t2: (
        sorted(db.reconstruct(t1).concepts), triples(db.reconstruct(t1).edges)),
        ([A, N, Z], ALL_EDGES)),
    "reconstruct on b at t2": (lambda db, t1, t2: {
        (s, t, kind, to) for s, t, kind, _, to, _ in db.reconstruct_on(t2, "b").edges},
        {(s, t, kind, None) for s, t, kind in ALL_EDGES}),
    "diff of b and main": (
        lambda db, t1, t2: sorted((d.source_id, d.target_id, d.edge_type, d.valid_to)
                                  for d in db.diff("b", "main")),
        [(A, N, "rel", None), (A, Z, TYPE, None)]),
}


@pytest.mark.parametrize("read", list(READS))
def test_a_nul_in_an_id_or_an_edge_type_survives_every_logged_read(ledger, read):
    db, t1, t2 = ledger
    call, expected = READS[read]
    assert call(db, t1, t2) == expected
