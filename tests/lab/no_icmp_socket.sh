#!/usr/bin/env bash
# An ordinary user without any capability where the datagram ICMP socket is
# closed to every group: no socket kind is open to it, so the run stops after
# the banner.
# Usage: no_icmp_socket.sh HOPTRACE (destination 198.18.5.1)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
lab_init
lab_chain 4
program=$(lab_copy_tracer "$hoptrace")

lab_ping_group_range closed
lab_run none user "$program"
lab_want_begin none
lab_want_banner none "$LAB_DST_ADDR"
lab_want_text none $'\tUnable to open ICMP file.\n'
lab_expect none 255 "an ordinary user with neither socket kind cannot open the ICMP file"
lab_finish
