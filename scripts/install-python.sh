#!/usr/bin/env bash
# Builds korvane and installs it into ./.venv (a venv over Debian's Python that sees
# Debian's pybind11, pytest and numpy). With KORVANE_BUILD_DIR naming a configured CMake
# tree that builds the module, the module is taken from there instead of a build of its
# own (the test script does this).
set -euo pipefail
cd "$(dirname "$0")/.."

mkdir -p build-python  # setup.cfg stages egg-info there
if [ ! -x .venv/bin/python ]; then
  /usr/bin/python3 -m venv --system-site-packages .venv
fi
# pip hides a build's output unless asked: when the module is compiled here, which takes
# minutes, let its progress through (CMake's configure, then Ninja's [done/total] lines).
verbosity=--verbose
[ -n "${KORVANE_BUILD_DIR:-}" ] && verbosity=--quiet
.venv/bin/python -m pip install "$verbosity" --no-build-isolation --no-deps --no-index .
