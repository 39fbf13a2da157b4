"""Timing shared by the Python benchmarks, and the planner statistics every timed store
is given first."""
import statistics
import time


def median_call(fn, repeats, slow_call):
    """The median seconds of `repeats` calls of fn after the first (which warms caches),
    or the first alone when it took `slow_call` seconds or more."""
    samples = []
    while len(samples) < repeats:
        t0 = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t0)
        if samples[0] >= slow_call:
            break
    return statistics.median(samples[1:] if len(samples) > 1 else samples)


def interleaved_medians(fns, repeats, slow_call):
    """For a dict of functions, the median seconds of each over `repeats` rounds that call
    every function in turn, after the first round (which warms caches): a ratio between
    two of them then sees the same machine state. A function whose first call took
    `slow_call` seconds or more is timed once."""
    samples = {key: [] for key in fns}
    for round_ in range(repeats):
        for key, fn in fns.items():
            if round_ > 0 and samples[key][0] >= slow_call:
                continue
            t0 = time.perf_counter()
            fn()
            samples[key].append(time.perf_counter() - t0)
    return {key: statistics.median(v[1:] if len(v) > 1 else v) for key, v in samples.items()}


def with_statistics(db):
    """Gives an open store the planner's statistics before anything on it is timed, and
    returns it. Every store a user has reopened has them (close runs PRAGMA optimize, and
    analyze() is public), so a figure taken without them times plans users do not meet.
    A benchmark that builds its store calls this once the store holds its rows; one that
    only reopens a store it built calls it there too, since optimize analyses only the
    tables the closing handle's own reads used."""
    db.analyze()
    return db
