"""Ids holding '|' in a file an earlier writer filled (the store refuses them now): a link's
entity id in the log joins its source, target, type and valid_from with '|', so two links
can share one. Every read at a recorded instant answers as the fold does: on one branch
such links are one entity of the log, the one logged last; links of different branches
stay two."""

import datetime as dt
import sqlite3

import pytest

import korvane

JAN = "2024-01-01T00:00:00.000000Z"
FEB = "2024-02-01T00:00:00.000000Z"
MAR = "2024-03-01T00:00:00.000000Z"
MAY = "2024-05-01T00:00:00.000000Z"
STARTS = ("a", "a|b", "p", "p|q")


def write_history(path):
    """On main: a -> b|c, then a|b -> c closed at March (one log key, the closed one
    logged last); p|q -> r, then the fork of `feature`, on which p -> q|r (the same log
    key on another branch). Written with plain SQL through the schema's triggers, as an
    earlier writer would have. Returns an instant after every write."""
    stamps = (f"2024-06-01T00:00:{n:02d}.000000Z" for n in range(1, 60))
    conn = sqlite3.connect(path)
    conn.execute("PRAGMA foreign_keys = ON")
    with conn:
        for cid in ("a", "b", "c", "a|b", "b|c", "p", "q", "r", "p|q", "q|r"):
            conn.execute("INSERT INTO concepts (id, title, valid_from, recorded_at) "
                         "VALUES (?, ?, ?, ?)", (cid, cid.upper(), JAN, next(stamps)))

        def link(source, target, valid_to=korvane.OPEN, branch="main"):
            conn.execute(
                "INSERT INTO links (source_id, target_id, edge_type, valid_from, recorded_at, "
                "valid_to, branch_id) VALUES (?, ?, 'rel', ?, ?, ?, ?)",
                (source, target, JAN, next(stamps), valid_to, branch))

        link("a", "b|c")
        link("a|b", "c", valid_to=MAR)
        link("p|q", "r")
        forked = next(stamps)
        conn.execute("INSERT INTO branches VALUES ('feature', 'main', ?, ?)", (forked, forked))
        link("p", "q|r", branch="feature")
    conn.close()
    return next(stamps)


@pytest.fixture(scope="module", params=["as written", "after analyze and a reopen"])
def ledger(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("bar") / "ledger.db")
    korvane.Database.open(path, snapshot_every_entries=None).close()
    at = write_history(path)
    if request.param != "as written":
        with korvane.Database.open(path, snapshot_every_entries=None) as db:
            db.analyze()
    db = korvane.Database.open(path, snapshot_every_entries=None)
    yield db, at
    db.close()


# What the fold believes at the instant, per lineage and valid instant.
BELIEVED = {
    ("main", FEB): {("a|b", "c", "main"), ("p|q", "r", "main")},
    ("main", MAY): {("p|q", "r", "main")},
    ("feature", FEB): {("a|b", "c", "main"), ("p|q", "r", "main"), ("p", "q|r", "feature")},
    ("feature", MAY): {("p|q", "r", "main"), ("p", "q|r", "feature")},
}


def ends(rows):
    return {(row[0], row[1], row[5]) for row in rows}


@pytest.mark.parametrize("branch,valid", list(BELIEVED))
def test_every_read_at_a_recorded_instant_answers_as_the_fold(ledger, branch, valid):
    db, at = ledger
    believed = BELIEVED[(branch, valid)]
    plan = {"valid": valid, "recorded": at, "branch": branch}
    answers = {
        "whole edge read": ends(db.edges(korvane.ReadPlan(**plan))),
        "edge read under a ceiling": ends(db.edges(korvane.ReadPlan(**plan, limit=10))),
        "reconstruct_on": ends(row for row in db.reconstruct_on(at, branch).edges
                               if korvane.Interval(row[3], row[4]).contains(valid)),
    }
    walk = {"as_of_recorded": at, "as_of_valid": valid, "branch": branch}
    for start in STARTS:
        reached = sorted({start} | {t for s, t, _ in believed if s == start})
        leaving = {(s, t) for s, t, _ in believed if s == start}
        answers[f"walk from {start}"] = db.traverse_ids(start, max_depth=2, **walk) == reached
        answers[f"walk under a ceiling from {start}"] = db.traverse_ids(
            start, max_depth=2, limit=100, **walk) == reached
        sg = db.load_subgraph(start, 1, 10**9, **walk)
        answers[f"load from {start}"] = {(s, e.node) for s in sg for e in sg.out_edges(s)} == leaving
    wrong = {read: answer for read, answer in answers.items()
             if answer is not True and answer != believed}
    assert not wrong, f"expected {believed}"


def test_reconstruct_keeps_one_link_per_log_key_and_branch(ledger):
    db, at = ledger
    assert {(s, t, to, b) for s, t, _, _, to, b in db.reconstruct(at).edges} == {
        ("a|b", "c", dt.datetime(2024, 3, 1, tzinfo=dt.timezone.utc), "main"),
        ("p|q", "r", None, "main"),
        ("p", "q|r", None, "feature")}
