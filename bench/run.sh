#!/usr/bin/env bash
# Builds the benchmarks in release mode and runs each one, or only the one
# named first:
#   bench/run.sh                    every benchmark
#   bench/run.sh pass [ARGS...]     only pass_bench (the "_bench" may be
#                                   given), with ARGS
#   bench/run.sh -- ARGS...         every benchmark, each with ARGS
# process_bench needs about 4 GB of free space at its defaults. Every benchmark
# prints its figures as "<figure>: <value> (goal <goal>)", measured against a
# baseline taken in the same run. A figure that misses its goal ("goal >=
# 0.5" and less, "goal <= 2.0" and more) is marked "<-- BELOW GOAL", and the
# run then ends with status 1 once every benchmark has run; a benchmark that
# fails ends the run at once with its own status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# Copies the figures from standard input, marking those below their goal;
# exits 3 when there was one.
mark_below_goal() {
  awk '
    {
      line = $0
      if (match(line, /: [-+0-9.eE]+( [A-Za-z]+)? \(goal (>=|<=|>|<) [-+0-9.eE]+( [A-Za-z]+)?\)$/)) {
        split(substr(line, RSTART + 2), figure, " ")
        value = figure[1] + 0
        split(substr(line, index(line, "(goal ") + 6), goal, " ")
        op = goal[1]
        bound = goal[2] + 0
        met = (op == ">=") ? value >= bound : (op == "<=") ? value <= bound : (op == ">") ? value > bound : value < bound
        if (!met) {
          line = line "  <-- BELOW GOAL"
          below = 1
        }
      }
      print line
      fflush()
    }
    END { exit below ? 3 : 0 }
  '
}

if [ "${1:-}" = "--mark-only" ]; then
  # Marks figures read from standard input (a check of the marking itself).
  mark_below_goal || exit 1
  exit 0
fi

# A benchmark named first is checked against the sources before anything is
# built, and then built alone (with what it runs).
name=
if [ "${1:-}" = -- ]; then
  shift
elif [ $# -gt 0 ] && [[ $1 != -* ]]; then
  name=${1%_bench}_bench
  shift
  if [ ! -f "$root/bench/$name.cpp" ]; then
    echo "no benchmark $name; there are: $(cd "$root/bench" && ls -- *_bench.cpp | sed 's/\.cpp$//' | tr '\n' ' ')" >&2
    exit 2
  fi
fi

"$root/scripts/deps.sh"
build="$root/build-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON >/dev/null
if [ -n "$name" ]; then
  cmake --build "$build" --target "$name"
  benchmarks=("$build/bench/$name")
else
  cmake --build "$build"
  shopt -s nullglob
  benchmarks=("$build"/bench/*_bench)
fi
below=0
for exe in "${benchmarks[@]}"; do
  echo "== $(basename "$exe")"
  set +e
  "$exe" "$@" | mark_below_goal
  statuses=("${PIPESTATUS[@]}")
  set -e
  [ "${statuses[0]}" -eq 0 ] || exit "${statuses[0]}"
  [ "${statuses[1]}" -eq 0 ] || below=1
done
if [ "$below" -ne 0 ]; then
  echo "some figures are below their goal (marked above)" >&2
  exit 1
fi
