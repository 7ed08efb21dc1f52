#!/usr/bin/env bash
# Usage (inside a D-Bus session of its own, as dbus-run-session gives):
#   keyring-session.sh PASSWORD COMMAND [ARG...]
#   keyring-session.sh - COMMAND [ARG...]    (the password is the first line of standard input)
# Starts gnome-keyring-daemon with the login keyring unlocked by PASSWORD,
# waits until it answers as the Secret Service, then runs COMMAND in this
# process's place, with standard input from $TK_STDIN (or nothing). When
# $TK_PIDFILE is set, this process's id, which COMMAND keeps, is noted there.
# A real password goes through standard input: an argument can be read by
# every local user while the script runs.
#
# The daemon takes its name on the bus a moment after it has printed its
# environment. A Secret Service call in that moment makes D-Bus start a
# second daemon, whose keyring is locked, so a token cannot be stored or
# read. Each daemon also gets a control folder of its own: a daemon still
# ending from an earlier session removes its folder ($XDG_RUNTIME_DIR/keyring
# by default) from under a new one.
set -euo pipefail
password=$1
shift
if [ "$password" = - ]; then IFS= read -r password || true; fi
# The daemon's socket in that folder must fit a socket address (about 100
# bytes): a deep runtime folder gives way to /tmp (the folder is 0700).
base=${XDG_RUNTIME_DIR:-/tmp}
if [ "$(printf '%s' "$base" | LC_ALL=C wc -c)" -gt 80 ]; then base=/tmp; fi
ctl=$(mktemp -d "$base/keyring-XXXXXX")
# The daemon prints its environment as unquoted shell text: a folder whose
# path holds a blank or a `;` would break (or run) as code. Its only line we
# need names the control folder, which we chose ourselves.
printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets --control-directory="$ctl" >/dev/null
export GNOME_KEYRING_CONTROL="$ctl"

secret_service_answers() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true
}
answered=0
for _ in $(seq 400); do
  if secret_service_answers; then answered=1; break; fi
  sleep 0.05
done
[ "$answered" = 1 ] || echo "keyring-session: the keyring daemon did not answer on the bus within 20 s" >&2

if [ -n "${TK_PIDFILE:-}" ]; then echo $$ >"$TK_PIDFILE"; fi
exec "$@" <"${TK_STDIN:-/dev/null}"
