#!/usr/bin/env bash
# The program without its ICMP library: a copy of the executable alone, in a
# folder with nothing beside it and no installed library folder above it.
# Usage: missing_library.sh HOPTRACE (destination 198.18.5.1)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
lab_init
lab_chain 4
programs=$(lab_copy_programs alone/bin "$hoptrace")

lab_run alone root "$programs/$(basename "$hoptrace")"
lab_want_begin alone
lab_want_banner alone "$LAB_DST_ADDR"
lab_want_text alone $'fail to load icmp.dll\n'
lab_expect alone 255 "without the ICMP library the run fails to load it"
lab_finish
