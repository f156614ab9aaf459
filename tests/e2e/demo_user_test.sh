#!/usr/bin/env bash
# scripts/demo.sh run by a user other than root: through sudo when sudo is on
# the command search path (a stand-in here, which records how it was called),
# otherwise a message that says what it needs and a non-zero status; its
# --check mode, the test command's check, never through sudo. Run by root, the
# script runs as nobody; it builds nothing and starts no lab in any case.
set -u
source_dir=$1

# shellcheck source=tests/e2e/e2e_check.sh
source "$(dirname "$0")/e2e_check.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
# A copy of the scripts that uid 65534 can read, wherever the sources lie.
mkdir -p "$tmp/tree/scripts" "$tmp/tree/tests/lab"
cp "$source_dir/scripts/demo.sh" "$source_dir/scripts/packages.sh" "$tmp/tree/scripts/"
cp "$source_dir"/tests/lab/*.sh "$tmp/tree/tests/lab/"
# Two command search paths: the tools that the script needs before it
# decides, and those beside a stand-in sudo.
mkdir -p "$tmp/bin" "$tmp/bin-sudo"
for tool in bash dirname id cat; do
  path=$(command -v "$tool")
  ln -s "$path" "$tmp/bin/$tool"
  ln -s "$path" "$tmp/bin-sudo/$tool"
done
cat >"$tmp/bin-sudo/sudo" <<'SUDO'
#!/bin/bash
printf '%s\n' "$@" >"${0%/bin-sudo/sudo}/record/sudo.args"
exit 42
SUDO
chmod 755 "$tmp/bin-sudo/sudo"
chmod -R a+rX "$tmp"
# Where the stand-in, run as nobody, writes.
mkdir -m 1777 "$tmp/record"

# as_user SEARCH_PATH ENV ARGS...: the script with ARGS, its environment
# PATH and the assignment ENV alone (none when empty).
as_user() {
  local search_path=$1 assignment=$2 user=()
  shift 2
  [ "$(id -u)" = 0 ] && user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  (cd "$tmp" && "${user[@]}" env -i PATH="$search_path" ${assignment:+"$assignment"} \
    "$tmp/tree/scripts/demo.sh" "$@")
}

# run NAME SEARCH_PATH ENV WANT_STATUS WANT_IN_STDERR WANT_SUDO_ARGS ARGS...
run() {
  local name=$1 search_path=$2 assignment=$3 want_status=$4 want_err=$5 want_args=$6
  local status=0 args=""
  shift 6
  rm -f "$tmp/record/sudo.args"
  as_user "$search_path" "$assignment" "$@" >"$tmp/out" 2>"$tmp/err" || status=$?
  [ -f "$tmp/record/sudo.args" ] && args=$(tr '\n' ' ' <"$tmp/record/sudo.args")
  if [ "$status" != "$want_status" ] || { [ -n "$want_err" ] && ! grep -qF -- "$want_err" "$tmp/err"; } ||
    [ "$args" != "$want_args" ] || [ -e "$tmp/tree/build-demo" ]; then
    e2e_fail "$name: status $status (want $want_status), sudo called with '$args' (want '$want_args')"
    sed 's/^/  stderr: /' "$tmp/err"
    return
  fi
  e2e_ok "$name"
}

demo="$tmp/tree/scripts/demo.sh"
# Rows: name, search path, environment, status, a part of standard error,
# sudo's arguments, the script's arguments.
run "no sudo: it says what it needs and fails" "$tmp/bin" "" 1 \
  "needs root (network namespaces, raw sockets), and sudo is not installed" ""
run "sudo there: it runs itself through sudo by its full path" "$tmp/bin-sudo" "" 42 \
  "" "-- $demo "
run "a wrong argument: the usage, and no sudo" "$tmp/bin-sudo" "" 1 \
  "usage: scripts/demo.sh [--check]" "" --wrong
run "--check: skipped, never through sudo" "$tmp/bin-sudo" "" 77 "cannot run here: " "" --check
# In CI the same 77 is a failure: ctest, not the script, decides.
run "--check in CI: the same, never through sudo" "$tmp/bin-sudo" CI=true 77 "cannot run here: " "" --check
e2e_finish
