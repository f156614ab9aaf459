#!/usr/bin/env bash
# A router that answers with a Parameter Problem: router 3 sends no Time
# Exceeded; in its place, for every echo request whose TTL ends there, a
# program in its namespace (parameter_problem.py) sends the source a
# Parameter Problem (ICMP type 12) from 198.18.3.1 that quotes the request.
# Such a message answers the request it quotes, so row 3 shows router 3 as
# any other router's row does, over both socket kinds (as in
# socket_kinds.sh). The program's count and the source's count of Parameter
# Problems received show that the row came from them.
# Usage: parameter_problem.sh HOPTRACE (destination 198.18.5.1, follow-up
# pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
lab_init
lab_chain 4
program=$(lab_copy_tracer "$hoptrace")
lab_silence_time_exceeded r3

# problem_run RUN root|user: the trace with the program on router 3 around
# it; then its count and the source's, each at least the row's three probes.
problem_run() {
  local run=$1 who=$2 counts="$LAB_TMP/$1.counts" before answered received
  lab_background r3 "$run.problem" python3 -B "$LAB_DIR/parameter_problem.py" to-r2 \
    "${LAB_ROUTER_ADDRS[2]}" "$LAB_SRC_ADDR" "$LAB_DST_ADDR" "$counts"
  local problem=$LAB_BACKGROUND_PID
  lab_await_ready "$problem" "$counts" parameter_problem.py "$LAB_TMP/$run.problem.err"
  before=$(lab_icmp_counter InParmProbs)
  lab_run "$run" "$who" "$program"
  received=$(($(lab_icmp_counter InParmProbs) - before))
  lab_stop "$problem" || lab_fail "$run: parameter_problem.py ended during the trace"
  answered=$(awk '$1 == "answered" { print $2 }' "$counts")
  if [ "${answered:-0}" -ge 3 ] && [ "$received" -ge 3 ]; then
    lab_ok "$run: router 3 sent $answered Parameter Problems, the source received $received"
  else
    lab_fail "$run: router 3 sent ${answered:-none} Parameter Problems, the source received $received"
    sed 's/^/  /' "$LAB_TMP/$run.problem.err"
  fi
}

for run in raw datagram; do
  lab_want_chain "$run"
done

lab_ping_group_range closed
problem_run raw root
lab_expect raw 0 "root over a raw socket: row 3 shows the router of the Parameter Problem"

lab_ping_group_range open
problem_run datagram user
lab_expect datagram 0 "an ordinary user over a datagram socket: the same rows"

lab_finish
