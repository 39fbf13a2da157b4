#!/usr/bin/env bash
# Reruns every benchmark under bench/: builds a Release tree of its own (build-bench-release,
# benchmarks and the Python module), runs each C++ benchmark binary, then each Python
# benchmark script against that module. Figures go to stdout and to one log per benchmark
# in bench-results/<date>/. Say the machine's load (printed first and last) with them.
#
#   bench/run_all.sh                 # everything (the large ones take minutes each)
#   bench/run_all.sh vector search   # only the benchmarks whose names hold these words
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench
jobs="${KORVANE_JOBS:-2}"
build=build-bench-release
out="bench-results/$(date +%Y-%m-%d-%H%M)"
mkdir -p "$out"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVANE_BUILD_BENCH=ON \
  -DKORVANE_BUILD_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" --parallel "$jobs"

filters=("$@")
wanted() {
  [ ${#filters[@]} -eq 0 ] && return 0
  for word in "${filters[@]}"; do [[ $1 == *"$word"* ]] && return 0; done
  return 1
}

run() {
  local name=$1; shift
  wanted "$name" || return 0
  echo "=== $name  (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  "$@" 2>&1 | tee "$out/$name.txt" || echo "!!! $name failed" | tee -a "$out/$name.txt"
}

uptime
for binary in "$build"/bench/*_bench; do
  run "$(basename "$binary")" "$binary"
done

export PYTHONPATH="$build/bindings/python:python"
for script in bench/python_*.py; do
  name=$(basename "$script" .py)
  case "$name" in
    python_bench) run "$name" /usr/bin/python3 "$script" "$build/bench/write_bench" ;;
    python_archive_crash) run "$name" /usr/bin/python3 "$script" --iterations 20 --seed 7 ;;
    *) run "$name" /usr/bin/python3 "$script" ;;
  esac
done
uptime
echo "logs in $out"
