"""Answers that never move, for as many seeds as asked: the campaign of
tests/python/answers_campaign.py (its top comment says what one run does), whose short
runs the tests make.

Run: PYTHONPATH=build/bindings/python:python /usr/bin/python3 bench/python_answers.py
     [--runs N] [--seed S] [--steps LO HI] [--dir DIR]
It prints one line per run and at the end the runs, the comparisons made and the
divergences found; a run with a divergence keeps its files and the campaign fails.
"""

import argparse
import os
import pathlib
import shutil
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
from answers_campaign import run  # noqa: E402


def campaign(runs, seed, steps, base=None):
    """Runs seeds seed .. seed + runs - 1; returns whether every run found nothing."""
    import korvane
    root = base or tempfile.mkdtemp(prefix="korvane_answers_")
    total = 0
    failed = []
    try:
        for i in range(runs):
            directory = os.path.join(root, f"run{seed + i}")
            os.makedirs(directory)
            compared, divergences = run(korvane, directory, seed + i, steps, out=print)
            total += compared
            if divergences:
                failed.append((seed + i, divergences))
            else:
                shutil.rmtree(directory)
    finally:
        if base is None and not failed:
            shutil.rmtree(root, ignore_errors=True)
    divergences = sum(len(d) for _, d in failed)
    print(f"{runs} runs, {total} comparisons, {divergences} divergences"
          + (f" (seeds {[s for s, _ in failed]}, files kept in {root})" if failed else ""))
    return not failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=80)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--steps", type=int, nargs=2, default=(40, 60))
    parser.add_argument("--dir")
    a = parser.parse_args()
    if not campaign(a.runs, a.seed, tuple(a.steps), a.dir):
        sys.exit(1)


if __name__ == "__main__":
    main()
