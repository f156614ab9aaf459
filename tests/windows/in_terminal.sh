#!/usr/bin/env bash
# in_terminal.sh EMULATOR TEST_BINARY FILTER: runs the tests FILTER of the
# Windows test binary through EMULATOR (wine) with a terminal for its
# standard streams (script(1)), where Wine gives the program a console of its
# own, as Windows gives one to a program started from a console window. It
# passes when every test of FILTER ran and passed, none of them skipped.
set -u
emulator=$1
binary=$2
filter=$3
# The report goes to the current folder: the test binary takes a path
# without a drive letter for one relative to it.
report_file="in_terminal_$$.xml"
log=$(mktemp)
trap 'rm -f "$report_file" "$log"' EXIT
command=$(printf '%q ' "$emulator" "$binary" "--gtest_filter=$filter" "--gtest_output=xml:$report_file")
script -qec "$command" /dev/null </dev/null >"$log" 2>&1
status=$?
report=$(cat "$report_file" 2>/dev/null)
ran=$(grep -c '<testcase ' <<<"$report")
if [ "$status" = 0 ] && [ "$ran" -gt 0 ] && ! grep -qE '<(failure|skipped)' <<<"$report"; then
  echo "in a terminal: $ran test(s) of $filter passed"
  exit 0
fi
echo "in a terminal: $filter: status $status, $ran test(s) ran"
grep -E -A3 '<(failure|skipped)' <<<"$report"
tail -c 4000 "$log"
exit 1
