"""A first look at korvane: a small graph whose past you can still ask about.

Every fact has two times. Valid time says when something was true in the world (Ada
worked with Charles from 1833). Recorded time says when the store learned it. Retiring
an edge writes a new row, so the store can still tell you what it believed before.
"""

import tempfile
from datetime import datetime, timezone
from pathlib import Path

from korvane import ConceptUpsert, Database, EdgeAssertion, MaterializedState


def show(heading: str, state: MaterializedState) -> None:
    print(heading)
    for source, target, edge_type, valid_from, valid_to, _branch in state.edges:
        until = valid_to.year if valid_to else "now"
        print(f"  {state.concepts[source].title} --{edge_type}--> "
              f"{state.concepts[target].title}  ({valid_from.year}-{until})")


with tempfile.TemporaryDirectory() as folder, Database.open(Path(folder) / "demo.db") as db:
    people = {"ada": "Ada Lovelace", "charles": "Charles Babbage", "engine": "Analytical Engine"}
    for cid, title in people.items():
        db.upsert_concept(ConceptUpsert(cid, title, valid_from="1815-01-01T00:00:00Z"))

    # Typed, weighted edges, each true from its valid_from on (open-ended).
    db.assert_edge(EdgeAssertion("ada", "charles", "works_with",
                                 valid_from="1833-06-05T00:00:00Z", weight=0.9))
    db.assert_edge(EdgeAssertion("charles", "engine", "designs",
                                 valid_from="1834-01-01T00:00:00Z", weight=1.0))
    db.assert_edge(EdgeAssertion("ada", "engine", "writes_notes_on",
                                 valid_from="1842-10-01T00:00:00Z", weight=0.7))

    learned = datetime.now(timezone.utc)  # a recorded instant: what the store knew by now
    # Ada's collaboration ended in 1852: close that interval (its start names the edge).
    db.retire_edge("ada", "charles", "works_with", "1833-06-05T00:00:00Z",
                   "1852-11-27T00:00:00Z")

    show(f"What the store believed at {learned:%H:%M:%S.%f} UTC:", db.reconstruct(learned))
    show("What it believes now, after the retirement:", db.reconstruct(None))
