#!/usr/bin/env bash
# Runs every test: the C++ tests (ctest), the same under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the Python tests against the installed package.
# Both builds here treat warnings as errors (users' builds do not): the main one is a
# Release build, so the warnings that only -O3's inlining brings out fail here too,
# and the sanitizer one is a Debug build. The package is installed from the Release
# tree's module rather than built a third time. Each library compiles in batches of
# its sources (a unity build): a whole build takes less than half the time, which
# keeps this script short on a small machine (18-20 minutes on 2 cores). The
# benchmarks are built and run by bench/run_all.sh, not here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KORVANE_JOBS:-$(nproc)}"

scripts/install-deps.sh test

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_WERROR=ON \
  -DCMAKE_UNITY_BUILD=ON -DKORVANE_BUILD_BENCH=OFF -DKORVANE_BUILD_PYTHON=ON \
  -DPython3_EXECUTABLE=/usr/bin/python3 \
  >/dev/null
cmake --build build --parallel "$jobs"
ctest --test-dir build --output-on-failure --parallel "$jobs"

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_WERROR=ON \
  -DCMAKE_UNITY_BUILD=ON -DKORVANE_SANITIZE=ON -DKORVANE_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan --parallel "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --parallel "$jobs"

KORVANE_BUILD_DIR=build scripts/install-python.sh
.venv/bin/python -m pytest -q tests/python
