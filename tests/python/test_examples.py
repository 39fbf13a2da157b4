"""The examples run: each is started as a program, as its docstring says to run it."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = ROOT / "examples"


def run_example(name, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args],
        capture_output=True, text=True, timeout=300, env=env, check=False,
    )


def test_wordnet_example_on_a_subset():
    # wordnet-base is in scripts/install-deps.sh: a missing lexicon fails here, not skips.
    result = run_example("wordnet_graph.py", "--subset", "400", "--focus", "dog")
    assert result.returncode == 0, result.stderr
    out = result.stdout
    assert "400 synsets" in out
    # The hypernym chain climbs from the focus to WordNet's root.
    assert "dog, domestic dog, Canis familiaris" in out and "entity" in out
    assert "canine, canid" in out
    for heading in ("1. ", "2. ", "3. ", "4. ", "5. "):
        assert f"\n{heading}" in out
    assert "louvain" in out and "modularity" in out
    # The progress bars reach their totals.
    assert "400/400" in result.stderr


def test_quickstart_runs():
    result = run_example("quickstart.py")
    assert result.returncode == 0, result.stderr
    assert "What it believes now" in result.stdout
