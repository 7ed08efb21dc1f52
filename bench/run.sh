#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each one. Every benchmark
# prints its figures as "<figure>: <value> (goal <goal>)", measured against a
# baseline taken in the same run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON >/dev/null
cmake --build "$build"
shopt -s nullglob
for exe in "$build"/bench/*_bench; do
  echo "== $(basename "$exe")"
  "$exe" "$@"
done
