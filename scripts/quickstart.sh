#!/usr/bin/env bash
# From a fresh machine: install system packages, build, install into ./.venv and run
# the quick-start example.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "quickstart: installing the system packages korvane builds against..."
scripts/install-deps.sh
echo "quickstart: compiling korvane (about 200 C++ files, in batches) and installing it into ./.venv;"
echo "quickstart: this prints nothing meanwhile and takes about a minute and a half on 8 cores, 3 on 2..."
scripts/install-python.sh
echo "quickstart: running examples/quickstart.py"
.venv/bin/python examples/quickstart.py
