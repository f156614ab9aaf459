#!/usr/bin/env bash
# The same trace over both kinds of ICMP socket: as root with the datagram
# socket closed to every group (so over a raw socket), and as an ordinary
# user without any capability with the datagram socket open (so over it).
# Both show the same rows, apart from the times.
# Usage: socket_kinds.sh HOPTRACE (destination 198.18.5.1, follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
lab_init
lab_chain 4
program=$(lab_copy_tracer "$hoptrace")

for run in raw datagram; do
  lab_want_chain "$run"
done

lab_ping_group_range closed
lab_run raw root "$program"
lab_expect raw 0 "root over a raw socket shows the route"

lab_ping_group_range open
lab_run datagram user "$program"
lab_expect datagram 0 "an ordinary user over a datagram socket shows the same rows"

lab_finish
