#!/usr/bin/env bash
# on_busy_cpus.sh COMMAND [ARG...]
# Runs COMMAND pinned to two CPUs (the first two this shell may use) beside a
# busy loop pinned to each of them, as a small, busy machine would run it,
# and exits with COMMAND's status. A test that holds only where CPUs are idle
# and many fails here.
#
# The loops compute and nothing else. They end with the command, also when it
# fails or this script is interrupted (the trap), and each one ends by itself
# within milliseconds once this script is gone, even by SIGKILL.
set -uo pipefail

if [ $# = 0 ]; then
  echo "usage: on_busy_cpus.sh COMMAND [ARG...]" >&2
  exit 2
fi

mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' | while IFS=- read -r first last; do
  seq "$first" "${last:-$first}"
done)
if [ ${#cpus[@]} -lt 2 ]; then
  echo "on_busy_cpus.sh: this shell may use only ${#cpus[@]} CPU, two are needed" >&2
  exit 2
fi
pinned="${cpus[0]},${cpus[1]}"

# shellcheck source=scripts/busy_loops.sh
source "$(dirname "$0")/busy_loops.sh"
child=""
# An interrupted run stops the command first, then the loops.
# shellcheck disable=SC2317  # called by the traps
interrupted() {
  [ -n "$child" ] && kill -"$1" "$child" 2>/dev/null && wait "$child" 2>/dev/null
  exit "$2"
}
trap busy_loops_stop EXIT
trap 'interrupted INT 130' INT
trap 'interrupted TERM 143' TERM
trap 'interrupted HUP 129' HUP

busy_loops_start "${cpus[0]}" "${cpus[1]}"

echo "on_busy_cpus.sh: CPUs $pinned, a busy loop on each: $*"
# In the background, so that a signal to this script is handled at once
# rather than after the command.
taskset -c "$pinned" "$@" <&0 &
child=$!
status=0
wait "$child" || status=$?
child=""
exit "$status"
