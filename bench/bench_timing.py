"""Timing shared by the Python benchmarks that run their measurements in child processes."""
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
