#!/usr/bin/env bash
# The tracer against stand-in ICMP libraries, without any network: the two
# library failures, a library without all of its entry points, and the order
# in which a completed run releases the library.
set -u
program=$1
fakes=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# run_with LIBRARY: a copy of the tracer with LIBRARY beside it ("" for none).
run_with() {
  rm -rf "$tmp/run" && mkdir "$tmp/run"
  cp "$program" "$tmp/run/hoptrace"
  [ -n "$1" ] && cp "$fakes/lib$1.so" "$tmp/run/libhoptrace_icmp.so"
  "$tmp/run/hoptrace" >"$tmp/out" 2>"$tmp/err" </dev/null
  echo $? >"$tmp/status"
}

check() {
  local name=$1 status=$2 expected=$3
  if [ "$(cat "$tmp/status")" != "$status" ] || ! cmp -s "$tmp/out" "$expected"; then
    echo "FAIL $name: status $(cat "$tmp/status") (want $status)"
    echo "--- want"; od -c "$expected" | head -20
    echo "--- got"; od -c "$tmp/out" | head -20
    echo "--- stderr"; head -5 "$tmp/err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

banner='traceroute to 198.18.1:'

run_with ""
printf '%s\n\nfail to load icmp.dll\n' "$banner" >"$tmp/want"
check "no library beside the program" 255 "$tmp/want"

run_with fake_icmp_no_send_echo
check "a library without an entry point" 255 "$tmp/want"

run_with fake_icmp_no_handle
printf '%s\n\n\tUnable to open ICMP file.\n' "$banner" >"$tmp/want"
check "a library that cannot open its handle" 255 "$tmp/want"

run_with fake_icmp_answering
{
  printf '%s\n\n' "$banner"
  printf ' 1\t<1ms\t<1ms\t<1ms\t198.18.0.101\t\n\n'
  printf ' 2\t<1ms\t<1ms\t<1ms\t198.18.0.102\t\n\n'
  printf ' 3\t 2ms\t 2ms\t 2ms\t198.18.0.1\t\n\n'
  printf '\n\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.\n\n'
} >"$tmp/want"
check "a completed run shows the rows the library answered" 0 "$tmp/want"
# The handle is closed once, after all 90 sends have returned, and only then
# is the library unloaded.
if ! grep -q '^closed: sends=90 in_flight=0 most_in_flight=' "$tmp/err" ||
   [ "$(grep -c . "$tmp/err")" != 2 ] || [ "$(sed -n 2p "$tmp/err")" != unloaded ]; then
  echo "FAIL release order:"; cat "$tmp/err"; failures=$((failures + 1))
else
  echo "ok   release order: $(head -1 "$tmp/err")"
fi

echo "$failures failed"
[ "$failures" = 0 ]
