#!/usr/bin/env bash
# Installs the Debian packages korvane builds and tests with, when any is missing.
# Everything comes from Debian's archive; nothing is fetched from PyPI.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libsqlite3-dev libzstd-dev zlib1g-dev libssl-dev nlohmann-json3-dev
  googletest libgtest-dev libbenchmark-dev
  python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel
  pybind11-dev python3-pybind11 python3-pytest python3-numpy python3-networkx mypy
  wordnet-base
)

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
