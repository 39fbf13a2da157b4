"""Embeddings crossing from Python: korvane._coerce_embedding, the conversion every path
that takes a vector shares, on one 384-float vector given in each form a caller may hold.

A NumPy float32 or float64 array (and any buffer of float32 or float64 items) is read in
place through the buffer protocol, with no Python object made per element; packed bytes
are copied; a list or a tuple is read from its item array, one float per item. Two
baselines measured in the same run: the list of Python floats (what a caller without
NumPy holds), and a float16 array, which still goes item by item through the sequence
protocol, as every NumPy array did before the buffer path (each item a NumPy scalar made
and converted).

Every call also builds the list of 384 Python floats it returns, the same work for every
form. Packed bytes, whose input side is one copy, measure that floor: a form's input side
is its time per call less the floor.

Targets: a float32 array's input side under 10% of the floor (no work per element beyond
the copy), and the list's input side at least 10x the float32 array's.

Usage: python bench/python_embedding_bench.py
"""

import statistics
import struct
import sys
import time

import numpy as np

import korvane

DIM = 384
SPAN = 0.5  # seconds per measurement
ROUNDS = 5


def rate(value):
    """Calls/s of _coerce_embedding(value), median of ROUNDS runs of SPAN seconds."""
    coerce = korvane._coerce_embedding
    runs = []
    for _ in range(ROUNDS):
        calls = 0
        start = time.perf_counter()
        deadline = start + SPAN
        while True:
            for _ in range(100):
                coerce(value)
            calls += 100
            now = time.perf_counter()
            if now >= deadline:
                break
        runs.append(calls / (now - start))
    return statistics.median(runs)


def main():
    values = np.random.default_rng(7).standard_normal(DIM).astype(np.float32)
    forms = {
        "list of floats": values.tolist(),
        "tuple of floats": tuple(values.tolist()),
        "ndarray float32": values,
        "ndarray float64": values.astype(np.float64),
        "ndarray float32, strided": np.repeat(values, 2)[::2],
        "packed bytes": struct.pack(f"<{DIM}f", *values.tolist()),
        "ndarray float16 (item by item)": values.astype(np.float16),
    }
    expected = values.tolist()
    for name, value in forms.items():
        got = korvane._coerce_embedding(value)
        assert len(got) == DIM, name
        if "float16" not in name:
            assert got == expected, name

    results = {name: rate(value) for name, value in forms.items()}
    list_rate = results["list of floats"]
    itemwise_rate = results["ndarray float16 (item by item)"]
    floor = 1e6 / results["packed bytes"]
    print(f"_coerce_embedding of {DIM} floats, {SPAN}s per run, median of {ROUNDS} runs; "
          f"floor (packed bytes: one copy in, the result list out) {floor:.2f} us/call")
    print(f"  {'form':32s} {'calls/s':>12s} {'us/call':>8s} {'input us':>9s} "
          f"{'vs list':>8s} {'vs item by item':>16s}")
    for name, calls in results.items():
        micros = 1e6 / calls
        print(f"  {name:32s} {calls:12,.0f} {micros:8.2f} {micros - floor:9.2f} "
              f"{calls / list_rate:7.2f}x {calls / itemwise_rate:15.2f}x")
    f32_input = max(1e6 / results["ndarray float32"] - floor, 0.01)
    list_input = 1e6 / list_rate - floor
    print(f"  ndarray float32 input side = {f32_input / floor:.1%} of the floor (target < 10%)")
    print(f"  list input side / ndarray float32 input side = {list_input / f32_input:.0f}x "
          f"(target >= 10; float32 input side counted as at least 0.01 us)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
