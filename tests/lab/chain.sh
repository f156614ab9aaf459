#!/usr/bin/env bash
# A chain of four routers and a destination, all answering: rows 1 to 5 with
# the routers' addresses in order and the destination's times as whole
# numbers. Follow-up pings are off, so the closing lines follow the last row.
# Usage: chain.sh HOPTRACE (destination 198.18.5.1, follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
lab_init
lab_chain 4

lab_run chain root "$hoptrace"
lab_want_chain chain
lab_expect chain 0 "four routers and the destination, in order, then the closing lines"
lab_finish
