#!/usr/bin/env bash
# The ICMP library's simulated world held against the real kernel: every
# scenario of icmp_world_matches_kernel.cpp runs in the world and on the
# kernel, on both socket kinds, and their outcomes must agree call by call.
#
# Two namespaces and one veth pair: the source (198.18.1.2), where the
# library runs, and the far side (198.18.1.1, and 198.18.3.2, the world's
# destination, on its loopback), whose kernel answers no echo request; there
# icmp_far_side.py, at a real-time priority, reads each request as it comes
# and answers as the scenario says, with exact bytes and timing, from any
# address. The source takes no Redirect, so that one of the scenario's
# leaves its route alone.
# Usage: icmp_world_matches_kernel.sh PROGRAM
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
program=$1
lab_init
# A real-time priority for the far side and the kernel run, where this host
# grants one; else their timing leans on the scenarios' margins alone.
far_priority=()
near_priority=()
if command -v chrt >/dev/null && chrt -f 1 true 2>/dev/null; then
  far_priority=(chrt -f 50)
  near_priority=(chrt -f 40)
else
  echo "  (no real-time priority here: the runs take the scheduler's turns)"
fi
lab_node src
lab_node far
lab_link src "$LAB_SRC_ADDR" far 198.18.1.1
lab_route src 198.18.0.0/15 198.18.1.1
ip -n "${LAB_PREFIX}far" addr add 198.18.3.2/32 dev lo || lab_fatal "no destination address"
ip netns exec "${LAB_PREFIX}far" sysctl -qw net.ipv4.icmp_echo_ignore_all=1
ip netns exec "$LAB_SRC" sysctl -qw net.ipv4.conf.all.accept_redirects=0 \
  net.ipv4.conf.to-far.accept_redirects=0

"$program" plan "$LAB_TMP/plan" || lab_fatal "cannot write the far side's plan"
lab_background far far_side "${far_priority[@]}" python3 -B "$LAB_DIR/icmp_far_side.py" to-src \
  "$LAB_SRC_ADDR" 198.18.3.2 "$LAB_TMP/plan" "$LAB_TMP/far_side.ready"
far_side=$LAB_BACKGROUND_PID
lab_await_ready "$far_side" "$LAB_TMP/far_side.ready" "the far side" "$LAB_TMP/far_side.err"

for kind in datagram raw; do
  if [ "$kind" = datagram ]; then lab_ping_group_range open; else lab_ping_group_range closed; fi
  # At a real-time priority too, as the far side, so that a busy machine
  # moves no send to the other side of an answer.
  ip netns exec "$LAB_SRC" "${near_priority[@]}" "$program" compare "$kind" \
    >"$LAB_TMP/$kind.out" 2>&1
  status=$?
  sed "s/^/  $kind: /" "$LAB_TMP/$kind.out"
  if [ "$status" = 0 ]; then
    lab_ok "$kind socket: the world and the kernel agree, call by call, in every scenario"
  else
    lab_fail "$kind socket: the world and the kernel differ (status $status)"
  fi
done
kill -0 "$far_side" 2>/dev/null || {
  lab_fail "the far side ended during the runs"
  sed 's/^/  /' "$LAB_TMP/far_side.err"
}
lab_finish
