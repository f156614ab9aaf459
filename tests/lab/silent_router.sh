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
lab_want_chain silent silent 2
lab_expect silent 0 "the silent second router's row is timed out"
lab_finish
