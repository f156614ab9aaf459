# shellcheck shell=bash
# Sourced by the end-to-end scripts: a run's status and output against what
# they should be, with one report of a failure; the script's status, which
# ctest reads, is 1 once a check has failed.
#
#   e2e_check NAME STATUS WANT_STATUS WANT OUT ERR
#       passes when STATUS is WANT_STATUS and the file OUT holds the bytes of
#       the file WANT; otherwise shows both, and the start of ERR
#   e2e_ok NAME / e2e_fail NAME [DETAIL]   a check of the script's own
#   e2e_finish                             status 0 when no check failed
#   e2e_veth_namespace PREFIX
#       (root, with tests/lab/namespaces.sh sourced) a network namespace
#       PREFIX-PID in $ns with lo up and a veth pair v0 (198.18.0.1/24), v1,
#       both up; a folder in $tmp; the blackhole route for 198.18.0.0/15.
#       All of it goes at the script's exit; namespaces that killed runs
#       left behind go first. Skips (or fails, in CI) where it cannot.
E2E_STATUS=0

e2e_ok() { echo "ok   $1"; }
e2e_fail() {
  echo "FAIL $*"
  E2E_STATUS=1
}

e2e_check() {
  local name=$1 status=$2 want_status=$3 want=$4 out=$5 err=$6
  if [ "$status" = "$want_status" ] && cmp -s "$out" "$want"; then
    e2e_ok "$name"
    return 0
  fi
  e2e_fail "$name: status $status (want $want_status)"
  echo "--- want"; od -c "$want" | head -20
  echo "--- got"; od -c "$out" | head -20
  echo "--- stderr"; head -5 "$err"
  return 1
}

e2e_finish() { return "$E2E_STATUS"; }

e2e_veth_namespace() {
  ns="$1-$$"
  tmp=$(mktemp -d)
  trap e2e_veth_namespace_remove EXIT
  clean_stale_namespaces "$1-"
  blackhole_on || skip_or_fail "cannot route 198.18.0.0/15 into a blackhole"
  ip netns add "$ns" || skip_or_fail "cannot make a network namespace"
  ip -n "$ns" link set lo up
  ip -n "$ns" link add v0 type veth peer name v1
  ip -n "$ns" addr add 198.18.0.1/24 dev v0
  ip -n "$ns" link set v0 up
  ip -n "$ns" link set v1 up
}
# shellcheck disable=SC2317  # called by the trap
e2e_veth_namespace_remove() {
  ip netns del "$ns" 2>/dev/null
  rm -rf "$tmp"
  blackhole_off
}
