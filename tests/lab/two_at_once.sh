#!/usr/bin/env bash
# Two runs at the same moment through the same first two routers to two
# destinations: each takes only its own answers and shows its own route.
# Usage: two_at_once.sh HOPTRACE_TO_198.18.5.1 HOPTRACE_TO_198.18.13.1 (follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace_a=$1
hoptrace_b=$2
lab_init
lab_chain 4
lab_branch

lab_want_chain a
lab_want_begin b
lab_want_banner b "$LAB_BRANCH_DST_ADDR"
k=1
for addr in "${LAB_BRANCH_ROUTE[@]}"; do
  lab_want_row b "$k" R R R "$addr"
  k=$((k + 1))
done
lab_want_row b "$k" D D D "$LAB_BRANCH_DST_ADDR"
lab_want_closing b

lab_run a root "$hoptrace_a" &
LAB_PIDS+=($!)
lab_run b root "$hoptrace_b" &
LAB_PIDS+=($!)
wait "${LAB_PIDS[@]}"
LAB_PIDS=()
lab_expect a 0 "the run to $LAB_DST_ADDR shows its own route"
lab_expect b 0 "the run to $LAB_BRANCH_DST_ADDR at the same moment shows its own route"
lab_finish
