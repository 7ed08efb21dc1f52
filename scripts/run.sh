#!/usr/bin/env bash
# Installs what is needed, builds tarvik-helper in release mode and runs it.
# With no arguments it runs the long-running service (sync-service); any
# arguments are passed to tarvik-helper instead.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
build="$root/build-release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS=OFF -DTARVIK_BENCH=OFF >/dev/null
cmake --build "$build" --target tarvik-helper
if [ $# -eq 0 ]; then set -- sync-service; fi
exec "$build/tarvik-helper" "$@"
