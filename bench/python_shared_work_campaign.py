"""Every kind of shared work on one file in several processes, as long as asked: the
campaign of tests/python/shared_work_campaign.py (its top comment says what each role
does), whose short run the tests make.

Run: PYTHONPATH=build/bindings/python:python /usr/bin/python3 \\
         bench/python_shared_work_campaign.py [--seconds S] [--runs N] [--dir DIR]
It prints, per run, what each process did and the longest run of each call it made (no
call may meet a busy timeout, so the longest write is how long a writer waited for the
others at worst), then what the check of the store found; a run that failed keeps its
files and the campaign exits non-zero.
"""

import argparse
import multiprocessing
import os
import pathlib
import shutil
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import shared_work_campaign as campaign  # noqa: E402
from multiproc import SPAWN, run_processes  # noqa: E402


def one_run(directory, seconds):
    path = os.path.join(directory, "kb.db")
    began = time.monotonic()
    failures, done = campaign.run(path, campaign.ROLES_OF_EIGHT, seconds, SPAWN, run_processes)
    wrong = campaign.check(path, done)
    print(f"  {len(campaign.ROLES_OF_EIGHT)} processes for {seconds:.0f} s "
          f"({time.monotonic() - began:.1f} s with the check), load {os.getloadavg()[0]:.1f}")
    for (role, index), (counts, longest, _) in sorted(done.items(), key=lambda d: d[0][1]):
        calls = ", ".join(f"{name} {t * 1000:.0f} ms" for name, t in sorted(longest.items()))
        print(f"  {index} {role}: {dict(counts)}; longest: {calls}")
    for text in failures + wrong:
        print(f"  FAILED: {text}")
    return not failures and not wrong


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=40.0)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--dir", help="keep every run's files under DIR")
    args = parser.parse_args()
    root = args.dir or tempfile.mkdtemp(prefix="korvane_shared_work_")
    failed = 0
    for i in range(args.runs):
        directory = os.path.join(root, f"run{i}")
        os.makedirs(directory)
        print(f"run {i}:")
        if one_run(directory, args.seconds):
            if not args.dir:
                shutil.rmtree(directory)
        else:
            failed += 1
    print(f"{args.runs} runs, {failed} failed" + (f" (files under {root})" if failed else ""))
    if not args.dir and not failed:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    multiprocessing.freeze_support()
    sys.exit(main())
