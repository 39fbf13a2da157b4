"""Answers that hold whatever the planner knows, for as many seeds and store sizes as
asked: the campaign of tests/python/statistics_campaign.py (its top comment says what
one run does), whose short runs the tests make.

Run: PYTHONPATH=build/bindings/python:python /usr/bin/python3 bench/python_statistics.py
     [--runs N] [--seed S] [--nodes N ...] [--dir DIR]
Each seed runs once per store size (nodes, with as many links per round). It prints one
line per run and at the end the runs, the questions asked and the wrong answers found;
a run with a wrong answer keeps its files and the campaign fails.
"""

import argparse
import os
import pathlib
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from statistics_campaign import PASSES, run  # noqa: E402


def campaign(runs, seed, sizes, base=None):
    """Runs seeds seed .. seed + runs - 1 at every size; returns whether none was wrong."""
    import korvane
    root = base or tempfile.mkdtemp(prefix="korvane_statistics_")
    asked = 0
    failed = []
    try:
        for i in range(runs):
            for nodes in sizes:
                directory = os.path.join(root, f"run{seed + i}-{nodes}")
                os.makedirs(directory)
                questions, wrong = run(korvane, directory, seed + i, nodes=nodes,
                                       links_per_round=nodes, out=print)
                asked += questions * len(PASSES)
                if wrong:
                    failed.append((seed + i, nodes, wrong))
                else:
                    shutil.rmtree(directory)
    finally:
        if base is None and not failed:
            shutil.rmtree(root, ignore_errors=True)
    wrong = sum(len(w) for _, _, w in failed)
    print(f"{runs * len(sizes)} runs, {asked} answers checked, {wrong} wrong"
          + (f" (runs {[(s, n) for s, n, _ in failed]}, files kept in {root})" if failed
             else ""))
    return not failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--seed", type=int, default=100)
    parser.add_argument("--nodes", type=int, nargs="+", default=(10, 120, 1000))
    parser.add_argument("--dir")
    a = parser.parse_args()
    if not campaign(a.runs, a.seed, a.nodes, a.dir):
        sys.exit(1)


if __name__ == "__main__":
    main()
