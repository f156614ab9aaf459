#!/usr/bin/env bash
# A raw-socket trace beside a flood of foreign ICMP: 8 raw flooders in the
# source namespace send echo requests to the source's own address as fast as
# they can (lab_pinger), so that every raw ICMP socket there, the tracer's
# among them, sees more than a million requests and replies a second
# that are none of its business. The flood starts before the trace and
# lasts past it; each flooder also stops by itself after FLOOD_SECONDS.
#
# The tracer runs as root over a raw socket with its random bits fixed
# (fixed_random.so), so that its echo identifier, 0x4848, is surely none of
# the flooders' (0x4601 to 0x4608): their replies are foreign by identifier,
# as they would be by chance on a real host. Both identifier bytes are the
# same, so it reads 0x4848 in either byte order.
#
# A second trace opens its socket as a preempted thread would: the filter
# comes 20 ms after the socket (slow_filter.so), and meanwhile the socket
# takes in the flood until its queue is full and the kernel drops the rest.
# Those packets came before any request left: none was an answer, and the
# library says nothing of them.
#
# The rows are exactly the chain's in every run, and the tracer writes
# nothing to standard error: its library reports there when the kernel had
# to drop packets from its receive queue that its filter let in. The
# flooders' counts show that the flood was real.
# Usage: flood.sh HOPTRACE LAB_PINGER FIXED_RANDOM SLOW_FILTER (destination
# 198.18.5.1, follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
pinger=$2
fixed_random=$3
slow_filter=$4
lab_init
lab_chain 4

FLOODERS=8
FLOOD_SECONDS=10
# Requests the flooders must have sent between them for the flood to count:
# well below what they send here (3.7 to 7 million, at about 1.3 million a
# second), far above anything a trace alone sees.
FLOOD_MIN_SENT=500000

for run in flood slow_start; do
  lab_want_chain "$run"
done

lab_ping_group_range closed
lab_start_flooders src "$FLOODERS" free "$pinger" "$LAB_SRC_ADDR" 0x4601 0 65536 "$FLOOD_SECONDS" 0
# Let the flood reach its full rate before the trace starts.
sleep 1
lab_run flood root env LD_PRELOAD="$fixed_random" HTLAB_FIXED_RANDOM=4848c000 "$hoptrace"
lab_run slow_start root env LD_PRELOAD="$fixed_random $slow_filter" HTLAB_FIXED_RANDOM=4848c000 \
  HTLAB_FILTER_DELAY_MS=20 "$hoptrace"
lab_stop_flooders

sent=0
for k in $(seq 1 "$FLOODERS"); do
  sent=$((sent + $(awk '$1 == "sent" { print $2 }' "$LAB_TMP/flooder$k.out")))
done
if [ "$sent" -ge "$FLOOD_MIN_SENT" ]; then
  lab_ok "$FLOODERS flooders sent $sent echo requests to $LAB_SRC_ADDR"
else
  lab_fail "$FLOODERS flooders sent $sent echo requests, fewer than $FLOOD_MIN_SENT: no flood"
  cat "$LAB_TMP"/flooder*.out "$LAB_TMP"/flooder*.err
fi

lab_expect flood 0 "root over a raw socket beside the flood: the chain's rows"
lab_expect_quiet flood "beside the flood"
lab_expect slow_start 0 "its filter 20 ms after its socket, beside the flood: the chain's rows"
lab_expect_quiet slow_start "for what flooded its socket before the filter"

lab_finish
