#!/usr/bin/env bash
# A whole run under what its surroundings may do to it, on the real binaries,
# inside a network namespace of its own whose loopback holds the destination
# 198.18.0.1 (one row, then one follow-up ping):
#   - libraries planted for the follow-up ping: an ICMP library through
#     LD_LIBRARY_PATH, in a folder it names or in the current folder through
#     an empty element, and a C++ runtime library in the current folder;
#   - a standard output that is full or closed, for the tracer (at the end of
#     a run and after a start-up failure) and for ping, and a standard input
#     and error that are closed;
#   - probe threads that cannot start (RLIMIT_NPROC);
#   - TERM, INT and HUP to the tracer's pid while its ping runs, and INT to
#     its whole process group;
#   - the tracer run through the dynamic loader, whose file /proc/self/exe
#     then names, and without /proc at all.
# Usage: run_environment_test.sh BIN_DIR FAKE_ICMP_DIR PING_SIZE, with the
# ICMP library's and the ping's folders relative to BIN_DIR in
# HOPTRACE_PRIVATE_DIR_FROM_BIN and HOPTRACE_PING_DIR_FROM_BIN;
# PING_SIZE is the programs' ping size, their ping count is 1 or 30
set -u
bin=$1
fakes=$2
ping_size=$3
companions=${HOPTRACE_PRIVATE_DIR_FROM_BIN:?the ICMP library folder relative to the program}
ping_dir=${HOPTRACE_PING_DIR_FROM_BIN:?the ping folder relative to the program}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/lab/namespaces.sh
source "$here/../lab/namespaces.sh"
# shellcheck source=tests/e2e/e2e_check.sh
source "$here/e2e_check.sh"
[ "$(id -u)" = 0 ] || skip_or_fail "needs root for a network namespace"
for tool in ip python3 setpriv prlimit pgrep readelf unshare; do
  command -v "$tool" >/dev/null || skip_or_fail "needs $tool"
done

ns="hte2e-$$"
tmp=""
pings=()
cleanup() {
  local pid
  for pid in "${pings[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  blackhole_off
  [ -n "$tmp" ] && rm -rf "$tmp"
}
trap cleanup EXIT
clean_stale_namespaces hte2e-

blackhole_on || skip_or_fail "cannot route 198.18.0.0/15 into a blackhole"
ip netns add "$ns" || skip_or_fail "cannot make a network namespace"
ip -n "$ns" link set lo up
ip -n "$ns" addr add 198.18.0.1/32 dev lo
tmp=$(mktemp -d "/tmp/hte2e-$$-XXXXXX")
chmod 0755 "$tmp"

once="$bin/hoptrace_e2e_ping_once"
long="$bin/hoptrace_e2e_ping_long"
# The row of the destination, which answers at TTL 1, as lab_check.py reads a
# template (@D@: the destination's time cell).
printf 'traceroute to 198.18.0.1:\n\n 1\t@D@\t@D@\t@D@\t198.18.0.1\t\n\n' >"$tmp/rows"

# in_ns NAME COMMAND...: COMMAND in the namespace from the current folder,
# with its output in $tmp/NAME.out and .err and its status in $tmp/NAME.status.
in_ns() {
  local name=$1
  shift
  ip netns exec "$ns" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null
  echo $? >"$tmp/$name.status"
}

# check NAME WANT_STATUS WANT_ERR: the run NAME ended with WANT_STATUS and
# wrote exactly WANT_ERR (and a line end) on standard error; nothing when
# WANT_ERR is empty.
check() {
  local name=$1 want_status=$2 want_err=$3 status
  status=$(cat "$tmp/$name.status")
  if [ -n "$want_err" ]; then printf '%s\n' "$want_err" >"$tmp/$name.want_err"; else : >"$tmp/$name.want_err"; fi
  if [ "$status" = "$want_status" ] && cmp -s "$tmp/$name.err" "$tmp/$name.want_err"; then
    return 0
  fi
  e2e_fail "$name: status $status (want $want_status), standard error below"
  echo "--- want stderr"; cat "$tmp/$name.want_err"
  echo "--- got stderr"; head -5 "$tmp/$name.err"
  return 1
}

# whole_run NAME: the run's standard output is a whole run, its ping's one
# reply included.
whole_run() {
  local report
  if report=$(python3 "$here/../lab/lab_check.py" follow-up "$tmp/rows" "$tmp/$1.out" "$ping_size" 1 \
    198.18.0.1); then
    return 0
  fi
  e2e_fail "$1: not a whole run"
  sed 's/^/  /' <<<"$report"
  return 1
}

# --- Libraries planted for ping. The stand-in ICMP library says on
# standard error that it was unloaded, so an empty standard error shows that
# it never was.
planted="$tmp/planted"
mkdir "$planted"
cp "$fakes/libfake_icmp_answering.so" "$planted/libhoptrace_icmp.so"
in_ns planted_named env LD_LIBRARY_PATH="$planted" "$once"
check planted_named 0 "" && whole_run planted_named &&
  e2e_ok "ping ignores an ICMP library in a folder that LD_LIBRARY_PATH names"
(cd "$planted" && in_ns planted_here env LD_LIBRARY_PATH=/nonexistent: "$once")
check planted_here 0 "" && whole_run planted_here &&
  e2e_ok "ping ignores an ICMP library that an empty element finds in the current folder"
# Without the variable no library at all comes from the current folder: a
# file there under the name of one of ping's C++ runtime libraries is no
# library at all.
printf 'not a library' >"$planted/libgcc_s.so.1"
(cd "$planted" && in_ns planted_runtime "$once")
check planted_runtime 0 "" && whole_run planted_runtime &&
  e2e_ok "ping loads nothing from the current folder"

# --- How it is started. Run through the dynamic loader, /proc/self/exe
# names the loader; without /proc there is no /proc/self/exe at all. Either
# way it finds its companions beside its own file, and its ping runs.
# Under AddressSanitizer, LeakSanitizer takes the loader's own bookkeeping
# of the ICMP library's load for a leak when the loader runs as the
# program: off for that run alone, its words in a file of their own, so that
# standard error is the program's (an error still fails the status). A
# sanitizer cannot run without /proc (it reads its options and stops the
# threads there), so the run without /proc is the plain build's alone.
loader=$(readelf -l "$once" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
in_ns through_loader env "ASAN_OPTIONS=detect_leaks=0:log_path=$tmp/through_loader.sanitizer" \
  "$loader" "$once"
check through_loader 0 "" && whole_run through_loader &&
  e2e_ok "run through the dynamic loader ($loader), it finds its companions"
if [ -n "${HOPTRACE_SANITIZE:-}" ]; then
  echo "--   without /proc: not run under a sanitizer ($HOPTRACE_SANITIZE), which needs /proc"
else
  # shellcheck disable=SC2016 # the inner shell expands it
  in_ns without_proc unshare --mount sh -c 'umount -l /proc && exec "$0"' "$once"
  check without_proc 0 "" && whole_run without_proc &&
    e2e_ok "without /proc, it finds its companions and its ping runs"
fi

# --- Standard output full or closed. The run goes on to its end, then says
# once that its report is lost.
ip netns exec "$ns" "$once" >/dev/full 2>"$tmp/full.err" </dev/null
echo $? >"$tmp/full.status"
check full 1 "hoptrace: the report could not be written to standard output: No space left on device" &&
  e2e_ok "a full standard output is said at the end, with status 1"
# A start-up failure's message goes the same way: a copy without its
# companion folder.
mkdir "$tmp/alone"
cp "$once" "$tmp/alone/hoptrace"
ip netns exec "$ns" "$tmp/alone/hoptrace" >/dev/full 2>"$tmp/alone_full.err" </dev/null
echo $? >"$tmp/alone_full.status"
check alone_full 255 "hoptrace: the report could not be written to standard output: No space left on device" &&
  e2e_ok "a start-up failure into a full standard output is said too, with status 255"
# (The inner shells expand their own $0.)
# shellcheck disable=SC2016
in_ns closed bash -c 'exec "$0" >&-' "$once"
check closed 1 "hoptrace: the report could not be written to standard output: Bad file descriptor" &&
  e2e_ok "a closed standard output is said at the end, with status 1"
# ping on its own: its status says that its lines are lost; nothing else
# takes its closed standard output (the ICMP library's descriptors would).
# shellcheck disable=SC2016
in_ns ping_closed bash -c 'exec "$0" 198.18.0.1 -n 1 >&-' "$bin/$ping_dir/ping"
check ping_closed 3 "" && e2e_ok "ping with a closed standard output ends with status 3"
# shellcheck disable=SC2016
in_ns closed_in_err bash -c 'exec "$0" <&- 2>&-' "$once"
check closed_in_err 0 "" && whole_run closed_in_err &&
  e2e_ok "closed standard input and error leave the report whole"

# --- Probe threads that cannot start: at most 21 threads for a user of its
# own, the main thread and 20 probes (fewer in a sanitizer build, whose
# runtime may keep a thread of its own); the stand-in that answers nothing
# holds each of them for its whole time-out. The probes that started are
# the first ones, in start order, and time out; the rest leave their cells
# empty, and no row has an address to ping.
uid=$((3000000 + $$ % 100000))
copy="$tmp/threads"
mkdir -p "$copy/bin" "$copy/bin/$companions"
cp "$once" "$copy/bin/hoptrace"
cp "$fakes/libfake_icmp_silent.so" "$copy/bin/$companions/libhoptrace_icmp.so"
chmod -R a+rX "$copy"
in_ns threads prlimit --nproc=21 setpriv --reuid="$uid" --regid="$uid" --clear-groups "$copy/bin/hoptrace"
grep -v '^closed: \|^unloaded: ' "$tmp/threads.err" >"$tmp/threads.err.own"
mv "$tmp/threads.err.own" "$tmp/threads.err"
started=$(tr -cd '*' <"$tmp/threads.out" | wc -c)
{
  printf 'traceroute to 198.18.0.1:\n\n'
  for row in $(seq 30); do
    line=$(printf '%2d\t' "$row")
    address="  "
    for probe in 0 1 2; do
      if [ $(((row - 1) * 3 + probe)) -lt "$started" ]; then
        line+=$' *\t'
        address="Request time out."
      else
        line+=$'  ms\t'
      fi
    done
    printf '%s%s\t\n\n' "$line" "$address"
  done
  printf '\n\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.\n\n'
} >"$tmp/threads.want"
if [ "$started" -lt 1 ] || [ "$started" -gt 20 ]; then
  e2e_fail "threads: $started probes started, want 1 to 20 under the limit"
else
  check threads 0 "hoptrace: $((90 - started)) of the 90 probes could not start: Resource temporarily unavailable" &&
    e2e_check "probes that cannot start leave their cells empty and are counted on standard error ($started started)" \
      0 0 "$tmp/threads.want" "$tmp/threads.out" "$tmp/threads.err"
fi

# --- Signals while the follow-up ping runs (thirty requests, a second
# apart). Job control gives every background run a process group of its own
# and leaves INT as it is (a shell without it ignores INT in background jobs).
set -m
# signalled RUN SIGNAL pid|group WHAT: starts the tracer, waits until its
# ping has begun, sends SIGNAL to the tracer's pid or to its process group;
# the tracer must end by that signal and leave no ping behind, and end within
# ENDED_WITHIN_S of the signal: the ping, which has 29 of its 30 seconds
# left, must have had the signal too, since the tracer waits for its end.
ENDED_WITHIN_S=10
signalled() {
  local run=$1 signal=$2 target=$3 what=$4 tracer ping="" status number sent took_ms
  ip netns exec "$ns" "$long" >"$tmp/$run.out" 2>"$tmp/$run.err" </dev/null &
  tracer=$!
  for _ in $(seq 200); do
    ping=$(pgrep -P "$tracer" -x ping) && grep -q '^Pinging ' "$tmp/$run.out" && break
    sleep 0.05
  done
  if [ -z "$ping" ]; then
    e2e_fail "$what: the tracer started no ping"
    kill -KILL "$tracer" 2>/dev/null
    wait "$tracer" 2>/dev/null
    return 1
  fi
  pings+=("$ping")
  sent=${EPOCHREALTIME/./}
  if [ "$target" = group ]; then kill "-$signal" -- "-$tracer"; else kill "-$signal" "$tracer"; fi
  wait "$tracer"
  status=$?
  took_ms=$(((${EPOCHREALTIME/./} - sent) / 1000))
  number=$(kill -l "$signal")
  if [ "$status" != $((128 + number)) ]; then
    e2e_fail "$what: status $status (want $((128 + number)))"
  elif kill -0 "$ping" 2>/dev/null; then
    e2e_fail "$what: the tracer has ended, its ping $ping runs on"
  elif [ "$took_ms" -ge $((ENDED_WITHIN_S * 1000)) ]; then
    e2e_fail "$what: the tracer ended $took_ms ms after the signal (want under ${ENDED_WITHIN_S} s): its ping ran on"
  else
    e2e_ok "$what"
  fi
}
signalled term TERM pid "TERM to the tracer ends its ping too"
signalled hup HUP pid "HUP to the tracer ends its ping too"
signalled int INT pid "INT to the tracer ends its ping too"
signalled group INT group "INT to the process group ends both"
# An interrupted ping still shows its statistics, before the tracer ends.
for run in int group; do
  if grep -q '^Ping statistics for 198.18.0.1:$' "$tmp/$run.out"; then
    e2e_ok "INT ($run): the ping's statistics are out when the tracer has ended"
  else
    e2e_fail "INT ($run): no ping statistics"
    cat "$tmp/$run.out"
  fi
done
set +m

e2e_finish
