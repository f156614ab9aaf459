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
if ! command -v tcpdump >/dev/null; then
  apt-get install -y tcpdump >/dev/null 2>&1 || lab_skip_or_fail "needs tcpdump"
fi
lab_chain 4
programs=$(lab_copy_programs programs "$hoptrace" "$(dirname "$hoptrace")/libhoptrace_icmp.so")
program="$programs/$(basename "$hoptrace")"

# capture_while RUN WHO: runs the program with a capture of the source's link
# around it; leaves $LAB_TMP/RUN.pcap.
capture_while() {
  local run=$1 who=$2 pcap="$LAB_TMP/$1.pcap" log="$LAB_TMP/$1.tcpdump"
  ip netns exec "$LAB_SRC" tcpdump -i to-r1 -n -U --immediate-mode -w "$pcap" icmp 2>"$log" &
  local capture=$!
  LAB_PIDS+=("$capture")
  for _ in $(seq 50); do
    grep -q 'listening on' "$log" && break
    sleep 0.1
  done
  grep -q 'listening on' "$log" || lab_fatal "tcpdump did not start: $(cat "$log")"
  lab_run "$run" "$who" "$program"
  sleep 0.2
  kill -INT "$capture"
  wait "$capture"
  LAB_PIDS=()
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
