"""A short run of the archive crash campaign (bench/python_archive_crash.py runs it for as
many iterations as asked): a child running archive-family sessions is killed at random
moments, and the store must open with no row lost or left in both files."""

import importlib.util
import pathlib

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "bench" / "python_archive_crash.py"


def load_campaign():
    spec = importlib.util.spec_from_file_location("python_archive_crash", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.campaign


def test_killed_archive_sessions_lose_nothing(tmp_path):
    # Early kills land in the first sessions; later ones in a series of them.
    for seed, delay in ((1, 0.05), (2, 0.3)):
        base = tmp_path / f"seed{seed}"
        base.mkdir()
        found = load_campaign()(3, seed=seed, base=str(base), max_delay=delay,
                                out=lambda line: None)
        assert found["problems"] == []
        totals = found["totals"]
        assert totals["checked"] > 0 and sum(found["killed"].values()) == 3, found
        assert (totals["lost"], totals["gained"], totals["doubled"]) == (0, 0, 0), found
