#!/usr/bin/env bash
# A foreign pinger that shares the tracer's echo identifier: during the
# trace, a raw pinger in the source namespace (lab_pinger) sends the
# destination echo requests with the tracer's identifier and the sequence
# numbers 0 to 99, over and over, one every PINGER_GAP_US. Every raw ICMP
# socket of the source sees the destination's replies, the tracer's too,
# and each of them names an identifier, a sequence and the destination
# exactly as an answer to one of the tracer's own requests would, if the
# tracer's sequence numbers were among 0 to 99.
#
# The identifier is forced for the test: the tracer runs as root over a raw
# socket with its random bits fixed (fixed_random.so, HTLAB_FIXED_RANDOM):
# bytes 0x48 0x48 make the identifier 0x4848 (the same in either byte
# order), and bytes 0xc0 0x00 the first sequence number 0xc000, so that the
# trace's 90 requests take 0xc000 to 0xc059, far from the pinger's 0 to 99.
# That is the point of a random first sequence number: a pinger that has
# guessed the 16-bit identifier must still guess 16 bits more. A library
# whose sequences start at 0 whatever its random bits takes the pinger's
# replies as answers, and the trace ends early with the destination in the
# first rows.
#
# r1 sends no Time Exceeded, so that the three probes whose TTL ends there
# wait their whole 3 s time-out: every one of the pinger's sequence numbers
# comes back many times in that wait, and a library that can take the
# pinger's replies surely does, whatever the timing (the real answers of the
# other rows come within a fraction of a millisecond and leave a race too
# narrow to show it every run). The rows must read: row 1 timed out, then
# the other routers and the destination, exactly; the pinger's count shows
# that it sent during the whole trace.
# Usage: foreign_pinger.sh HOPTRACE LAB_PINGER FIXED_RANDOM (destination
# 198.18.5.1, follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
pinger=$2
fixed_random=$3
lab_init
lab_chain 4

TRACER_RANDOM=4848c000
PINGER_IDENTIFIER=0x4848
PINGER_SECONDS=20
PINGER_GAP_US=100
# The trace lasts more than 3 s; at one request every 100 us and then some,
# the pinger sends about 20,000 in that time on an idle machine, and under
# 10,000 on two CPUs with two busy loops on each, where every wake-up waits
# for a CPU. A thousand, each of its sequence numbers ten times, is enough
# for a library that could take its replies to take one; a count far below
# the rate of a busy machine, so that the verdict does not hang on its speed.
PINGER_MIN_SENT=1000

lab_want_chain pinger silent 1

lab_silence_time_exceeded r1

lab_ping_group_range closed
lab_background src foreign "$pinger" "$LAB_DST_ADDR" "$PINGER_IDENTIFIER" 0 100 \
  "$PINGER_SECONDS" "$PINGER_GAP_US"
foreign=$LAB_BACKGROUND_PID
sleep 0.2
lab_run pinger root env LD_PRELOAD="$fixed_random" HTLAB_FIXED_RANDOM="$TRACER_RANDOM" "$hoptrace"
lab_stop "$foreign" || lab_fail "the foreign pinger ended before the trace did"
sent=$(awk '$1 == "sent" { print $2 }' "$LAB_TMP/foreign.out")
if [ "${sent:-0}" -ge "$PINGER_MIN_SENT" ]; then
  lab_ok "the foreign pinger sent $sent echo requests with identifier $PINGER_IDENTIFIER"
else
  lab_fail "the foreign pinger sent ${sent:-none} echo requests, fewer than $PINGER_MIN_SENT"
  sed 's/^/  /' "$LAB_TMP/foreign.out" "$LAB_TMP/foreign.err"
fi
lab_expect pinger 0 "root over a raw socket: the silent r1 timed out, the rest as built; no row is the pinger's"

lab_finish
