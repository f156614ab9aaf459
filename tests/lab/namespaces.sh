# shellcheck shell=bash
# Sourced by every script that makes network namespaces of its own (the route
# lab, the start-up test, the package check): what it does when it cannot
# run, and how it removes what a killed run of it left behind.
#
#   skip_or_fail REASON...         "cannot run here: REASON" on standard
#                                  error and exit 77, which ctest reads as a
#                                  skip, or as a failure where the tree was
#                                  configured with CI=true, where nothing
#                                  may skip (HOPTRACE_MAY_SKIP)
#   clean_stale_namespaces PREFIX  removes the namespaces named PREFIX<pid> or
#                                  PREFIX<pid>-<name> whose process <pid> is
#                                  gone, with their /etc/netns folders, and
#                                  the folders /tmp/PREFIX<pid>-* of such runs
# and, from blackhole.sh, blackhole_on and blackhole_off, which keep the lab's
# range from leaving the machine while the namespaces exist.

# shellcheck source=tests/lab/blackhole.sh
source "$(dirname "${BASH_SOURCE[0]}")/blackhole.sh"

skip_or_fail() {
  echo "cannot run here: $*" >&2
  exit 77
}

# stale_owner NAME PREFIX: true when NAME is PREFIX<pid>[-...] and no process
# <pid> runs.
stale_owner() {
  local pid=${1#"$2"}
  pid=${pid%%-*}
  [[ $pid =~ ^[0-9]+$ ]] && ! kill -0 "$pid" 2>/dev/null
}

clean_stale_namespaces() {
  local prefix=$1 ns dir
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $ns == "$prefix"* ]] || continue
    stale_owner "$ns" "$prefix" || continue
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  for dir in /etc/netns/"$prefix"* /tmp/"$prefix"*; do
    [ -d "$dir" ] || continue
    stale_owner "${dir##*/}" "$prefix" || continue
    rm -rf "$dir"
  done
  return 0
}
