#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer + UBSan and warnings as
# errors, and runs every test. Tests run with HOME, XDG_DATA_HOME and TMPDIR in
# a fresh temporary folder, inside a private D-Bus session with an unlocked
# test keyring, so nothing touches the real home or the real keyring.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

build="$root/build-test"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTARVIK_SANITIZE=ON -DTARVIK_WERROR=ON -DTARVIK_BENCH=ON >/dev/null
cmake --build "$build"

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-test-run-XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/data" "$sandbox/tmp" "$sandbox/runtime"
chmod 700 "$sandbox/runtime"
export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$sandbox/runtime"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

jobs=$(nproc)
dbus-run-session -- bash -c '
  set -euo pipefail
  # An unlocked login keyring answers the Secret Service calls of the tests.
  eval "$(printf "test-password" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  cd "$0"
  ctest --output-on-failure --timeout 300 -j "$1"
' "$build" "$jobs"
