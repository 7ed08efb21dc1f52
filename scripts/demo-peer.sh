#!/usr/bin/env bash
# The service's side of a running demo (scripts/run.sh), seen and changed
# from a second computer of the demo's user: runs one `tarvik-helper sync`
# pass in a home of its own ($TARVIK_DEMO_DIR or .demo, folder peer/), with
# its own D-Bus session and keyring, against the demo's service, with both
# groups chosen. Its folder, printed last, holds what the service holds
# after the pass; edit files there and run this again to change the
# service, as a colleague would.
#
#   scripts/demo-peer.sh            one pass of the second computer
#   scripts/demo-peer.sh ARGS...    tarvik-helper ARGS... there instead
#
# A conflict: edit a file here and in the demo's synced folder, run this
# script, then the client's sync-now; the client's `conflicts` lists it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
demo=${TARVIK_DEMO_DIR:-$root/.demo}
server=$(sed -n 's/^listening on //p' "$demo/service.out" 2>/dev/null || true)
if [ -z "$server" ] || [ ! -e "$demo/token.json" ] || [ ! -e "$demo/build" ]; then
  echo "no demo runs in $demo: start scripts/run.sh first (with the same TARVIK_DEMO_DIR)" >&2
  exit 1
fi
build=$(cat "$demo/build")
export LSAN_OPTIONS="suppressions='$root/tests/lsan.supp':print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
peer="$demo/peer"
mkdir -p "$peer/home" "$peer/data" "$peer/tmp" "$peer/runtime"
chmod 700 "$peer/runtime"
export HOME="$peer/home" XDG_DATA_HOME="$peer/data" TMPDIR="$peer/tmp" XDG_RUNTIME_DIR="$peer/runtime"
export SERVER="$server" NOSENTRY=1 TARVIK_LOG=${TARVIK_LOG:-warn}
unset TARVIK_SOCKET
[ $# -gt 0 ] || set -- sync group-1 group-2
# The keyring keeps its token between runs (same password, same home).
TK_STDIN="$demo/token.json" dbus-run-session -- bash "$root/scripts/keyring-session.sh" demo-peer-keyring \
  "$build/tarvik-helper" token set >/dev/null
status=0
dbus-run-session -- bash "$root/scripts/keyring-session.sh" demo-peer-keyring "$build/tarvik-helper" "$@" || status=$?
echo "the second computer's folder: $HOME/tarvik"
exit "$status"
