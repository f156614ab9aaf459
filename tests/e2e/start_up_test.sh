#!/usr/bin/env bash
# The start of a run on the real binaries: the banner in both forms, a name
# that does not resolve, settings that reach the program unchanged, names
# outside ASCII in UTF-8 and in code page 936, and a sandbox that refuses
# every change of capabilities (capset), which ends the run of a program
# that holds some, the tracer's and its ping's, before anything else, and
# stops no run that holds none. Names are resolved inside a
# namespace whose own hosts file and resolver configuration this test writes,
# so that no query leaves it; the one address in use, 198.18.0.1, lives on
# the namespace's loopback.
set -u
bin=$1
long_name=$2

# shellcheck source=tests/lab/namespaces.sh
source "$(dirname "$0")/../lab/namespaces.sh"
# shellcheck source=tests/e2e/e2e_check.sh
source "$(dirname "$0")/e2e_check.sh"
[ "$(id -u)" = 0 ] || skip_or_fail "needs root for a network namespace"
command -v ip >/dev/null || skip_or_fail "needs ip (iproute2)"
command -v cc >/dev/null || skip_or_fail "needs cc (gcc) for the sandbox that refuses capset"
companions=${HOPTRACE_PRIVATE_DIR_FROM_BIN:?the ICMP library folder relative to the program}
ping_dir=${HOPTRACE_PING_DIR_FROM_BIN:?the ping folder relative to the program}

ns="hte2e-$$"
cleanup() {
  ip netns del "$ns" 2>/dev/null
  rm -rf "/etc/netns/$ns"
  blackhole_off
}
trap cleanup EXIT
# Namespaces of earlier runs that were killed before their own cleanup.
clean_stale_namespaces hte2e-

blackhole_on || skip_or_fail "cannot route 198.18.0.0/15 into a blackhole"
ip netns add "$ns" || skip_or_fail "cannot make a network namespace"
mkdir -p "/etc/netns/$ns"
# The names outside ASCII, as their bytes; the build makes them from the
# same bytes (tests/e2e/CMakeLists.txt).
utf8_name=$(printf 'b\xc3\xbccher.lab.test')
cp936_name=$(printf '\xc2\xb7\xd3\xc9\xc6\xf7.lab.test')
# hosts_file [NAME...]: the namespace's hosts file, with host.lab.test, the
# long name and each NAME on 198.18.0.1. ip netns exec puts it in place
# afresh for every run.
hosts_file() {
  {
    printf '127.0.0.1 localhost\n198.18.0.1 host.lab.test\n198.18.0.1 %s\n' "$long_name"
    for name in "$@"; do printf '198.18.0.1 %s\n' "$name"; done
  } >"/etc/netns/$ns/hosts"
}
hosts_file "$utf8_name" "$cp936_name"
printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$ns/resolv.conf"
ip -n "$ns" link set lo up
ip -n "$ns" addr add 198.18.0.1/32 dev lo

tmp=$(mktemp -d)
trap 'cleanup; rm -rf "$tmp"' EXIT

# expect NAME STATUS PROGRAM EXPECTED-OUTPUT-FILE
expect() {
  ip netns exec "$ns" "$bin/$3" >"$tmp/out" 2>"$tmp/err" </dev/null
  e2e_check "$1" "$?" "$2" "$4" "$tmp/out" "$tmp/err"
}

# The destination's row, its empty line, and the closing lines.
rest=$(printf ' 1\t 0ms\t 0ms\t 0ms\t198.18.0.1\t\n\n\n\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.')

printf 'Invalid IP or domain name: no-such-host.lab.test\n' >"$tmp/want"
expect "a name that does not resolve" 255 hoptrace_e2e_unresolvable "$tmp/want"

# The destination's own $(id) and `id`, as text.
# shellcheck disable=SC2016
printf 'Invalid IP or domain name: a "b" '"'"'c'"'"' ^d;e $(id) `id` %%PATH%% \\n*\n' >"$tmp/want"
expect "unusual settings reach the program unchanged" 255 hoptrace_e2e_unusual "$tmp/want"

# The destination answers every probe at once: one row, then the closing lines.
printf 'traceroute to 198.18.1:\n\n%s\n\n' "$rest" >"$tmp/want"
expect "a short address form keeps its text in the banner" 0 hoptrace_e2e_short_form "$tmp/want"

printf 'traceroute to host.lab.test(198.18.0.1):\n\n%s\n\n' "$rest" >"$tmp/want"
expect "a name shows its address in the banner" 0 hoptrace_e2e_name "$tmp/want"

printf 'traceroute to %s(198.18.0.1):\n\n%s\n\n' "$long_name" "$rest" >"$tmp/want"
expect "a long name arrives whole" 0 hoptrace_e2e_long_name "$tmp/want"

# Bytes of 0x80 and above reach the program as they stand: in the banner,
# and in the failure message once the names no longer resolve.
# non_ascii_banner / non_ascii_failure FORM NAME PROGRAM
non_ascii_banner() {
  printf 'traceroute to %s(198.18.0.1):\n\n%s\n\n' "$2" "$rest" >"$tmp/want"
  expect "a $1 name shows byte for byte in the banner" 0 "$3" "$tmp/want"
}
non_ascii_failure() {
  printf 'Invalid IP or domain name: %s\n' "$2" >"$tmp/want"
  expect "a $1 name shows byte for byte in the failure message" 255 "$3" "$tmp/want"
}
non_ascii_banner UTF-8 "$utf8_name" hoptrace_e2e_utf8_name
non_ascii_banner "code page 936" "$cp936_name" hoptrace_e2e_cp936_name
hosts_file
non_ascii_failure UTF-8 "$utf8_name" hoptrace_e2e_utf8_name
non_ascii_failure "code page 936" "$cp936_name" hoptrace_e2e_cp936_name

# A sandbox that refuses capset (tests/lab/refuse_capset.c). Root holds
# every capability: the tracer and its ping cannot give them up, so each
# ends at once, before it resolves its destination, with one message and
# status -1.
cc -o "$tmp/refuse_capset" "$(dirname "$0")/../lab/refuse_capset.c" ||
  skip_or_fail "cannot build tests/lab/refuse_capset.c"
hosts_file
printf 'hoptrace: capset: Operation not permitted\n' >"$tmp/want"
ip netns exec "$ns" "$tmp/refuse_capset" "$bin/hoptrace_e2e_name" >"$tmp/out" 2>"$tmp/err" </dev/null
e2e_check "as root, a capset that the sandbox refuses ends the run" "$?" 255 "$tmp/want" "$tmp/out" \
  "$tmp/err"
: >"$tmp/want"
ip netns exec "$ns" "$tmp/refuse_capset" "$bin/$ping_dir/ping" host.lab.test -n 1 \
  >"$tmp/out" 2>"$tmp/err" </dev/null
status=$?
if e2e_check "as root, the sandbox's refusal ends ping too" "$status" 255 "$tmp/want" "$tmp/out" \
  "$tmp/err"; then
  [ "$(cat "$tmp/err")" = "ping: capset: Operation not permitted" ] ||
    e2e_fail "ping's message under the sandbox: $(cat "$tmp/err")"
fi
# An ordinary user holds nothing to give up, and traces over the datagram
# socket that the namespace lets every group open: the sandbox changes
# nothing. The copies are readable by that user, laid out as in the build.
mkdir -p "$tmp/programs/bin/$companions" "$tmp/programs/bin/$ping_dir"
cp "$bin/hoptrace_e2e_name" "$tmp/programs/bin/"
cp "$bin/$companions/libhoptrace_icmp.so" "$tmp/programs/bin/$companions/"
cp "$bin/$ping_dir/ping" "$tmp/programs/bin/$ping_dir/"
chmod -R a+rX "$tmp"
ip netns exec "$ns" sysctl -qw net.ipv4.ping_group_range="0 2147483647"
printf 'traceroute to host.lab.test(198.18.0.1):\n\n%s\n\n' "$rest" >"$tmp/want"
ip netns exec "$ns" "$tmp/refuse_capset" -u 65534 "$tmp/programs/bin/hoptrace_e2e_name" \
  >"$tmp/out" 2>"$tmp/err" </dev/null
e2e_check "an ordinary user without capabilities traces in that sandbox" "$?" 0 "$tmp/want" \
  "$tmp/out" "$tmp/err"

e2e_finish
