#!/usr/bin/env bash
# The real ICMP library under its callers' use, over both socket kinds, in a
# network namespace of its own: 198.18.0.1 is the namespace's own address,
# which answers; 198.18.0.2 is a neighbour that is not there (a permanent
# entry with an address no device has, on a veth whose other end holds no
# address), so a request to it leaves and never gets an answer.
#   - load, use and unload, 100 times (in the AddressSanitizer build its
#     leak check sees anything left behind);
#   - 90 sends at once on one handle, each answered with its own data;
#   - a close while sends wait: they return 0 at once, and nothing of the
#     handle is used after it is gone;
#   - a send to the silent neighbour times out after its time-out, and well
#     before twice it; so do ten at once with the C library's monotonic
#     clock moved 5 s back or forth (the time shim), which the C++ library
#     reads its verdict on a timed wait from;
#   - a child made by fork can neither close nor use the parent's handle,
#     nor hang in the library for a lock that another thread of the parent
#     held at the fork (500 children, while four threads call the library);
#   - ping, out of descriptors, names that cause.
# Usage: icmp_library_use_test.sh DRIVER LIBRARY PING SHIM
set -u
driver=$1
library=$2
ping=$3
shim=$4

# shellcheck source=tests/lab/namespaces.sh
source "$(dirname "$0")/../lab/namespaces.sh"
# shellcheck source=tests/e2e/e2e_check.sh
source "$(dirname "$0")/e2e_check.sh"
[ "$(id -u)" = 0 ] || skip_or_fail "needs root for a network namespace"
command -v ip >/dev/null || skip_or_fail "needs ip (iproute2)"
command -v setpriv >/dev/null || skip_or_fail "needs setpriv (util-linux)"

e2e_veth_namespace hticmp
ip -n "$ns" neigh add 198.18.0.2 lladdr 02:00:c6:12:00:02 dev v0 nud permanent

# Copies everyone may read, for the run as an ordinary user.
cp "$driver" "$library" "$shim" "$tmp/"
chmod 0755 "$tmp" "$tmp"/*
driver="$tmp/$(basename "$driver")"
library="$tmp/$(basename "$library")"
shim="$tmp/$(basename "$shim")"

# check WHO WHAT ARG...: the driver as root (raw socket, since the new
# namespace's ping_group_range is closed) or as nobody with it open
# (datagram socket), in the environment of DRIVER_ENV (VAR=VALUE...).
DRIVER_ENV=()
check() {
  local who=$1 what=$2 status
  shift 2
  if [ "$who" = root ]; then
    ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="1 0"
    ip netns exec "$ns" env "${DRIVER_ENV[@]}" "$driver" "$library" "$@" >"$tmp/out" 2>&1
  else
    ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
    ip netns exec "$ns" setpriv --reuid=65534 --regid=65534 --clear-groups \
      env "${DRIVER_ENV[@]}" "$driver" "$library" "$@" >"$tmp/out" 2>&1
  fi
  status=$?
  if [ "$status" = 0 ] && [ ! -s "$tmp/out" ]; then
    e2e_ok "$what ($who)"
  else
    e2e_fail "$what ($who): exit $status"
    sed 's/^/  /' "$tmp/out" | head -40
  fi
}

for who in root nobody; do
  check "$who" "load, use and unload 100 times" cycles 100 198.18.0.1
  check "$who" "90 sends at once on one handle" concurrent 90 198.18.0.1
  check "$who" "close while sends wait" close-while-waiting 198.18.0.1 198.18.0.2
  check "$who" "a silent address times out after 1000 ms" time-out 1000 198.18.0.2
  # In the AddressSanitizer build the shim comes before the sanitizer's
  # runtime, which that runtime allows only when told.
  for shift in -5000 5000; do
    DRIVER_ENV=(LD_PRELOAD="$shim" HTTEST_SHIFT_CLOCK=monotonic HTTEST_SHIFT_MS="$shift"
      ASAN_OPTIONS=verify_asan_link_order=0)
    check "$who" "10 calls at once to a silent address time out after 300 ms, the C library's monotonic clock moved $shift ms" \
      time-out 300 198.18.0.2 10
    DRIVER_ENV=()
  done
  check "$who" "500 forked children neither use nor hang on the parent's handle" \
    fork 500 198.18.0.1
done

# Four descriptors: standard input, output and error and the library's
# stop signal; the socket finds none left. Whatever else the test inherited
# is closed first.
# shellcheck disable=SC2016 # the inner script's $ are its own
ip netns exec "$ns" bash -c 'for fd in /proc/self/fd/*; do
    n=${fd##*/}; [ "$n" -gt 2 ] && eval "exec $n>&-"; done
  exec prlimit --nofile=4 "$0" 198.18.0.1 -n 1' "$ping" >"$tmp/out" 2>"$tmp/err"
status=$?
if [ "$status" = 2 ] && [ "$(cat "$tmp/err")" = "ping: socket: Too many open files" ]; then
  e2e_ok "ping out of descriptors names the cause"
else
  e2e_fail "ping out of descriptors: exit $status (want 2), standard error:"
  sed 's/^/  /' "$tmp/err"
fi
e2e_finish
