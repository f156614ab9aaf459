#!/usr/bin/env bash
# A raw-socket trace beside a flood of foreign ICMP errors: from router 1's
# namespace, FLOODERS raw senders (lab_pinger time-exceeded), one per core,
# send the source Time Exceeded messages as fast as they can, each quoting an
# echo request from the source to 198.18.99.99 with an identifier of none of
# the tracer's. The source's kernel offers every one of them to every raw
# ICMP socket there: on its normal queue, where the tracer's filter drops
# them before they take room, and on its error queue, had it asked for one
# (IP_RECVERR), where no filter applies and they would fill the receive
# memory that the tracer's answers need.
#
# The tracer runs as root over a raw socket with its random bits fixed
# (fixed_random.so), so that its identifier, 0x4848, is surely none of the
# flooders' (0x4701 to 0x4704). The rows are exactly the chain's, and the
# tracer writes nothing to standard error (its library reports there any
# packet the kernel dropped). The source's count of Time Exceeded messages
# received shows that the flood was real.
# Usage: foreign_errors.sh HOPTRACE LAB_PINGER FIXED_RANDOM (destination
# 198.18.5.1, follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
pinger=$2
fixed_random=$3
lab_init
lab_chain 4

FLOODERS=4
FLOOD_SECONDS=10
# Time Exceeded messages the source must have received during the trace
# for the flood to count: well below what the flooders reach here, far above
# what a trace itself gets (30 at most).
FLOOD_MIN_RECEIVED=100000

lab_want_chain errors

lab_ping_group_range closed
lab_start_flooders r1 "$FLOODERS" spread "$pinger" "$LAB_SRC_ADDR" 0x4701 0 65536 "$FLOOD_SECONDS" 0 \
  time-exceeded 198.18.99.99
# Let the flood reach its full rate before the trace starts.
sleep 1
before=$(lab_icmp_counter InTimeExcds)
lab_run errors root env LD_PRELOAD="$fixed_random" HTLAB_FIXED_RANDOM=4848c000 "$hoptrace"
after=$(lab_icmp_counter InTimeExcds)
lab_stop_flooders

received=$((after - before))
if [ "$received" -ge "$FLOOD_MIN_RECEIVED" ]; then
  lab_ok "the source received $received Time Exceeded messages during the trace"
else
  lab_fail "the source received $received Time Exceeded messages, fewer than $FLOOD_MIN_RECEIVED: no flood"
  cat "$LAB_TMP"/flooder*.out "$LAB_TMP"/flooder*.err
fi

lab_expect errors 0 "root over a raw socket beside foreign errors: the chain's rows"
lab_expect_quiet errors "beside the flood"

lab_finish
