#!/usr/bin/env bash
# Runs every test: the C++ tests (ctest), the same under AddressSanitizer +
# UndefinedBehaviorSanitizer, and the Python tests against the installed package.
# Both builds here treat warnings as errors (users' builds do not): the main one is a
# Release build, so the warnings that only -O3's inlining brings out fail here too,
# and the sanitizer one is a Debug build. Each library compiles in batches of its
# sources (a unity build), which takes less than half the time of one compile per
# source; the Release tree also compiles every header on its own, syntax only
# (KORVANE_CHECK_INCLUDES), since a batch hides an #include that a header lacks
# (sources alone would cost about nine more minutes on 2 cores). The sanitizer tree runs each folder's tests in one process (a
# sanitized process takes seconds to start and end). The package is installed from
# the Release tree's module rather than built a third time. The benchmarks are built
# and run by bench/run_all.sh, not here. Each step prints how long the run has taken.
#
# On 2 cores (KORVANE_JOBS=2, a fresh clone, no ccache): about 23 minutes. Measured 24.8
# with the machine otherwise idle: the Release build with the header check 8.2, its
# tests 0.9, the sanitizer build 9.4, its tests 5.0, the package and the Python tests 1.3;
# the sanitizer's graph tests took 4.9 of those 5.0 minutes, since cut to about 2.7 (the
# walk equivalence runs two of its four seeds there).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="${KORVANE_JOBS:-$(nproc)}"

step() { echo "== $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }

step "packages"
scripts/install-deps.sh test

# A plain configure needs only what `scripts/install-deps.sh` installs: without
# GoogleTest and Google Benchmark it succeeds and leaves the tests and benchmarks out.
step "plain configure without the test and benchmark packages"
cmake -S . -B build-plain -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >/dev/null

step "Release build, and each header on its own"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_WERROR=ON \
  -DCMAKE_UNITY_BUILD=ON -DKORVANE_CHECK_INCLUDES=ON -DKORVANE_BUILD_TESTS=ON \
  -DKORVANE_BUILD_BENCH=OFF -DKORVANE_BUILD_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 \
  >/dev/null
cmake --build build --parallel "$jobs"
step "Release tests"
ctest --test-dir build --output-on-failure --no-tests=error --parallel "$jobs"

step "sanitizer build"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVANE_WERROR=ON \
  -DCMAKE_UNITY_BUILD=ON -DKORVANE_SANITIZE=ON -DKORVANE_BUILD_TESTS=ON \
  -DKORVANE_BUILD_BENCH=OFF -DKORVANE_TESTS_PER_FOLDER=ON >/dev/null
cmake --build build-asan --parallel "$jobs"
step "sanitizer tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure --no-tests=error --parallel "$jobs"

step "Python tests"
KORVANE_BUILD_DIR=build scripts/install-python.sh
.venv/bin/python -m pytest -q tests/python
step "done"
