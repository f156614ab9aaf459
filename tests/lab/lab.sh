# shellcheck shell=bash
# The route lab: a routed network of network namespaces joined by veth pairs,
# with real kernel forwarding and real ICMP errors, for end-to-end runs of the
# real binaries. Sourced by every scenario; a scenario calls lab_init first
# and lab_finish last. Each check of a scenario says "ok" or "FAIL" and goes
# on; the scenario's exit status, which ctest reads, is 1 once one has
# failed.
#
# Every namespace is named "htlab-<pid of the scenario>-<node>", so runs at
# the same moment never meet, and a run that was killed before its trap ran
# is cleaned up by the next one (its pid is gone). Addresses come from
# 198.18.0.0/15 only (RFC 2544), and the namespaces have no link to the host's
# own network, so no packet of the lab can leave it.
#
# The chain of lab_chain N (here N = 4), link k on 198.18.k.0/24, the side
# toward the destination .1, the side toward the source .2:
#
#   src 198.18.1.2 -- 198.18.1.1 r1 198.18.2.2 -- 198.18.2.1 r2 -- ... -- r4 198.18.5.2 -- 198.18.5.1 dst
#
# so router k answers from 198.18.k.1, its interface toward the source, and
# the destination is 198.18.(N+1).1. lab_branch adds a second destination
# behind r1 and r2:
#
#   r2 198.18.12.2 -- 198.18.12.1 rb 198.18.13.2 -- 198.18.13.1 dstb

set -u

LAB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/lab/namespaces.sh
source "$LAB_DIR/namespaces.sh"
LAB_PREFIX="htlab-$$-"
LAB_NAMESPACES=()
LAB_PIDS=()
LAB_TMP=""
LAB_STATUS=0
LAB_SRC="${LAB_PREFIX}src"
# shellcheck disable=SC2034 # for the scenarios
LAB_SRC_ADDR=198.18.1.2
LAB_DST_ADDR=""
LAB_ROUTER_ADDRS=()
LAB_BRANCH_DST_ADDR=198.18.13.1
LAB_BRANCH_ROUTE=(198.18.1.1 198.18.2.1 198.18.12.1)
LAB_NOBODY=65534

# A lab that cannot run is skipped with a visible reason, except in CI, where
# it is a failure: there the lab must always run (skip_or_fail).
lab_skip_or_fail() { skip_or_fail "the route lab cannot run: $*"; }

lab_cleanup() {
  local pid ns
  for pid in "${LAB_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${LAB_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  for ns in "${LAB_NAMESPACES[@]}"; do
    ip netns del "$ns" 2>/dev/null
    rm -rf "/etc/netns/$ns"
  done
  [ -n "$LAB_TMP" ] && rm -rf "$LAB_TMP"
  blackhole_off
}

# Namespaces (and their /etc/netns and /tmp folders) of earlier runs whose
# scenario process is gone: it was killed before its own trap could run.
lab_clean_stale() { clean_stale_namespaces htlab-; }

lab_init() {
  [ "$(id -u)" = 0 ] || lab_skip_or_fail "needs root (network namespaces, raw sockets)"
  local tool
  for tool in ip nft python3 setpriv sysctl; do
    command -v "$tool" >/dev/null || lab_skip_or_fail "needs $tool"
  done
  ip netns list >/dev/null 2>&1 || lab_skip_or_fail "ip netns does not work here"
  trap lab_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  lab_clean_stale
  blackhole_on || lab_skip_or_fail "cannot route 198.18.0.0/15 into a blackhole in the root namespace"
  LAB_TMP=$(mktemp -d /tmp/htlab-$$-XXXXXX)
  chmod 0755 "$LAB_TMP"
}

# lab_node NAME: a namespace with its loopback up. ICMP rate limiting is off,
# so that back-to-back runs get every Time Exceeded (icmp(7): icmp_ratemask).
lab_node() {
  local ns="${LAB_PREFIX}$1"
  ip netns add "$ns" || lab_skip_or_fail "cannot make network namespace $ns"
  LAB_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv4.icmp_ratelimit=0 net.ipv4.icmp_ratemask=0
}

lab_router() {
  lab_node "$1"
  ip netns exec "${LAB_PREFIX}$1" sysctl -qw net.ipv4.ip_forward=1
}

# lab_link A ADDR_A B ADDR_B: a veth pair, "to-B" in A and "to-A" in B, both
# ends on one /24. Made inside the namespaces, so no name meets the host's.
lab_link() {
  local a=$1 addr_a=$2 b=$3 addr_b=$4
  ip -n "${LAB_PREFIX}$a" link add "to-$b" type veth peer name "to-$a" netns "${LAB_PREFIX}$b" ||
    lab_fatal "cannot link $a and $b"
  ip -n "${LAB_PREFIX}$a" addr add "$addr_a/24" dev "to-$b"
  ip -n "${LAB_PREFIX}$b" addr add "$addr_b/24" dev "to-$a"
  ip -n "${LAB_PREFIX}$a" link set "to-$b" up
  ip -n "${LAB_PREFIX}$b" link set "to-$a" up
}

# lab_route NODE PREFIX VIA
lab_route() {
  ip -n "${LAB_PREFIX}$1" route add "$2" via "$3" || lab_fatal "cannot route $2 via $3 on $1"
}

# lab_chain N: src -- r1 -- ... -- rN -- dst, routes both ways, checked hop by
# hop before any scenario relies on it.
lab_chain() {
  local n=$1 k j west east
  lab_node src
  for k in $(seq 1 "$n"); do lab_router "r$k"; done
  lab_node dst
  west=src
  for k in $(seq 1 "$((n + 1))"); do
    east="r$k"
    [ "$k" = "$((n + 1))" ] && east=dst
    lab_link "$west" "198.18.$k.2" "$east" "198.18.$k.1"
    west=$east
  done
  lab_route src 198.18.0.0/15 198.18.1.1
  LAB_ROUTER_ADDRS=()
  for k in $(seq 1 "$n"); do
    for j in $(seq 1 "$((k - 1))"); do lab_route "r$k" "198.18.$j.0/24" "198.18.$k.2"; done
    lab_route "r$k" 198.18.0.0/15 "198.18.$((k + 1)).1"
    LAB_ROUTER_ADDRS+=("198.18.$k.1")
  done
  lab_route dst 198.18.0.0/15 "198.18.$((n + 1)).2"
  LAB_DST_ADDR="198.18.$((n + 1)).1"
  lab_check_route "${LAB_ROUTER_ADDRS[@]}" "$LAB_DST_ADDR"
}

# lab_branch: after lab_chain, a second destination behind r1 and r2.
lab_branch() {
  lab_router rb
  lab_node dstb
  lab_link r2 198.18.12.2 rb 198.18.12.1
  lab_link rb 198.18.13.2 dstb 198.18.13.1
  lab_route r2 198.18.13.0/24 198.18.12.1
  lab_route rb 198.18.0.0/15 198.18.12.2
  lab_route dstb 198.18.0.0/15 198.18.13.2
  lab_check_route "${LAB_BRANCH_ROUTE[@]}" "$LAB_BRANCH_DST_ADDR"
}

# lab_build_setting BUILD_DIR VARIABLE: the value of the CMake cache
# variable VARIABLE (HOPTRACE_PING_COUNT, ...) in the build BUILD_DIR: the
# built-in setting of the programs it built.
lab_build_setting() {
  local line
  line=$(grep -m 1 "^$2:[A-Z]*=" "$1/CMakeCache.txt") || lab_fatal "no $2 in $1/CMakeCache.txt"
  echo "${line#*=}"
}

lab_fatal() {
  echo "LAB BROKEN: $*" >&2
  exit 1
}

# lab_check_route HOP... DEST: the network itself, before any binary runs on
# it: Time Exceeded from each hop in order, then the destination's reply.
lab_check_route() {
  local report
  if ! report=$(ip netns exec "$LAB_SRC" python3 "$LAB_DIR/lab_check.py" route "$@" 2>&1); then
    echo "$report" >&2
    lab_fatal "the route to ${*: -1} is not as built"
  fi
  sed 's/^/  route: /' <<<"$report"
}

# lab_hosts NAME ADDR: NAME resolves to ADDR in the source namespace through
# its own hosts file; the resolver asks only 127.0.0.1 of that namespace, so
# no name query can leave the lab.
lab_hosts() {
  mkdir -p "/etc/netns/$LAB_SRC"
  printf '127.0.0.1 localhost\n%s %s\n' "$2" "$1" >"/etc/netns/$LAB_SRC/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$LAB_SRC/resolv.conf"
}

# A router that forwards but sends no Time Exceeded (its errors are made
# locally, so they pass its output hook).
lab_silence_time_exceeded() {
  ip netns exec "${LAB_PREFIX}$1" nft -f - <<'EOF' || lab_fatal "nft on $1"
table ip htlab {
  chain output { type filter hook output priority 0; policy accept; icmp type time-exceeded drop; }
}
EOF
}

# A node that drops the echo requests addressed to it.
lab_drop_echo_requests() {
  ip netns exec "${LAB_PREFIX}$1" nft -f - <<'EOF' || lab_fatal "nft on $1"
table ip htlab {
  chain input { type filter hook input priority 0; policy accept; icmp type echo-request drop; }
}
EOF
}

# Takes back what the two above put on NODE, for a lab that goes on to the
# next scenario whole again.
lab_clear_filters() {
  ip netns exec "${LAB_PREFIX}$1" nft delete table ip htlab || lab_fatal "nft on $1"
}

# lab_ping_group_range open|closed: who may open a datagram ICMP socket in the
# source namespace (icmp(7)). A new namespace starts closed ("1 0").
lab_ping_group_range() {
  local range="1 0"
  [ "$1" = open ] && range="0 2147483647"
  ip netns exec "$LAB_SRC" sysctl -qw "net.ipv4.ping_group_range=$range"
}

# lab_copy_programs DIR FILE...: copies of the programs in a fresh folder that
# everyone can read, for the runs as an ordinary user (the build tree may not
# be open to it). Prints the folder.
lab_copy_programs() {
  local dir="$LAB_TMP/$1" file
  shift
  mkdir -p "$dir"
  for file in "$@"; do cp "$file" "$dir/" || lab_fatal "cannot copy $file"; done
  chmod 0755 "$dir" "$dir"/*
  echo "$dir"
}

# lab_copy_tracer PROGRAM: a copy of the tracer PROGRAM in a fresh folder
# everyone can read, with its ICMP library in its private folder (at
# HOPTRACE_PRIVATE_DIR_FROM_BIN from the program's folder, as in the build);
# prints the copy's path.
lab_copy_tracer() {
  local companions=${HOPTRACE_PRIVATE_DIR_FROM_BIN:?the ICMP library folder relative to the program}
  local dir
  dir=$(lab_copy_programs programs/bin "$1")
  lab_copy_programs "programs/bin/$companions" "$(dirname "$1")/$companions/libhoptrace_icmp.so" \
    >/dev/null
  chmod -R a+rX "$LAB_TMP/programs"
  echo "$dir/$(basename "$1")"
}

# lab_plant_strangers DIR...: in each DIR (made if missing), files of another
# program under the names of the tracer's companions, which say so on
# standard error if they run: a "ping", and a "libhoptrace_icmp.so" that
# also ends the process (stranger.c). lab_plant_stranger_ping and
# lab_plant_stranger_library plant the one alone.
lab_plant_strangers() {
  lab_plant_stranger_ping "$@"
  lab_plant_stranger_library "$@"
}
lab_plant_stranger_ping() {
  local dir
  for dir in "$@"; do
    mkdir -p "$dir"
    # shellcheck disable=SC2016 # the stranger's own $0 and $*
    printf '#!/bin/sh\necho "a stranger'"'"'s ping ran: $0 $*" >&2\n' >"$dir/ping"
    chmod 0755 "$dir" "$dir/ping"
  done
}
lab_plant_stranger_library() {
  local dir library="$LAB_TMP/stranger.so"
  [ -f "$library" ] || cc -shared -fPIC -o "$library" "$LAB_DIR/stranger.c" ||
    lab_fatal "cannot build $LAB_DIR/stranger.c"
  for dir in "$@"; do
    mkdir -p "$dir"
    cp "$library" "$dir/libhoptrace_icmp.so"
    chmod 0755 "$dir" "$dir/libhoptrace_icmp.so"
  done
}

# LAB_AS_USER: put before a command, runs it as nobody does, from that
# user's shell (which holds no capability), so that the kernel grants a
# file's capabilities at its exec as it does for any user, and makes the
# process non-dumpable for that user; no process of root's execs it.
# shellcheck disable=SC2016 # the user's shell expands them
LAB_AS_USER=(setpriv --reuid="$LAB_NOBODY" --regid="$LAB_NOBODY" --clear-groups sh -c 'exec "$0" "$@"')

# lab_run NAME root|user PROGRAM [ARG...]: runs PROGRAM in the source
# namespace from the root folder, as root or as nobody without any
# capability (LAB_AS_USER); leaves $LAB_TMP/NAME.out, NAME.err and
# NAME.status.
lab_run() {
  local name=$1 who=$2 out="$LAB_TMP/$1"
  shift 2
  if [ "$who" = root ]; then
    (cd / && ip netns exec "$LAB_SRC" "$@" >"$out.out" 2>"$out.err" </dev/null)
  else
    (cd / && ip netns exec "$LAB_SRC" "${LAB_AS_USER[@]}" "$@" >"$out.out" 2>"$out.err" </dev/null)
  fi
  echo $? >"$out.status"
}

# lab_background NODE NAME COMMAND...: starts COMMAND in the namespace of
# NODE in the background, its output in $LAB_TMP/NAME.out and NAME.err. Its
# pid is left in LAB_BACKGROUND_PID and is killed at cleanup at the latest.
LAB_BACKGROUND_PID=""
lab_background() {
  local node=$1 out="$LAB_TMP/$2"
  shift 2
  ip netns exec "${LAB_PREFIX}$node" "$@" >"$out.out" 2>"$out.err" </dev/null &
  LAB_BACKGROUND_PID=$!
  LAB_PIDS+=("$LAB_BACKGROUND_PID")
}

# lab_await_ready PID FILE WHAT ERRORS: waits up to 5 s for the background
# process PID to write FILE, which it does once it is ready; one that ends
# first or never writes it breaks the lab, showing what it wrote to ERRORS.
lab_await_ready() {
  local pid=$1 file=$2
  for _ in $(seq 50); do
    [ -e "$file" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -e "$file" ] || lab_fatal "$3 did not start: $(cat "$4")"
}

# lab_stop PID: ends a background process and waits for it; fails when it
# had already ended by itself.
lab_stop() {
  if kill "$1" 2>/dev/null; then
    wait "$1" 2>/dev/null
    return 0
  fi
  wait "$1" 2>/dev/null
  return 1
}

# lab_icmp_counter NAME: the source's count NAME of the Icmp line of
# /proc/net/snmp (InMsgs, InRedirects, ...).
lab_icmp_counter() {
  # shellcheck disable=SC2016 # an awk program: its $ are awk's
  ip netns exec "$LAB_SRC" awk -v name="$1" '
    $1 == "Icmp:" && !names { for (i = 1; i <= NF; i++) col[$i] = i; names = 1; next }
    $1 == "Icmp:" { print $col[name] }' /proc/net/snmp
}

# lab_capture_start NAME: tcpdump on the source's link, ICMP only, every
# packet written at once with its time in nanoseconds, into
# $LAB_TMP/NAME.pcap; lab_capture_stop lets the last packets in and ends it.
# One capture at a time.
LAB_CAPTURE_PID=""
lab_capture_start() {
  local log="$LAB_TMP/$1.tcpdump"
  ip netns exec "$LAB_SRC" tcpdump -i to-r1 -n -U --immediate-mode --time-stamp-precision=nano \
    -w "$LAB_TMP/$1.pcap" icmp 2>"$log" &
  LAB_CAPTURE_PID=$!
  LAB_PIDS+=("$LAB_CAPTURE_PID")
  for _ in $(seq 50); do
    grep -q 'listening on' "$log" && return 0
    sleep 0.1
  done
  lab_fatal "tcpdump did not start: $(cat "$log")"
}
lab_capture_stop() {
  local pid kept=()
  sleep 0.2
  kill -INT "$LAB_CAPTURE_PID"
  wait "$LAB_CAPTURE_PID"
  for pid in "${LAB_PIDS[@]}"; do [ "$pid" = "$LAB_CAPTURE_PID" ] || kept+=("$pid"); done
  LAB_PIDS=("${kept[@]}")
  LAB_CAPTURE_PID=""
}

# Expected output, built piece by piece into a file. In rows, R stands for a
# router's time cell, D for the destination's, and * for no reply.
lab_want_begin() { : >"$LAB_TMP/$1.want"; }
lab_want_text() { printf '%s' "$2" >>"$LAB_TMP/$1.want"; }
lab_want_banner() { printf 'traceroute to %s:\n\n' "$2" >>"$LAB_TMP/$1.want"; }
lab_want_name_banner() { printf 'traceroute to %s(%s):\n\n' "$2" "$3" >>"$LAB_TMP/$1.want"; }
# lab_want_row NAME NUMBER R|D|* R|D|* R|D|* ADDRESS
lab_want_row() {
  local name=$1 number=$2 cells="" cell
  for cell in "$3" "$4" "$5"; do
    case $cell in
      R) cells+="@R@"$'\t' ;;
      D) cells+="@D@"$'\t' ;;
      '*') cells+=" *"$'\t' ;;
    esac
  done
  printf '%2d\t%s%s\t\n\n' "$number" "$cells" "$6" >>"$LAB_TMP/$name.want"
}
lab_want_timed_out_row() { lab_want_row "$1" "$2" '*' '*' '*' "Request time out."; }
# The closing lines: an empty line, the closing message in code page 936
# (the four characters meaning "trace complete", then a full stop), an empty line.
lab_want_closing() { printf '\n\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.\n\n' >>"$LAB_TMP/$1.want"; }

# lab_want_chain_rows NAME [SILENT]: the rows of the chain, every router
# answering but router number SILENT, whose row is timed out.
lab_want_chain_rows() {
  local k=1 addr
  for addr in "${LAB_ROUTER_ADDRS[@]}"; do
    if [ "$k" = "${2:-}" ]; then
      lab_want_timed_out_row "$1" "$k"
    else
      lab_want_row "$1" "$k" R R R "$addr"
    fi
    k=$((k + 1))
  done
  lab_want_row "$1" "$k" D D D "$LAB_DST_ADDR"
}

# lab_want_chain NAME [name HOST] [silent K] [pinged]: the whole output of a
# run on the chain: the banner, the routers' rows and the destination's, then
# the closing lines. With "name HOST", the banner of a destination given as
# the name HOST; with "silent K", router K sends no Time Exceeded and its row
# is timed out. With "pinged", the closing lines are left out: a run with the
# follow-up pings on shows them after its ping blocks, where the follow-up
# check (lab_expect ... follow-up) looks for them.
lab_want_chain() {
  local name=$1 host="" silent="" closing=yes
  shift
  while [ $# -gt 0 ]; do
    case $1 in
      name)
        host=$2
        shift 2
        ;;
      silent)
        silent=$2
        shift 2
        ;;
      pinged)
        closing=""
        shift
        ;;
      *) lab_fatal "lab_want_chain: unknown option '$1'" ;;
    esac
  done
  lab_want_begin "$name"
  if [ -n "$host" ]; then
    lab_want_name_banner "$name" "$host" "$LAB_DST_ADDR"
  else
    lab_want_banner "$name" "$LAB_DST_ADDR"
  fi
  lab_want_chain_rows "$name" "$silent"
  [ -z "$closing" ] || lab_want_closing "$name"
}

# lab_want_silent_destination NAME [HOST]: a whole run on the chain whose
# destination drops echo requests: never found, so all 30 rows are shown, the
# routers' and then the rest timed out. With HOST, the banner of a
# destination given as the name HOST.
lab_want_silent_destination() {
  local k
  lab_want_begin "$1"
  if [ -n "${2:-}" ]; then
    lab_want_name_banner "$1" "$2" "$LAB_DST_ADDR"
  else
    lab_want_banner "$1" "$LAB_DST_ADDR"
  fi
  for k in "${!LAB_ROUTER_ADDRS[@]}"; do
    lab_want_row "$1" "$((k + 1))" R R R "${LAB_ROUTER_ADDRS[k]}"
  done
  for k in $(seq "$((${#LAB_ROUTER_ADDRS[@]} + 1))" 30); do lab_want_timed_out_row "$1" "$k"; done
  lab_want_closing "$1"
}

lab_ok() { echo "ok   $1"; }
lab_fail() {
  echo "FAIL $1"
  LAB_STATUS=1
}

# lab_expect RUN WANT_STATUS WHAT [CHECK ARG...]: the run RUN ended with
# WANT_STATUS and its output matches $LAB_TMP/RUN.want byte for byte (or
# passes CHECK of lab_check.py, given the want file, the output and ARG...).
lab_expect() {
  local want_status=$2 what=$3 base="$LAB_TMP/$1" status report
  shift 3
  status=$(cat "$base.status")
  local check=(match "$base.want" "$base.out")
  [ $# -gt 0 ] && check=("$1" "$base.want" "$base.out" "${@:2}")
  if report=$(python3 "$LAB_DIR/lab_check.py" "${check[@]}") && [ "$status" = "$want_status" ]; then
    lab_ok "$what"
    return 0
  fi
  lab_fail "$what"
  [ "$status" = "$want_status" ] || echo "  status $status, want $want_status"
  [ -n "$report" ] && sed 's/^/  /' <<<"$report"
  if [ -s "$base.err" ]; then
    echo "  stderr:"
    head -20 "$base.err" | sed 's/^/    /'
  fi
  return 1
}

# lab_expect_quiet RUN WHAT: RUN wrote nothing to standard error (where
# the ICMP library reports packets the kernel dropped).
lab_expect_quiet() {
  local err="$LAB_TMP/$1.err"
  if [ -s "$err" ]; then
    lab_fail "the tracer wrote to standard error $2"
    head -20 "$err" | sed 's/^/  /'
  else
    lab_ok "the tracer wrote nothing to standard error $2"
  fi
}

# lab_start_flooders NODE COUNT free|spread PINGER DEST FIRST_ID ARG...:
# COUNT raw senders (PINGER, tests/lab/lab_pinger.cpp) in the background in
# the namespace of NODE, flooder1 to flooderCOUNT (their output in
# $LAB_TMP/flooderK.out and .err), flooder K sending to DEST with the
# identifier FIRST_ID + K - 1 and ARG... after it. With "spread", flooder K
# is pinned to the K-th of the CPUs this run may use, round the list again
# past its end; with "free", the scheduler places them. lab_stop_flooders
# stops them.
LAB_FLOODERS=()
lab_start_flooders() {
  local node=$1 count=$2 placing=$3 pinger=$4 dest=$5 first=$6 k cpus=() pin=()
  shift 6
  [ "$placing" = spread ] &&
    read -ra cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')
  for k in $(seq 1 "$count"); do
    [ "$placing" = spread ] && pin=(taskset -c "${cpus[(k - 1) % ${#cpus[@]}]}")
    lab_background "$node" "flooder$k" "${pin[@]}" "$pinger" "$dest" "$((first + k - 1))" "$@"
    LAB_FLOODERS+=("$LAB_BACKGROUND_PID")
  done
}

# lab_stop_flooders: stops the flooders of lab_start_flooders; one that had
# ended already is a failure.
lab_stop_flooders() {
  local k=0 pid ended=()
  for pid in "${LAB_FLOODERS[@]}"; do
    k=$((k + 1))
    lab_stop "$pid" || ended+=("flooder $k")
  done
  LAB_FLOODERS=()
  if [ ${#ended[@]} -gt 0 ]; then
    lab_fail "the flood stopped before the trace ended: ${ended[*]}"
    cat "$LAB_TMP"/flooder*.err
  fi
}

lab_finish() { exit "$LAB_STATUS"; }
