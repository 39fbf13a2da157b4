"""Every read answers the same whatever the planner knows: before the store has
statistics, after a close (which runs PRAGMA optimize) and reopen, and after analyze()
(statistics_campaign.py builds the stores and the model; bench/python_statistics.py runs
it for larger stores and more seeds)."""

import pytest

import korvane
import statistics_campaign
from conftest import JAN

FEB = "2024-02-01T00:00:00.000000Z"


# Stores of these sizes drew wrong answers from every seed tried while walks put a list
# of types before the interval's range.
@pytest.mark.parametrize("seed, nodes, links", [(1, 120, 120), (2, 120, 120), (3, 400, 400)])
def test_every_read_family_answers_the_model_with_and_without_statistics(tmp_path, seed, nodes,
                                                                         links):
    asked, wrong = statistics_campaign.run(korvane, str(tmp_path), seed, nodes=nodes,
                                           links_per_round=links)
    assert asked > 200
    assert wrong == []


def test_a_typed_walk_skips_a_link_that_starts_after_its_instant_once_statistics_exist(db_path):
    """The c->d link starts in February: a walk of both types in January reaches d only
    through a plan that loses the bound on valid_from."""
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    db.write_concepts([korvane.ConceptUpsert(x, x, valid_from=JAN) for x in "cdefg"])
    db.write_bulk_atomic([korvane.EdgeAssertion(a, b, t, valid_from=v) for a, b, t, v in [
        ("c", "d", "b", FEB), ("e", "f", "a", JAN), ("e", "g", "a", JAN), ("d", "e", "b", FEB),
        ("d", "e", "a", JAN)]])
    walks = [dict(edge_types=types, as_of_valid=JAN) for types in (["a", "b"], ["b"], ["b", "a"])]
    before = [db.traverse_ids("c", max_depth=1, **w) for w in walks]
    db.close()
    db = korvane.Database.open(db_path, snapshot_every_entries=None)
    try:
        assert [db.traverse_ids("c", max_depth=1, **w) for w in walks] == before == [["c"]] * 3
        assert db.traverse_ids_explained("c", max_depth=1, limit=10, **walks[0]) == (["c"], False)
    finally:
        db.close()
