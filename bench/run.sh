#!/usr/bin/env bash
# The trace against its own schedule, measured in the route lab.
#
# Usage: sudo bench/run.sh            (2 cores: sudo taskset -c 0,1 bench/run.sh)
#   BENCH_RUNS      runs per scenario (default 5)
#   BENCH_DELAY_MS  delay of each direction of the slow link (default 20)
#   BENCH_KEEP      a folder to keep the raw data in (outputs, captures, JSON)
#
# Builds preset bench (build-bench: RelWithDebInfo; the lab's destination with
# the follow-up pings off, and the bench's programs), builds the lab's chain
# of four routers, with the datagram ICMP socket open to every group in the
# source's namespace, so that the tracer and the packet floor send through
# the same kind of socket, and runs:
#   chain     every node answers (nominal floor: the last start and its
#             pause, 1.80 s)
#   silent    the destination drops echo requests (nominal floor: the last
#             start and its probe's time-out, 4.78 s)
#   rtt       the link between r2 and r3 delayed through vde's wirefilter
#   rtt-busy  the same with two busy loops pinned to each CPU that the bench
#             may use (twice as many runnable loops as CPUs), started before
#             its first run and stopped after its last, or by the trap
# each with a capture of the source's link around its runs; the schedule's
# numbers are the program's own (bench_schedule). Before each run of the
# first two come a run of the platform floor (bench/platform_floor.cpp): the
# same thread starts and pauses without the trace, which is what this
# machine makes of the schedule, and one of the packet floor
# (bench/packet_floor.cpp): those and the same packets, each thread with a
# ping socket of its own, one send, one poll and one read; both started the
# same way. The wall time is judged against the platform floor, the CPU time
# against the packet floor. In the last two, every answered time cell is
# judged against its probe's round trip in the capture. Prints the figures
# beside their targets; exits 0 when it could measure them all, whether or
# not they hold.
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/../tests/lab/lab.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
# The folder of preset bench.
build="$root/build-bench"
runs=${BENCH_RUNS:-5}
delay_ms=${BENCH_DELAY_MS:-20}

bench_fail() {
  echo "bench: $*" >&2
  exit 1
}

[[ $runs =~ ^[1-9][0-9]*$ ]] || bench_fail "BENCH_RUNS must be a positive whole number, not '$runs'"
[[ $delay_ms =~ ^[1-9][0-9]*$ ]] || bench_fail "BENCH_DELAY_MS must be a positive whole number, not '$delay_ms'"
[ "$(id -u)" = 0 ] || bench_fail "needs root (network namespaces, raw sockets): sudo bench/run.sh"

source "$root/scripts/packages.sh"
need_build_tools
need_lab_tools
need_command vde_switch vde2
need_command wirefilter vde2
install_wanted >/dev/null || bench_fail "cannot install what it needs"

echo "=== build ($build, preset bench)"
mkdir -p "$build"
(cd "$root" && cmake --preset bench) >"$build/bench.cmake.log" 2>&1 ||
  bench_fail "cmake configure failed: see $build/bench.cmake.log"
cmake --build "$build" -j "$(nproc)" --target hoptrace_bench hoptrace_icmp run_measured \
  platform_floor packet_floor bench_schedule >/dev/null || bench_fail "build failed"
program="$build/bin/hoptrace_bench"
measurer="$build/bench/run_measured"
platform_floor="$build/bench/platform_floor"
packet_floor="$build/bench/packet_floor"
schedule="$build/bench/schedule.json"
"$build/bench/bench_schedule" >"$schedule" || bench_fail "bench_schedule failed"
echo_timeout_ms=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["echo_timeout_ms"])' \
  "$schedule") || bench_fail "no time-out in $schedule"
bench_py="$root/bench/trace_bench.py"

# The busy loops of rtt-busy, while they run.
# shellcheck source=scripts/busy_loops.sh
source "$root/scripts/busy_loops.sh"
# busy_start: two busy loops on each CPU that this run may use.
busy_start() {
  local cpus
  mapfile -t cpus < <(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)), sep="\n")')
  busy_loops_start "${cpus[@]}" "${cpus[@]}"
}

VDE_DIR=""
# The busy loops first, then the vde processes (by the pids they wrote), then
# the lab's own.
bench_cleanup() {
  local file pid children
  busy_loops_stop
  if [ -n "$VDE_DIR" ]; then
    for file in "$VDE_DIR"/wirefilter-sh.pid "$VDE_DIR"/wirefilter.pid "$VDE_DIR"/switch.pid; do
      pid=$(cat "$file" 2>/dev/null) || continue
      [ -n "$pid" ] || continue
      if [ "${file##*/}" = wirefilter-sh.pid ] && [ -r "/proc/$pid/task/$pid/children" ]; then
        children=$(cat "/proc/$pid/task/$pid/children")
        # shellcheck disable=SC2086
        [ -n "$children" ] && kill $children 2>/dev/null
      fi
      kill "$pid" 2>/dev/null
    done
  fi
  if [ -n "${BENCH_KEEP:-}" ] && [ -n "$LAB_TMP" ]; then
    mkdir -p "$BENCH_KEEP" && cp -a "$LAB_TMP"/. "$BENCH_KEEP"/
  fi
  lab_cleanup
}

lab_init
trap bench_cleanup EXIT
cores=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
echo "=== lab (runs per scenario: $runs; CPUs this run may use: $cores of $(nproc --all))"
lab_chain 4
lab_ping_group_range open

# scenario NAME [THREAD_MS]: the runs with the capture around them; with
# THREAD_MS, each run comes after a run of the platform floor whose threads
# pause THREAD_MS, as long as the probes' echo calls take, and a run of the
# packet floor.
scenario() {
  local name=$1 floor_args=()
  if [ $# -gt 1 ]; then
    floor_args=("$platform_floor" "$2" "$packet_floor" "$LAB_DST_ADDR")
    echo "=== $name: $runs runs, each after a run of the platform floor and one of the packet floor"
  fi
  lab_capture_start "$name"
  python3 "$bench_py" runs "$LAB_TMP/$name.json" "$LAB_SRC" "$runs" "$measurer" \
    "$LAB_TMP/$name.want" "$program" "${floor_args[@]}" || bench_fail "the $name runs did not complete"
  lab_capture_stop
}

lab_want_chain chain
scenario chain 0

lab_drop_echo_requests dst
lab_want_silent_destination silent
scenario silent "$echo_timeout_ms"
lab_clear_filters dst

# The link r2 -- r3 (198.18.3.0/24) becomes a path through a namespace of its
# own: r2's veth on bridge br-r2 with tap-a, which vde_switch (as a hub)
# serves; wirefilter joins that hub to tap-b, on bridge br-r3 with r3's veth.
# wirefilter delays each direction by the delay given; the kernel here has no
# netem. Static neighbour entries keep an ARP exchange over the slow path out
# of the first probe's time.
delay_link() {
  local wan="${LAB_PREFIX}wan" r2="${LAB_PREFIX}r2" r3="${LAB_PREFIX}r3" mac2 mac3
  VDE_DIR="$LAB_TMP/vde"
  mkdir -p "$VDE_DIR"
  lab_node wan
  ip -n "$r2" link del to-r3 || lab_fatal "cannot remove the link r2 -- r3"
  ip -n "$r2" link add to-r3 type veth peer name r2-side netns "$wan" || lab_fatal "veth r2"
  ip -n "$r3" link add to-r2 type veth peer name r3-side netns "$wan" || lab_fatal "veth r3"
  ip -n "$r2" addr add 198.18.3.2/24 dev to-r3
  ip -n "$r3" addr add 198.18.3.1/24 dev to-r2
  ip -n "$wan" link add br-r2 type bridge
  ip -n "$wan" link add br-r3 type bridge
  ip -n "$wan" tuntap add dev tap-a mode tap || lab_fatal "cannot make tap-a"
  ip -n "$wan" tuntap add dev tap-b mode tap || lab_fatal "cannot make tap-b"
  ip -n "$wan" link set r2-side master br-r2
  ip -n "$wan" link set tap-a master br-r2
  ip -n "$wan" link set r3-side master br-r3
  ip -n "$wan" link set tap-b master br-r3
  local dev
  for dev in br-r2 br-r3 tap-a tap-b r2-side r3-side; do ip -n "$wan" link set "$dev" up; done
  ip -n "$r2" link set to-r3 up
  ip -n "$r3" link set to-r2 up
  ip netns exec "$wan" vde_switch --daemon --hub --tap tap-a --sock "$VDE_DIR/switch" \
    --pidfile "$VDE_DIR/switch.pid" </dev/null >"$VDE_DIR/switch.log" 2>&1 ||
    lab_fatal "vde_switch: $(cat "$VDE_DIR/switch.log")"
  # wirefilter reads commands from its standard input and ends at its end:
  # `sleep infinity` keeps it open. The inner shell expands its own $0 and $1.
  # shellcheck disable=SC2016
  ip netns exec "$wan" setsid -f sh -c \
    'echo $$ >"$0/wirefilter-sh.pid"; sleep infinity | wirefilter -v "$0/switch:tap://tap-b" -d "$1" --pidfile "$0/wirefilter.pid"' \
    "$VDE_DIR" "$delay_ms" </dev/null >"$VDE_DIR/wirefilter.log" 2>&1
  lab_route r2 198.18.0.0/15 198.18.3.1
  lab_route r3 198.18.1.0/24 198.18.3.2
  lab_route r3 198.18.2.0/24 198.18.3.2
  mac2=$(ip -n "$r2" -br link show to-r3 | awk '{print $3}')
  mac3=$(ip -n "$r3" -br link show to-r2 | awk '{print $3}')
  ip -n "$r2" neigh replace 198.18.3.1 lladdr "$mac3" dev to-r3 nud permanent
  ip -n "$r3" neigh replace 198.18.3.2 lladdr "$mac2" dev to-r2 nud permanent
  for _ in $(seq 50); do
    [ -s "$VDE_DIR/wirefilter.pid" ] && break
    sleep 0.1
  done
  [ -s "$VDE_DIR/wirefilter.pid" ] || lab_fatal "wirefilter did not start: $(cat "$VDE_DIR/wirefilter.log")"
  lab_check_route "${LAB_ROUTER_ADDRS[@]}" "$LAB_DST_ADDR"
}

echo "=== rtt: the link r2 -- r3 delayed by $delay_ms ms each way, $runs runs"
delay_link
lab_want_chain rtt
scenario rtt

busy_start
echo "=== rtt-busy: the same, $runs runs beside ${#BUSY_PIDS[@]} busy loops (two per CPU)"
# Every loop spinning before the first run.
sleep 1
lab_want_chain rtt-busy
scenario rtt-busy
busy_loops_stop

echo "=== figures ($runs runs per scenario, $cores CPUs)"
python3 "$bench_py" report "$LAB_TMP" "$schedule" "$LAB_SRC_ADDR" "$LAB_DST_ADDR"
