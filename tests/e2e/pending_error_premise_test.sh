#!/usr/bin/env bash
# Runs pending_error_premise (what the simulated kernel assumes of a ping
# socket's pending error and error queue) as nobody, in a network namespace
# of its own: 198.18.0.1 on a veth whose other end answers no neighbour
# solicitation, so that a request to 198.18.0.3 brings a Host Unreachable
# from this host within a fraction of a second.
# Usage: pending_error_premise_test.sh PROGRAM
set -u
program=$1

# shellcheck source=tests/lab/namespaces.sh
source "$(dirname "$0")/../lab/namespaces.sh"
# shellcheck source=tests/e2e/e2e_check.sh
source "$(dirname "$0")/e2e_check.sh"
[ "$(id -u)" = 0 ] || skip_or_fail "needs root for a network namespace"
command -v ip >/dev/null || skip_or_fail "needs ip (iproute2)"
command -v setpriv >/dev/null || skip_or_fail "needs setpriv (util-linux)"

e2e_veth_namespace htpend
ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="0 2147483647" \
  net.ipv4.neigh.v0.retrans_time_ms=100 net.ipv4.neigh.v0.mcast_solicit=1 \
  net.ipv4.neigh.v0.app_solicit=0

cp "$program" "$tmp/"
chmod 0755 "$tmp" "$tmp"/*
if ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 --clear-groups \
    "$tmp/$(basename "$program")" >"$tmp/out" 2>&1; then
  e2e_ok "a ping socket's pending error and error queue behave as the world assumes"
else
  e2e_fail "a ping socket's pending error and error queue"
  sed 's/^/  /' "$tmp/out"
fi
e2e_finish
