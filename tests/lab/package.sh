#!/usr/bin/env bash
# The Debian package as installed, beside the system's own ping: the tracer
# at /usr/bin/hoptrace (destination 198.18.2.1, follow-up pings on, size 5,
# count 5), its ICMP library and ping in PRIVATE_DIR, both with cap_net_raw=ep,
# on the chain of one router with the datagram ICMP socket closed:
#   - as an ordinary user and as root, each follow-up block is the output of
#     the package's own ping, and standard error stays empty;
#   - as an ordinary user, started from that user's shell, with the
#     destination silent so that the probes wait out their time-outs, no
#     thread of the tracer holds a capability while its probes run, and no
#     thread of its ping while it sends; and the memory and descriptors of
#     both are closed to that user (each is non-dumpable);
#   - a hard link to the installed tracer, in a folder of that user's own
#     that holds another program's ping and ICMP library beside the link and
#     in the private folder's place relative to it, still takes its own
#     companions from PRIVATE_DIR; a hard link to its ping there pings with
#     its own code.
# Run by scripts/check_package.sh while the package is installed.
# Usage: package.sh PRIVATE_DIR
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
private=$1
tracer=/usr/bin/hoptrace
lab_init
link_base=""
# shellcheck disable=SC2317 # called by the trap
package_cleanup() {
  [ -n "$link_base" ] && rm -rf "$link_base"
  lab_cleanup
}
trap package_cleanup EXIT
# What a killed run left in /var/tmp (see the hard link below): a link that
# would keep the capability after the package is gone.
for dir in /var/tmp/htlab-*; do
  [ -d "$dir" ] && stale_owner "${dir##*/}" htlab- && rm -rf "$dir"
done
lab_chain 1
lab_ping_group_range closed

# The system's ping is there, under the name of the package's: the runs
# below show that it is never taken.
[ -x /usr/bin/ping ] || lab_fatal "no system ping in /usr/bin (iputils-ping)"

for who in user root; do
  lab_run "$who" "$who" "$tracer"
  lab_want_chain "$who" pinged
  lab_expect "$who" 0 "as $who, the installed tracer runs its own ping against every hop" \
    follow-up 5 5 "${LAB_ROUTER_ADDRS[@]}" "$LAB_DST_ADDR"
  lab_expect_quiet "$who" "as $who"
done

# capability_sets PID: every thread's capability sets but the bounding one
# (proc(5)), one line a thread, "TID CapInh CapPrm CapEff CapAmb".
capability_sets() {
  local task
  for task in /proc/"$1"/task/*; do
    awk -v tid="${task##*/}" '
      /^Cap(Inh|Prm|Eff|Amb):/ { sets = sets " " $2 }
      END { if (sets != "") print tid sets }' "$task/status" 2>/dev/null
  done
}
# expect_no_capability WHAT PID MIN_THREADS: PID runs with at least
# MIN_THREADS threads, none of which holds a capability.
expect_no_capability() {
  local sets held
  sets=$(capability_sets "$2")
  held=$(grep -v ' 0000000000000000 0000000000000000 0000000000000000 0000000000000000$' <<<"$sets")
  if [ "$(grep -c . <<<"$sets")" -lt "$3" ]; then
    lab_fail "$1: fewer than $3 threads to look at"
    sed 's/^/  /' <<<"$sets"
  elif [ -n "$held" ]; then
    lab_fail "$1: threads hold capabilities (tid, inheritable, permitted, effective, ambient)"
    sed 's/^/  /' <<<"$held"
  else
    lab_ok "$1 (threads: $(grep -c . <<<"$sets"))"
  fi
}
# open_to_user PID: what of PID the ordinary user may open, "fds" (its
# /proc/PID/fd, PTRACE_MODE_READ) and "mem" (its /proc/PID/mem,
# PTRACE_MODE_ATTACH; proc(5)), one a line.
open_to_user() {
  # shellcheck disable=SC2016 # the user's shell expands them
  "${LAB_AS_USER[@]}" sh -c 'ls "/proc/$0/fd" >/dev/null 2>&1 && echo fds
    (exec 3<"/proc/$0/mem") 2>/dev/null && echo mem' "$1"
}
# expect_closed WHAT PID: a process that gained a capability at its exec is
# non-dumpable, so its memory and descriptors are closed to the user who
# started it, and its /proc files are root's.
expect_closed() {
  local open owner
  open=$(open_to_user "$2" | tr '\n' ' ')
  owner=$(stat -c %u "/proc/$2/fd")
  if [ -z "$open" ] && [ "$owner" = 0 ]; then
    lab_ok "$1: its memory and descriptors are closed to the user who started it"
  else
    lab_fail "$1: the user who started it may open: ${open:-nothing}; /proc/$2/fd is uid $owner's"
  fi
}
# The same user's own process that holds nothing stays open to that user:
# the check above sees the program's state, not a lock-down of /proc.
"${LAB_AS_USER[@]}" sleep 30 &
plain=$!
LAB_PIDS+=("$plain")
for _ in $(seq 200); do
  [ "$(readlink "/proc/$plain/exe" 2>/dev/null)" = "$(command -v sleep)" ] && break
  sleep 0.05
done
[ "$(open_to_user "$plain" | tr '\n' ' ')" = "fds mem " ] ||
  lab_fatal "an ordinary user cannot open the memory and descriptors of a process of its own here"
kill "$plain"

# wait_for WHAT COMMAND...: COMMAND succeeds within 10 s, or the scenario fails.
wait_for() {
  local what=$1
  shift
  for _ in $(seq 200); do
    "$@" && return 0
    sleep 0.05
  done
  lab_fatal "$what did not happen within 10 s"
}
# The conditions for wait_for, which calls them.
# shellcheck disable=SC2317
runs_program() { [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$2" ]; }
# shellcheck disable=SC2317
thread_count_over() { [ "$(find /proc/"$1"/task -mindepth 1 -maxdepth 1 | wc -l)" -gt "$2" ]; }
# shellcheck disable=SC2317
replied() { grep -q "^Reply from $1: " "$LAB_TMP/silent.out"; }

# The probes to the silent destination wait 3 s each: the 90 probe threads,
# the main thread and the ICMP library's receiver are all there to look at.
lab_drop_echo_requests dst
(cd / && exec ip netns exec "$LAB_SRC" "${LAB_AS_USER[@]}" "$tracer" \
  >"$LAB_TMP/silent.out" 2>"$LAB_TMP/silent.err" </dev/null) &
run=$!
LAB_PIDS+=("$run")
wait_for "the tracer's start" runs_program "$run" "$tracer"
wait_for "the probes' start" thread_count_over "$run" 30
expect_no_capability "as an ordinary user, no thread of the tracer holds a capability while its probes run" "$run" 31
expect_closed "the running tracer" "$run"
wait_for "the follow-up ping's first reply" replied "${LAB_ROUTER_ADDRS[0]}"
ping=$(pgrep -P "$run" -x ping) || lab_fatal "no ping under the tracer"
[ "$(readlink "/proc/$ping/exe")" = "$private/ping" ] ||
  lab_fail "the tracer's ping is $(readlink "/proc/$ping/exe"), not $private/ping"
expect_no_capability "its ping holds none while it sends its requests" "$ping" 2
expect_closed "its running ping" "$ping"
expect_no_capability "nor does the tracer while its ping runs" "$run" 1
wait "$run"
echo $? >"$LAB_TMP/silent.status"
lab_want_silent_destination silent
# The closing lines follow the ping blocks: take them back from the rows' template.
head -c -"$(printf '\n\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.\n\n' | wc -c)" "$LAB_TMP/silent.want" >"$LAB_TMP/silent.rows"
mv "$LAB_TMP/silent.rows" "$LAB_TMP/silent.want"
lab_expect silent 0 "the run to the silent destination pings the router" \
  follow-up 5 5 "${LAB_ROUTER_ADDRS[0]}"
lab_expect_quiet silent "to the silent destination"
lab_clear_filters dst

# A hard link keeps the file's capability. It is made here by root, in a
# folder of the ordinary user's own on the file system of /usr/bin; where
# fs.protected_hardlinks is 0 that user could make it alike.
relative=$(realpath -m --relative-to=/usr/bin "$private")
for base in "$LAB_TMP" /var/tmp; do
  link_base=$(mktemp -d "$base/${LAB_PREFIX}link-XXXXXX") || continue
  # The user's own files first: a chown of the link would be one of the
  # installed file, and would take its capability away.
  lab_plant_strangers "$link_base/bin" "$link_base/bin/$relative"
  chmod -R a+rX "$link_base"
  chown -R "$LAB_NOBODY:$LAB_NOBODY" "$link_base"
  ln "$tracer" "$link_base/bin/hoptrace" 2>/dev/null && break
  rm -rf "$link_base"
  link_base=""
done
[ -n "$link_base" ] || lab_fatal "cannot hard-link $tracer in $LAB_TMP or /var/tmp (another file system)"
getcap "$link_base/bin/hoptrace" | grep -q 'cap_net_raw[=+]ep' ||
  lab_fatal "the hard link lost the capability: $(getcap "$link_base/bin/hoptrace")"
lab_run link user "$link_base/bin/hoptrace"
lab_want_chain link pinged
lab_expect link 0 "a hard link with the capability takes its companions from $private" \
  follow-up 5 5 "${LAB_ROUTER_ADDRS[@]}" "$LAB_DST_ADDR"
lab_expect_quiet link "from a hard link beside another program's ping and ICMP library"

# ping's own hard link, with the capability, runs the package's own code:
# ping carries the ICMP library's code and loads nothing from beside it.
ln "$private/ping" "$link_base/bin/$relative/own-ping" ||
  lab_fatal "cannot hard-link $private/ping"
lab_run ping_link user "$link_base/bin/$relative/own-ping" "$LAB_DST_ADDR" -n 1
if [ "$(cat "$LAB_TMP/ping_link.status")" = 0 ] && ! grep -q stranger "$LAB_TMP/ping_link.err" &&
  grep -q "^Reply from $LAB_DST_ADDR: " "$LAB_TMP/ping_link.out"; then
  lab_ok "a hard link to the installed ping beside another program's ICMP library pings with its own"
else
  lab_fail "a hard link to the installed ping: status $(cat "$LAB_TMP/ping_link.status")"
  sed 's/^/  /' "$LAB_TMP/ping_link.out" "$LAB_TMP/ping_link.err"
fi
lab_finish
