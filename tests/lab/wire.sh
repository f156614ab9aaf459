#!/usr/bin/env bash
# What a run puts on the wire, seen by a capture on the source's link: 90 echo
# requests, TTL 1 to 30 three times each in start order, 32 data bytes of
# 0x30 each, one echo identifier, over both socket kinds. The spacing of the
# requests is printed for information only.
# Usage: wire.sh HOPTRACE (destination 198.18.5.1, follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
lab_init
# Installed by the test command's first step (scripts/test.sh), never here.
command -v tcpdump >/dev/null || lab_skip_or_fail "needs tcpdump"
lab_chain 4
program=$(lab_copy_tracer "$hoptrace")

# capture_while RUN WHO: runs the program with a capture of the source's link
# around it; leaves $LAB_TMP/RUN.pcap.
capture_while() {
  lab_capture_start "$1"
  lab_run "$1" "$2" "$program"
  lab_capture_stop
}

for kind in raw datagram; do
  if [ "$kind" = raw ]; then
    lab_ping_group_range closed
    capture_while "$kind" root
  else
    lab_ping_group_range open
    capture_while "$kind" user
  fi
  if report=$(python3 "$LAB_DIR/lab_check.py" wire "$LAB_TMP/$kind.pcap" "$LAB_SRC_ADDR" \
    "$LAB_DST_ADDR"); then
    sed 's/^/  /' <<<"$report"
    lab_ok "the 90 requests over a $kind socket leave in start order with their data"
  else
    lab_fail "the 90 requests over a $kind socket leave in start order with their data"
    sed 's/^/  /' <<<"$report"
    head -5 "$LAB_TMP/$kind.err" | sed 's/^/  stderr: /'
  fi
done
lab_finish
