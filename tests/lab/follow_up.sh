#!/usr/bin/env bash
# A complete run with the follow-up pings on, through the four-router chain:
# the banner, the five rows, then for each hop in order a "tracert-ping"
# block with our ping's replies from that hop, then the closing lines in
# their exact bytes; status 0.
# Usage: follow_up.sh HOPTRACE SIZE COUNT (destination 198.18.5.1, follow-up
# pings on, ping size SIZE and count COUNT)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
size=$2
count=$3
lab_init
lab_chain 4

lab_run complete root "$hoptrace"
lab_want_chain complete pinged
lab_expect complete 0 "the whole output stream of a complete run, in order" \
  follow-up "$size" "$count" "${LAB_ROUTER_ADDRS[@]}" "$LAB_DST_ADDR"
echo "  the whole run's output:"
sed 's/^/  | /' "$LAB_TMP/complete.out" | iconv -f GBK -t UTF-8 2>/dev/null || true
lab_finish
