#!/usr/bin/env bash
# Installs what is needed, builds with AddressSanitizer + UBSan and warnings as
# errors, and runs every test; then builds again with ThreadSanitizer and runs
# the tests of the code that shares data between threads. Tests run with HOME, XDG_DATA_HOME and TMPDIR in
# a fresh temporary folder, inside a private D-Bus session with an unlocked
# test keyring, so nothing touches the real home or the real keyring.
#
# Arguments go to ctest and choose a subset, for example
#   scripts/test.sh -R Isolation
#   scripts/test.sh -R 'HelperSync\.' --repeat until-fail:3
# A run with arguments leaves out the ThreadSanitizer build and its tests.
# TARVIK_BUILD_JOBS=N limits the builds to N jobs at once (ninja runs as many
# as the machine has cores, plus two).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A failed or interrupted step ends the run with one line naming it.
. "$root/scripts/steps.sh"
step "the package check (scripts/deps.sh)" "$root/scripts/deps.sh"

build="$root/build-test"
step "configuring the test build in $build" cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTARVIK_SANITIZE=ON -DTARVIK_WERROR=ON -DTARVIK_BENCH=ON >/dev/null
step "the test build in $build" cmake --build "$build" ${TARVIK_BUILD_JOBS:+-j "$TARVIK_BUILD_JOBS"}

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/tarvik-test-run-XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/home" "$sandbox/data" "$sandbox/tmp" "$sandbox/runtime"
chmod 700 "$sandbox/runtime"
export HOME="$sandbox/home" XDG_DATA_HOME="$sandbox/data" TMPDIR="$sandbox/tmp" XDG_RUNTIME_DIR="$sandbox/runtime"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions='$root/tests/lsan.supp':print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Tests of code that threads share: channel, watch, change flags, sync state,
# status manager, the transfer queue and the executor that drives it (over
# fakes: the queue's tests against the real client are left out, since
# libcurl and the test service are not built for ThreadSanitizer).
tsan_filter='Channel.*:Watch.*:ChangeState*:SyncState*:StatusManager.*:Queue*:Operator*:-QueueServiceTest.*'
tsan_build="$root/build-tsan"
if [ "$#" -eq 0 ]; then
  step "configuring the ThreadSanitizer build in $tsan_build" cmake -S "$root" -B "$tsan_build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DTARVIK_TSAN=ON -DTARVIK_WERROR=ON -DTARVIK_BENCH=OFF >/dev/null
  step "the ThreadSanitizer build in $tsan_build" cmake --build "$tsan_build" --target tarvik_tests \
    ${TARVIK_BUILD_JOBS:+-j "$TARVIK_BUILD_JOBS"}
fi

jobs=$(nproc)
# An unlocked login keyring answers the Secret Service calls of the tests.
dbus-run-session -- bash "$root/scripts/keyring-session.sh" test-password \
  bash -c 'cd "$0" && jobs=$1 && shift && exec ctest --output-on-failure --timeout 300 -j "$jobs" "$@"' \
  "$build" "$jobs" "$@"

if [ "$#" -ne 0 ]; then
  echo "a subset ran: the ThreadSanitizer tests were left out (scripts/test.sh without arguments runs them)"
  exit 0
fi
# A reported race fails the run (exit status 66).
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  "$tsan_build/tests/tarvik_tests" --gtest_filter="$tsan_filter" --gtest_brief=1
