#!/usr/bin/env bash
# A destination that drops echo requests: it is never found, so all 30 rows
# are shown, the four routers and then 26 rows timed out.
# Usage: silent_destination.sh HOPTRACE (destination 198.18.5.1, follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
lab_init
lab_chain 4
lab_drop_echo_requests dst

lab_run silent root "$hoptrace"
lab_want_silent_destination silent
lab_expect silent 0 "30 rows, the last 26 timed out"
lab_finish
