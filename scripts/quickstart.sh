#!/usr/bin/env bash
# From a fresh machine: install system packages, build, install into ./.venv and run
# the quick-start example. Each step prints how long the run has taken; the build runs
# one compiler per CPU this process may use (taskset and a container's CPU quota count).
set -euo pipefail
cd "$(dirname "$0")/.."

step() { echo "== quickstart: $1 (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }

step "installing the system packages korvane builds against"
scripts/install-deps.sh
step "compiling korvane (about 200 C++ files, in batches) and installing it into ./.venv"
echo "   (Ninja counts the steps as [done/total]; a few minutes on 8 cores, up to a quarter"
echo "   of an hour on 2 busy ones)"
scripts/install-python.sh
step "running examples/quickstart.py"
.venv/bin/python examples/quickstart.py
step "done"
