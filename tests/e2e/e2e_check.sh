# shellcheck shell=bash
# Sourced by the end-to-end scripts: a run's status and output against what
# they should be, with one report of a failure, and the count at the end.
#
#   e2e_check NAME STATUS WANT_STATUS WANT OUT ERR
#       passes when STATUS is WANT_STATUS and the file OUT holds the bytes of
#       the file WANT; otherwise shows both, and the start of ERR
#   e2e_ok NAME / e2e_fail NAME [DETAIL]   a check of the script's own
#   e2e_finish                             "N failed"; status 0 when N is 0
E2E_FAILURES=0

e2e_ok() { echo "ok   $1"; }
e2e_fail() {
  echo "FAIL $*"
  E2E_FAILURES=$((E2E_FAILURES + 1))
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

e2e_finish() {
  echo "$E2E_FAILURES failed"
  [ "$E2E_FAILURES" = 0 ]
}
