# Sourced by the scripts that install and build (run.sh, test.sh).
#
#   step "what it does" COMMAND [ARG...]
#
# Runs COMMAND in the foreground. When it fails, or Ctrl-C interrupts it,
# the script ends there with one line on standard error naming the step,
# and a non-zero status: nothing after a failed build may run an older
# binary. A build tool that catches Ctrl-C itself (ninja) ends with a plain
# failure, which a shell would take as handled and go on; the trap below
# sees the interrupt whatever the tool made of it.
step() {
  local what=$1 status=0 interrupted=0
  shift
  trap 'interrupted=1' INT
  "$@" || status=$?
  trap - INT
  if [ "$interrupted" = 1 ]; then
    echo "$(basename "$0"): $what was interrupted; nothing more was run" >&2
    exit 130
  fi
  if [ "$status" != 0 ]; then
    echo "$(basename "$0"): $what failed (status $status); nothing more was run" >&2
    exit "$status"
  fi
}
