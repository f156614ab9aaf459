#!/usr/bin/env bash
# A router that forwards but sends no Time Exceeded: its row reads three
# asterisks and "Request time out.", the rows around it are whole.
# Usage: silent_router.sh HOPTRACE (destination 198.18.5.1, follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
lab_init
lab_chain 4
lab_silence_time_exceeded r2

lab_run silent root "$hoptrace"
lab_want_begin silent
lab_want_banner silent "$LAB_DST_ADDR"
lab_want_row silent 1 R R R "${LAB_ROUTER_ADDRS[0]}"
lab_want_timed_out_row silent 2
lab_want_row silent 3 R R R "${LAB_ROUTER_ADDRS[2]}"
lab_want_row silent 4 R R R "${LAB_ROUTER_ADDRS[3]}"
lab_want_row silent 5 D D D "$LAB_DST_ADDR"
lab_want_closing silent
lab_expect silent 0 "the silent second router's row is timed out"
lab_finish
