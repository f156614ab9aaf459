#!/usr/bin/env bash
# The tracer against stand-in ICMP libraries, without any network: the two
# library failures, a library without all of its entry points, and the order
# in which a completed run releases the library.
set -u
program=$1
fakes=$2
# shellcheck source=tests/e2e/e2e_check.sh
source "$(dirname "$0")/e2e_check.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

companions=${HOPTRACE_PRIVATE_DIR_FROM_BIN:?the ICMP library folder relative to the program}

# run_with LIBRARY: a copy of the tracer with LIBRARY in its companion folder
# ("" for none).
run_with() {
  rm -rf "$tmp/run" && mkdir -p "$tmp/run/bin" "$tmp/run/bin/$companions"
  cp "$program" "$tmp/run/bin/hoptrace"
  [ -n "$1" ] && cp "$fakes/lib$1.so" "$tmp/run/bin/$companions/libhoptrace_icmp.so"
  "$tmp/run/bin/hoptrace" >"$tmp/out" 2>"$tmp/err" </dev/null
  echo $? >"$tmp/status"
}

# check NAME STATUS EXPECTED-OUTPUT-FILE: the last run.
check() { e2e_check "$1" "$(cat "$tmp/status")" "$2" "$3" "$tmp/out" "$tmp/err"; }

# closes_nothing NAME: a start-up failure ends the process without releasing
# anything first: the library sees no close, only its unloading at the end of
# the process.
closes_nothing() {
  if [ "$(cat "$tmp/err")" = "unloaded: closes=0" ]; then
    e2e_ok "$1"
  else
    e2e_fail "$1:"; cat "$tmp/err"
  fi
}

banner='traceroute to 198.18.1:'

run_with ""
printf '%s\n\nfail to load icmp.dll\n' "$banner" >"$tmp/want"
check "no library in the companion folder" 255 "$tmp/want"

run_with fake_icmp_no_send_echo
check "a library without an entry point" 255 "$tmp/want"
closes_nothing "a library without an entry point is never closed"

run_with fake_icmp_no_handle
printf '%s\n\n\tUnable to open ICMP file.\n' "$banner" >"$tmp/want"
check "a library that cannot open its handle" 255 "$tmp/want"
closes_nothing "a failed start-up closes nothing before its exit"

run_with fake_icmp_answering
{
  printf '%s\n\n' "$banner"
  printf ' 1\t<1ms\t<1ms\t<1ms\t198.18.0.101\t\n\n'
  printf ' 2\t<1ms\t<1ms\t<1ms\t198.18.0.102\t\n\n'
  printf ' 3\t 2ms\t 2ms\t 2ms\t198.18.0.1\t\n\n'
  printf '\n\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.\n\n'
} >"$tmp/want"
check "a completed run shows the rows the library answered" 0 "$tmp/want"
# Each of the 90 requests was a probe as the binding prescribes (its data
# filled by bind_icmp); the handle is closed once, after all 90 sends have
# returned, and only then is the library unloaded.
if ! grep -q '^closed: sends=90 unlike_a_probe=0 in_flight=0 most_in_flight=' "$tmp/err" ||
   [ "$(grep -c . "$tmp/err")" != 2 ] || [ "$(sed -n 2p "$tmp/err")" != "unloaded: closes=1" ]; then
  e2e_fail "requests and release order:"; cat "$tmp/err"
else
  e2e_ok "requests and release order: $(head -1 "$tmp/err")"
fi

e2e_finish
