#!/usr/bin/env bash
# A destination given by name, mapped in the source namespace's own hosts
# file: the banner shows the name with its address, the rows the route.
# Usage: name_destination.sh HOPTRACE (destination far-end.lab.test, follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
lab_init
lab_chain 4
lab_hosts far-end.lab.test "$LAB_DST_ADDR"

lab_run name root "$hoptrace"
lab_want_chain name name far-end.lab.test
lab_expect name 0 "a name destination shows the name-form banner and the route"
lab_finish
