#!/usr/bin/env bash
# A whole run of the tracer on this machine, without any network: builds the
# route lab's chain (tests/lab/lab.sh) of four routers and a destination, the
# second router silent (it forwards but sends no Time Exceeded, so its row
# reads *), builds the program for it in build-demo/ (preset demo: the lab's
# destination 198.18.5.1, follow-up pings on, the ping size and count at
# their defaults), runs it in the lab's source namespace
# and shows its output as it comes: the rows, the follow-up pings, the closing
# lines. Removes the lab at the end, also when it fails or is interrupted.
#
# Usage: scripts/demo.sh [--check]
#   --check  the run's output goes to a file and is then shown and checked as
#            the lab's scenarios check theirs (the test command runs this)
#
# Needs root (network namespaces, raw sockets). Run by another user, it runs
# itself again through sudo where sudo is installed, and otherwise says how
# to run it and fails; with --check, the test command's part, it runs no
# sudo and skips (exit 77) instead, or fails with CI=true, like the other
# checks that need root. It installs nothing: where a tool is missing it
# names its package and exits 77 (scripts/test.sh installs them all).
#
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/../tests/lab/lab.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
# The folder of preset demo.
build="$root/build-demo"

demo_fail() {
  echo "demo: $*" >&2
  exit 1
}

check_mode=""
case $# in
  0) ;;
  1) [ "$1" = --check ] && check_mode=yes ;;
esac
[ $# = 0 ] || [ -n "$check_mode" ] || demo_fail "usage: scripts/demo.sh [--check]"
if [ "$(id -u)" != 0 ]; then
  [ -z "$check_mode" ] || lab_skip_or_fail "needs root (network namespaces, raw sockets)"
  # The script by its own full path, so that sudo's own command search
  # (secure_path) has no say in which file runs.
  command -v sudo >/dev/null && exec sudo -- "$root/scripts/demo.sh" "$@"
  demo_fail "needs root (network namespaces, raw sockets), and sudo is not installed:" \
    "run it as root (su -c '$root/scripts/demo.sh'), or install sudo"
fi

source "$root/scripts/packages.sh"
need_demo_tools
skip_unless_installed demo

echo "demo: building the tracer for the lab in $build (preset demo)"
mkdir -p "$build"
if ! (cd "$root" && cmake --preset demo && cmake --build --preset demo -j "$(nproc)" --target hoptrace) \
  >"$build/demo-build.log" 2>&1; then
  tail -30 "$build/demo-build.log" >&2
  demo_fail "the build failed: see $build/demo-build.log"
fi
program="$build/bin/hoptrace"
destination=$(lab_build_setting "$build" HOPTRACE_DESTINATION)
ping_size=$(lab_build_setting "$build" HOPTRACE_PING_SIZE)
ping_count=$(lab_build_setting "$build" HOPTRACE_PING_COUNT)
echo "demo: destination $destination, follow-up pings $(lab_build_setting "$build" HOPTRACE_FOLLOW_UP_PING)," \
  "ping size $ping_size, ping count $ping_count"

lab_init
trap 'lab_cleanup; echo "demo: the lab is removed"' EXIT
# Closing the terminal ends the demo as an interrupt does, lab and all.
trap 'exit 129' HUP
lab_chain 4 >/dev/null
[ "$LAB_DST_ADDR" = "$destination" ] ||
  lab_fatal "the lab's destination is $LAB_DST_ADDR, the program's $destination"
lab_silence_time_exceeded r2
echo "demo: the route lab, network namespaces on this machine, with no link to its network:"
echo "  source ${LAB_SRC_ADDR} -> ${LAB_ROUTER_ADDRS[0]} -> ${LAB_ROUTER_ADDRS[1]} (sends no Time Exceeded)" \
  "-> ${LAB_ROUTER_ADDRS[2]} -> ${LAB_ROUTER_ADDRS[3]} -> destination $LAB_DST_ADDR"
echo "demo: ip netns exec ${LAB_SRC} $program"
echo

if [ -z "$check_mode" ]; then
  (cd / && ip netns exec "$LAB_SRC" "$program" </dev/null)
  status=$?
  echo "demo: exit status $status"
  exit "$status"
fi

lab_run demo root "$program"
# Code page 936 shown converted, as the program shows it on a terminal.
iconv -f GBK -t UTF-8 "$LAB_TMP/demo.out" 2>/dev/null || cat "$LAB_TMP/demo.out"
echo "demo: exit status $(cat "$LAB_TMP/demo.status")"
lab_want_chain demo silent 2 pinged
lab_expect demo 0 "the demo: the silent router's row reads *, every other hop is pinged, then the closing lines" \
  follow-up "$ping_size" "$ping_count" "${LAB_ROUTER_ADDRS[0]}" "${LAB_ROUTER_ADDRS[2]}" "${LAB_ROUTER_ADDRS[3]}" "$LAB_DST_ADDR"
lab_finish
