#!/usr/bin/env bash
# Installs the Debian packages korvane needs, when any is missing. Everything comes from
# Debian's archive; nothing is fetched from PyPI.
#
#   scripts/install-deps.sh           # what building and using the module needs
#   scripts/install-deps.sh test      # and what the tests need (GoogleTest, pytest, ...)
#   scripts/install-deps.sh bench     # and what the benchmarks need
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libsqlite3-dev libzstd-dev zlib1g-dev libssl-dev
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel
  pybind11-dev python3-pybind11
)
for group in "$@"; do
  case "$group" in
    test)
      # The Python tests compare against networkx, type-check the examples with mypy and
      # run the WordNet example on a subset of Debian's WordNet.
      packages+=(googletest libgtest-dev python3-pytest python3-numpy python3-networkx mypy
                 wordnet-base) ;;
    bench)
      packages+=(googletest libgtest-dev libbenchmark-dev nlohmann-json3-dev python3-numpy
                 python3-networkx python3-igraph) ;;
    *) echo "unknown package group: $group (test, bench)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
