#!/usr/bin/env bash
# The Debian package as installed, beside the system's own ping, in the
# route lab's chain of one router with the datagram ICMP socket closed, so
# that only the capability that the package grants can let an ordinary user
# trace. The package's files are the ones dpkg lists for it; its settings
# are the ones its manual page states (its destination a name, which the
# lab's hosts file gives the lab's destination, or that destination's own
# address; its follow-up pings on).
#   - The tracer and its ping have cap_net_raw=p: permitted, never in
#     effect at their start.
#   - As an ordinary user and as root, the tracer traces the chain, each
#     follow-up block is the output of the package's own ping, and standard
#     error stays empty; the ping by itself, as that user, pings.
#   - As that user, under strace (which gives the capability as the kernel
#     does for any user): no process of the run holds a capability in
#     effect from its exec until its own code raises it, and none opens a
#     file or a socket but the ICMP one, or resolves a name, while one is
#     in effect (effective_capabilities.awk); the tracer and its ping, and
#     the ping by itself with a name of the lab's hosts file.
#   - A copy of the installed files without the capability cannot open an
#     ICMP socket: "Unable to open ICMP file.", status 255.
#   - In a sandbox that refuses capset, the tracer's raise of its permitted
#     capability is refused: it ends after its banner with status 255, and
#     its ping by itself before its first line.
#   - As that user, started from that user's shell, with the destination
#     silent so that the probes wait out their time-outs, no thread of the
#     tracer holds a capability while its probes run, and no thread of its
#     ping while it sends; and the memory and descriptors of both are closed
#     to that user (each is non-dumpable).
#   - A hard link to the installed tracer, in a folder of that user's own
#     that holds another program's ping and ICMP library beside the link and
#     at each private folder's place relative to it, still takes its own
#     companions from the installed folders; a hard link to its ping there
#     pings with its own code.
# Run by the package's autopkgtest (debian/tests/installed), which
# scripts/check_package.sh runs. Needs root.
# Usage: package.sh
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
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

# The installed files, as dpkg lists them.
installed=$(dpkg-query -L hoptrace) || lab_fatal "the hoptrace package is not installed"
tracer=/usr/bin/hoptrace
library=$(grep -m 1 '/hoptrace/libhoptrace_icmp\.so$' <<<"$installed")
ping=$(grep -m 1 '/hoptrace/ping$' <<<"$installed")
manual=$(grep -m 1 '/man1/hoptrace\.1\.gz$' <<<"$installed")
for file in "$tracer" "$library" "$ping" "$manual"; do
  [ -f "$file" ] || lab_fatal "the package's file $file is not there (dpkg-query -L hoptrace)"
done
# The system's ping is there, under the name of the package's: the runs
# below show that it is never taken.
[ -x /usr/bin/ping ] || lab_fatal "no system ping in /usr/bin (iputils-ping)"

# installed_setting NAME: the built-in setting NAME ("destination", "ping
# count") of the installed program, as its manual page states it under
# SETTINGS (read by the package check's own reader of the page).
settings=$(python3 "$LAB_DIR/../../scripts/check_package_files.py" settings "$manual") ||
  lab_fatal "cannot read the settings of $manual"
installed_setting() { sed -n "s/^$1=//p" <<<"$settings"; }
destination=$(installed_setting destination)
size=$(installed_setting "ping size")
count=$(installed_setting "ping count")
[ "$(installed_setting "follow-up ping")" = true ] ||
  skip_or_fail "the installed program was built with its follow-up pings off"

lab_chain 1
lab_ping_group_range closed
# A name of the lab's hosts file, for the ping by itself.
lab_name=far-end.lab.test
host=""
if [[ $destination =~ ^[0-9.]+$ ]]; then
  [ "$destination" = "$LAB_DST_ADDR" ] ||
    skip_or_fail "the installed program was built for $destination, which is not the lab's destination"
  lab_hosts "$lab_name" "$LAB_DST_ADDR"
else
  host=$destination
  lab_hosts "$lab_name $host" "$LAB_DST_ADDR"
fi
echo "installed: $tracer, $library, $ping; destination $destination (the lab's $LAB_DST_ADDR)," \
  "follow-up pings of $count requests of $size bytes"
# want_chain NAME: the whole run's rows on the chain, with the banner of the
# built-in destination.
want_chain() { lab_want_chain "$1" ${host:+name "$host"} pinged; }

for file in "$tracer" "$ping"; do
  caps=$(getcap "$file")
  if [ "$caps" = "$file cap_net_raw=p" ]; then
    lab_ok "$file has cap_net_raw=p: permitted, not in effect at its start"
  else
    lab_fail "$file has capabilities '$caps', not cap_net_raw=p"
  fi
done

for who in user root; do
  lab_run "$who" "$who" "$tracer"
  want_chain "$who"
  lab_expect "$who" 0 "as $who, the installed tracer runs its own ping against every hop" \
    follow-up "$size" "$count" "${LAB_ROUTER_ADDRS[@]}" "$LAB_DST_ADDR"
  lab_expect_quiet "$who" "as $who"
done

lab_run own_ping user "$ping" "$LAB_DST_ADDR" -l "$size" -n 1
if [ "$(cat "$LAB_TMP/own_ping.status")" = 0 ] && [ ! -s "$LAB_TMP/own_ping.err" ] &&
  grep -q "^Reply from $LAB_DST_ADDR: bytes=$size " "$LAB_TMP/own_ping.out"; then
  lab_ok "as an ordinary user, the installed ping by itself pings"
else
  lab_fail "as an ordinary user, the installed ping: status $(cat "$LAB_TMP/own_ping.status")"
  sed 's/^/  /' "$LAB_TMP/own_ping.out" "$LAB_TMP/own_ping.err"
fi

# traced NAME MIN_RAISED COMMAND...: COMMAND run as nobody under strace -f
# from the root folder, its system calls judged by
# effective_capabilities.awk; at least MIN_RAISED capsets put a capability
# into effect, so that there was something to judge. Leaves the verdict's
# counts in raised and hosts.
traced() {
  local name=$1 min_raised=$2 verdict execs verified violations
  shift 2
  (cd / && ip netns exec "$LAB_SRC" timeout 60 strace -f -qq -u nobody -o "$LAB_TMP/$name.strace" \
    -e trace=execve,open,openat,connect,socket,capget,capset,clone,clone3 "$@" \
    >"$LAB_TMP/$name.out" 2>&1) || {
    lab_fail "$name: $* under strace failed"
    sed 's/^/  /' "$LAB_TMP/$name.out"
    return
  }
  verdict=$(awk -v CAP_FILES="$tracer $ping" -f "$LAB_DIR/effective_capabilities.awk" \
    "$LAB_TMP/$name.strace")
  read -r _ execs _ verified _ raised _ hosts _ violations < <(tail -n 1 <<<"$verdict")
  if [ "$violations" = 0 ] && [ "$execs" -ge 1 ] && [ "$verified" = "$execs" ] &&
    [ "$raised" -ge "$min_raised" ]; then
    lab_ok "$name: nothing in effect from the exec of any of its $execs programs until its own code raised it ($raised times), and nothing opened or resolved while it was"
  else
    lab_fail "$name: $(tail -n 1 <<<"$verdict") (at least $min_raised raised wanted)"
    sed 's/^/  /' <<<"$verdict"
  fi
}
traced traced_tracer 2 "$tracer"
traced traced_ping 1 "$ping" "$lab_name" -n 1
if [ "${hosts:-0}" -ge 1 ] && grep -q "^Reply from $LAB_DST_ADDR: " "$LAB_TMP/traced_ping.out"; then
  lab_ok "traced_ping: $lab_name was looked up in the lab's hosts file, and answered"
else
  lab_fail "traced_ping: $lab_name was not looked up in /etc/hosts, or did not answer"
fi

# The capability is what lets it trace: a copy of the installed files
# without it (cp leaves the security.capability attribute behind), laid out
# the same way, cannot open an ICMP socket.
from_bin() { realpath -m --relative-to="$(dirname "$tracer")" "$(dirname "$1")"; }
copy="$LAB_TMP/copy"
mkdir -p "$copy/bin" "$copy/bin/$(from_bin "$library")" "$copy/bin/$(from_bin "$ping")"
cp "$tracer" "$copy/bin/"
cp "$library" "$copy/bin/$(from_bin "$library")/"
cp "$ping" "$copy/bin/$(from_bin "$ping")/"
chmod -R a+rX "$copy"
lab_run copy user "$copy/bin/hoptrace"
if [ -z "$(getcap "$copy/bin/hoptrace")" ] && [ "$(cat "$LAB_TMP/copy.status")" = 255 ] &&
  [ "$(tail -n 1 "$LAB_TMP/copy.out")" = $'\tUnable to open ICMP file.' ]; then
  lab_ok "a copy without the capability: Unable to open ICMP file., status 255"
else
  lab_fail "a copy without the capability: status $(cat "$LAB_TMP/copy.status"), last line '$(tail -n 1 "$LAB_TMP/copy.out")'"
fi

# A sandbox that refuses capset (refuse_capset.c, started by root, which
# needs no no_new_privs for its filter, so that the user still gains the
# file's capability): the capability is permitted only, so there is
# nothing to put out of effect at the start, and the raise for the socket
# is refused: the run ends after its banner, before any probe, with status
# 255, and its ping by itself before its first line.
if cc -o "$LAB_TMP/refuse_capset" "$LAB_DIR/refuse_capset.c" >"$LAB_TMP/refuse_capset.cc" 2>&1; then
  lab_run sandbox root "$LAB_TMP/refuse_capset" -u "$LAB_NOBODY" "$tracer"
  lab_want_begin sandbox
  if [ -n "$host" ]; then
    lab_want_name_banner sandbox "$host" "$LAB_DST_ADDR"
  else
    lab_want_banner sandbox "$LAB_DST_ADDR"
  fi
  lab_want_text sandbox $'hoptrace: capset: Operation not permitted\n'
  lab_expect sandbox 255 "in a sandbox that refuses capset, the raise for the socket ends the run after the banner"
  lab_run sandbox_ping root "$LAB_TMP/refuse_capset" -u "$LAB_NOBODY" "$ping" "$LAB_DST_ADDR" -n 1
  if [ "$(cat "$LAB_TMP/sandbox_ping.status")" = 255 ] && [ ! -s "$LAB_TMP/sandbox_ping.out" ] &&
    [ "$(cat "$LAB_TMP/sandbox_ping.err")" = "ping: capset: Operation not permitted" ]; then
    lab_ok "in that sandbox the ping by itself ends before its first line, status 255"
  else
    lab_fail "in that sandbox the ping: status $(cat "$LAB_TMP/sandbox_ping.status")"
    sed 's/^/  /' "$LAB_TMP/sandbox_ping.out" "$LAB_TMP/sandbox_ping.err"
  fi
elif grep -q 'no audit architecture known' "$LAB_TMP/refuse_capset.cc"; then
  echo "--   no sandbox that refuses capset on this architecture: $(grep -m 1 error "$LAB_TMP/refuse_capset.cc")"
else
  lab_fatal "cannot build $LAB_DIR/refuse_capset.c: $(cat "$LAB_TMP/refuse_capset.cc")"
fi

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
  owner=$(stat -c %u "/proc/$2/fd" 2>/dev/null || echo "none (it has ended)")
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
# (A thread that ends while find reads the folder is no error of the run's.)
thread_count_over() { [ "$(find /proc/"$1"/task -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)" -gt "$2" ]; }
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
child=$(pgrep -P "$run" -x ping) || lab_fatal "no ping under the tracer"
exe=$(readlink "/proc/$child/exe" 2>/dev/null || echo "none (it has ended)")
[ "$exe" = "$ping" ] || lab_fail "the tracer's ping is $exe, not $ping"
expect_no_capability "its ping holds none while it sends its requests" "$child" 2
expect_closed "its running ping" "$child"
expect_no_capability "nor does the tracer while its ping runs" "$run" 1
wait "$run"
echo $? >"$LAB_TMP/silent.status"
lab_want_silent_destination silent "$host"
# The closing lines follow the ping blocks: take them back from the rows' template.
head -c -"$(printf '\n\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.\n\n' | wc -c)" "$LAB_TMP/silent.want" >"$LAB_TMP/silent.rows"
mv "$LAB_TMP/silent.rows" "$LAB_TMP/silent.want"
lab_expect silent 0 "the run to the silent destination pings the router" \
  follow-up "$size" "$count" "${LAB_ROUTER_ADDRS[0]}"
lab_expect_quiet silent "to the silent destination"
lab_clear_filters dst

# A hard link keeps the file's capability. It is made here by root, in a
# folder of the ordinary user's own on the file system of /usr/bin; where
# fs.protected_hardlinks is 0 that user could make it alike.
for base in "$LAB_TMP" /var/tmp; do
  link_base=$(mktemp -d "$base/${LAB_PREFIX}link-XXXXXX") || continue
  # The user's own files first: a chown of the link would be one of the
  # installed file, and would take its capability away.
  lab_plant_strangers "$link_base/bin" "$link_base/bin/$(from_bin "$library")" \
    "$link_base/bin/$(from_bin "$ping")"
  chmod -R a+rX "$link_base"
  chown -R "$LAB_NOBODY:$LAB_NOBODY" "$link_base"
  ln "$tracer" "$link_base/bin/hoptrace" 2>/dev/null && break
  rm -rf "$link_base"
  link_base=""
done
[ -n "$link_base" ] || lab_fatal "cannot hard-link $tracer in $LAB_TMP or /var/tmp (another file system)"
[ "$(getcap "$link_base/bin/hoptrace")" = "$link_base/bin/hoptrace cap_net_raw=p" ] ||
  lab_fatal "the hard link lost the capability: $(getcap "$link_base/bin/hoptrace")"
lab_run link user "$link_base/bin/hoptrace"
want_chain link
lab_expect link 0 "a hard link with the capability takes its companions from the installed folders" \
  follow-up "$size" "$count" "${LAB_ROUTER_ADDRS[@]}" "$LAB_DST_ADDR"
lab_expect_quiet link "from a hard link beside another program's ping and ICMP library"

# ping's own hard link, with the capability, runs the package's own code:
# ping carries the ICMP library's code and loads nothing from beside it.
ln "$ping" "$link_base/bin/$(from_bin "$ping")/own-ping" || lab_fatal "cannot hard-link $ping"
lab_run ping_link user "$link_base/bin/$(from_bin "$ping")/own-ping" "$LAB_DST_ADDR" -n 1
if [ "$(cat "$LAB_TMP/ping_link.status")" = 0 ] && ! grep -q stranger "$LAB_TMP/ping_link.err" &&
  grep -q "^Reply from $LAB_DST_ADDR: " "$LAB_TMP/ping_link.out"; then
  lab_ok "a hard link to the installed ping beside another program's ICMP library pings with its own"
else
  lab_fail "a hard link to the installed ping: status $(cat "$LAB_TMP/ping_link.status")"
  sed 's/^/  /' "$LAB_TMP/ping_link.out" "$LAB_TMP/ping_link.err"
fi
lab_finish
