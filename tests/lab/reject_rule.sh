#!/usr/bin/env bash
# Every send refused: the source's own firewall rejects its echo requests on
# the way out (nft reject in the output hook). Each send then fails with
# EPERM, and the source's kernel also sends itself a Port Unreachable that
# quotes the refused request, which reaches the tracer's socket like any
# answer. A failed send is no answer, whatever arrives after it: all 30 rows
# read timed out, the trace ends normally, and so on every run, over both
# socket kinds (as in socket_kinds.sh).
# Usage: reject_rule.sh HOPTRACE (destination 198.18.5.1, follow-up pings off)
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
hoptrace=$1
lab_init
lab_chain 4
program=$(lab_copy_tracer "$hoptrace")

ip netns exec "$LAB_SRC" nft -f - <<'EOF' || lab_fatal "nft on src"
table ip htlab {
  chain output { type filter hook output priority 0; policy accept; icmp type echo-request reject; }
}
EOF

for run in raw datagram; do
  lab_want_begin "$run"
  lab_want_banner "$run" "$LAB_DST_ADDR"
  for k in $(seq 1 30); do lab_want_timed_out_row "$run" "$k"; done
  lab_want_closing "$run"
done

# reject_run RUN root|user: the trace, and a check that the rule refused its
# requests and that its Port Unreachables came back to the source.
reject_run() {
  local run=$1 who=$2 unreachables
  unreachables=$(lab_icmp_counter InDestUnreachs)
  lab_run "$run" "$who" "$program"
  unreachables=$(($(lab_icmp_counter InDestUnreachs) - unreachables))
  if [ "$unreachables" -gt 0 ]; then
    lab_ok "$run: the rule refused the requests and the source got $unreachables Port Unreachables"
  else
    lab_fail "$run: the source got no Port Unreachable: the rule did not refuse the requests"
  fi
}

lab_ping_group_range closed
reject_run raw root
lab_expect raw 0 "root over a raw socket: 30 rows timed out, then the closing lines"

lab_ping_group_range open
reject_run datagram user
lab_expect datagram 0 "an ordinary user over a datagram socket: the same rows"

lab_finish
