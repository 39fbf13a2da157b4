#!/usr/bin/env bash
# From a fresh machine: install system packages, build, install into ./.venv and run
# the quick-start example.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "quickstart: installing the system packages korvane builds against..."
scripts/install-deps.sh
echo "quickstart: compiling korvane and installing it into ./.venv; this takes roughly"
echo "quickstart: 10 minutes (longer on a small or busy machine) and prints nothing meanwhile..."
scripts/install-python.sh
echo "quickstart: running examples/quickstart.py"
.venv/bin/python examples/quickstart.py
