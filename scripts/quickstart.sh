#!/usr/bin/env bash
# From a fresh machine: install system packages, build, install into ./.venv and run
# the quick-start example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/install-python.sh
.venv/bin/python examples/quickstart.py
