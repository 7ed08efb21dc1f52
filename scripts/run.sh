#!/usr/bin/env bash
# Runs tarvik-helper.
#
#   SERVER=https://... scripts/run.sh   the service (sync-service) against SERVER
#   scripts/run.sh                      a demo on this machine alone (below)
#   scripts/run.sh ARGS...              tarvik-helper ARGS... (any subcommand)
#
# The demo starts the local test service on loopback with a small seeded
# account (one space, two groups, nested folders, a few files), stores the
# account's token in the demo's keyring (logged in before the first pass),
# runs sync-service in the foreground and chooses both groups through the
# control socket. Its HOME and data folder live in .demo/ (or
# $TARVIK_DEMO_DIR) and start empty every run (a second demo in a folder
# where one runs is refused, and the folder left alone); it prints where the synced
# folder is, the control socket and the client commands to paste. Edit files
# there: a change reaches the service within a minute (a pass runs at most
# once a minute after a change), or at once after the client's sync-now.
# Ctrl-C ends everything, and so do closing the terminal and SIGTERM or
# SIGHUP to this script: the helper with its clean stop, then the rest.
# The demo runs in a D-Bus session of its own with its own unlocked keyring,
# so the real keyring is never touched.
#
# TARVIK_BUILD_DIR names a build folder that already holds tarvik-helper and
# tests/tarvik-test-service, tests/tarvik-test-client: then nothing is
# installed or built. Otherwise a package check or build that fails or is
# interrupted ends the script with one line naming it, and nothing runs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# A TARVIK_BUILD_DIR may hold a sanitizer build (build-test): its leak check
# then needs the suppressions for the libraries' own allocations, as the
# tests have them. A build without sanitizers ignores this.
export LSAN_OPTIONS="suppressions='$root/tests/lsan.supp':print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# Runs inside the demo's own D-Bus session, with its keyring unlocked (see
# demo below).
if [ "${1:-}" = "--demo-session" ]; then
  build=$2 demo=$3
  service_pid="" client_pid="" helper_pid=""
  cleanup() {
    # The helper has ended (Ctrl-C, a failed start or a failed set-up); the
    # rest goes now. Only the processes started here are ended, each by its id.
    for pid in $client_pid $helper_pid $service_pid; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in $client_pid $helper_pid $service_pid; do wait "$pid" 2>/dev/null || true; done
  }
  trap cleanup EXIT
  trap 'exit 143' TERM

  "$build/tests/tarvik-test-service" --seed "$root/scripts/demo-seed.json" >"$demo/service.out" &
  service_pid=$!
  # A loaded machine can take many seconds to start it: up to 30 s.
  for _ in $(seq 300); do
    grep -q "^listening on " "$demo/service.out" 2>/dev/null && break
    kill -0 "$service_pid" 2>/dev/null || { echo "the test service did not start" >&2; exit 1; }
    sleep 0.1
  done
  SERVER=$(sed -n 's/^listening on //p' "$demo/service.out")
  [ -n "$SERVER" ] || { echo "the test service did not start" >&2; exit 1; }
  export SERVER
  echo "$service_pid" >"$demo/service.pid"

  # Logged in before the first pass: the account's token (the seed gives
  # the service the same one) goes to the demo's keyring, as a login through
  # the control socket would store it. A first pass without it would only
  # say, in red, that no one is logged in.
  # scripts/demo-peer.sh stores it on its "other computer" too.
  (umask 077 && printf '{"id":"demo-token","secret":[%s],"generated":"%s","email":"demo@example.com"}\n' \
    "100,101,109,111,45,115,105,103,110,105,110,103,45,107,101,121" "$(date -u +%Y-%m-%dT%H:%M:%S+00:00)" \
    >"$demo/token.json")
  "$build/tarvik-helper" token set <"$demo/token.json" >/dev/null
  printf '%s\n' "$build" >"$demo/build"

  client="TARVIK_SOCKET=$(printf %q "$TARVIK_SOCKET") $(printf %q "$build/tests/tarvik-test-client")"
  echo "demo service at $SERVER (account demo@example.com, password demo)"
  echo "synced folder: $HOME/tarvik"
  echo "control socket: $TARVIK_SOCKET"
  echo "edit files there: a change reaches the service within a minute; to sync at once, in another terminal:"
  echo "  $client sync-now"
  echo "  $client status      (also: errors, conflicts, resolve, pause, resume, --help)"
  echo "Ctrl-C ends the demo"
  # Ctrl-C reaches the helper all the same: the whole process group gets it.
  "$build/tarvik-helper" sync-service &
  helper_pid=$!
  # From here on SIGTERM (the demo's own shell sends it when the terminal
  # closes or the script is told to end) gives the helper its clean stop;
  # the rest goes when it has ended, as after Ctrl-C.
  trap 'kill -TERM "$helper_pid" 2>/dev/null || true' TERM

  # Chooses every group once the first pass has listed them. The client asks
  # again for a while; if set-up still fails, the demo ends with one line
  # rather than run with an empty folder.
  (
    child=""
    trap '[ -z "$child" ] || kill -TERM "$child" 2>/dev/null; exit 143' TERM
    setup_failed() {
      echo "demo set-up failed ($1): $(tail -n 1 "$demo/setup.err" 2>/dev/null)" >&2
      touch "$demo/setup-failed"
      kill -TERM "$helper_pid" 2>/dev/null || true
      exit 1
    }
    "$build/tests/tarvik-test-client" --within 90 sync-all-groups 2>"$demo/setup.err" &
    child=$!
    wait "$child" || setup_failed "choosing the groups"
  ) &
  client_pid=$!

  status=0
  while :; do
    wait "$helper_pid" && status=0 || status=$?
    kill -0 "$helper_pid" 2>/dev/null || break
  done
  if [ -e "$demo/setup-failed" ]; then exit 1; fi
  exit "$status"
fi

. "$root/scripts/steps.sh"

# The release build in build-release/, of the targets given after TESTS
# (ON or OFF): its folder in `build`. A failed or interrupted step ends the
# script (steps.sh), so no older binary runs after it.
build_release() {
  step "the package check (scripts/deps.sh)" "$root/scripts/deps.sh"
  build="$root/build-release"
  step "configuring the release build in $build" cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DTARVIK_TESTS="$1" -DTARVIK_BENCH=OFF >/dev/null
  shift
  step "the release build in $build" cmake --build "$build" --target "$@" >&2
}

if [ $# -gt 0 ] || [ -n "${SERVER:-}" ]; then
  build=${TARVIK_BUILD_DIR:-}
  [ -n "$build" ] || build_release OFF tarvik-helper
  [ $# -gt 0 ] || set -- sync-service
  exec "$build/tarvik-helper" "$@"
fi

# The demo.
build=${TARVIK_BUILD_DIR:-}
[ -n "$build" ] || build_release ON tarvik-helper tarvik-test-service tarvik-test-client
build=$(cd "$build" && pwd)
demo=${TARVIK_DEMO_DIR:-$root/.demo}
# Each run starts empty; only a folder an earlier demo made is ever emptied,
# and only when no demo runs in it.
if [ -e "$demo" ] && [ ! -e "$demo/.tarvik-demo" ]; then
  echo "$demo exists and is no demo folder; set TARVIK_DEMO_DIR to another place" >&2
  exit 1
fi
mkdir -p "$demo"
touch "$demo/.tarvik-demo"
# A running demo holds a lock on its marker (this shell keeps it until the
# demo ends) and its helper the lock in its data folder.
exec 9<"$demo/.tarvik-demo"
helper_lock="$demo/data/tarvik-app/tarvik-helper.lock"
if ! flock -n 9 || { [ -e "$helper_lock" ] && ! flock -n "$helper_lock" true; }; then
  echo "a demo runs in $demo already; stop it first (Ctrl-C where it runs), or set TARVIK_DEMO_DIR to another folder for a second demo" >&2
  exit 1
fi
find "$demo" -mindepth 1 -maxdepth 1 ! -name .tarvik-demo -exec rm -rf -- {} +
mkdir -p "$demo/home" "$demo/data" "$demo/tmp" "$demo/runtime"
chmod 700 "$demo/runtime"
demo=$(cd "$demo" && pwd)
export HOME="$demo/home" XDG_DATA_HOME="$demo/data" TMPDIR="$demo/tmp" XDG_RUNTIME_DIR="$demo/runtime"
export TARVIK_LOG=${TARVIK_LOG:-info} NOSENTRY=1
# A socket path has room for about 100 bytes (bytes, not letters: a letter
# beyond ASCII takes two or more); a deep clone falls back to /tmp.
socket="$demo/runtime/control.sock"
socket_bytes=$(printf '%s' "$socket" | LC_ALL=C wc -c)
if [ "$socket_bytes" -gt 100 ]; then socket=$(mktemp -u /tmp/tarvik-demo-XXXXXX.sock); fi
export TARVIK_SOCKET="$socket"
# Ctrl-C is for the helper alone (it sets its own handler): the session and
# the shell inside it ignore it, so they stay to end the rest in order.
trap '' INT
# Closing the terminal sends SIGHUP to every process of the demo. They
# ignore it (the helper would die without its clean stop, the bus daemon
# would reload and stay); this shell takes it, and SIGTERM, and asks the
# session's shell to end the demo as Ctrl-C does. That shell notes its id
# first thing, before its keyring starts.
session_pid="$demo/session.pid"
stop_demo() {
  trap '' TERM HUP
  local pid="" tries=0
  while [ -z "$pid" ] && [ "$tries" -lt 100 ]; do
    pid=$(cat "$session_pid" 2>/dev/null || true)
    [ -n "$pid" ] || { sleep 0.1; tries=$((tries + 1)); }
  done
  kill -TERM "${pid:-$session}" 2>/dev/null || true
}
trap stop_demo TERM HUP
# This shell stays to hold the demo's lock; the processes of the demo never
# get it, so none left behind can keep it.
(
  trap '' HUP
  exec dbus-run-session -- bash -c 'echo $$ >"$0" && exec "$@"' "$session_pid" \
    bash "$root/scripts/keyring-session.sh" demo-keyring bash "$root/scripts/run.sh" --demo-session "$build" "$demo"
) 9<&- &
session=$!
status=0
while :; do
  wait "$session" && status=0 || status=$?
  # A signal taken above ends the wait early, with the session still there.
  kill -0 "$session" 2>/dev/null || break
done
exit "$status"
