#!/usr/bin/env bash
# The unit tests of the 32-bit Windows build (preset windows-i686-tests)
# under Debian's Wine: ctest runs the test binary through the build's
# cross-compiling emulator, wine. The tests start the network library, open
# the system's ICMP handle and resolve names, so the whole Wine session and
# ctest with it run inside a namespace of the route lab: one node, its
# loopback alone, and a hosts file of its own whose entry the tests resolve
# (HOPTRACE_TEST_HOSTS_ENTRY); its resolver asks only that namespace's
# 127.0.0.1, so no name query leaves it.
#
# Usage: wine_unit_tests.sh win32|win64 BUILD_DIR [CTEST_ARG...]
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
WINE_ARCH=$1
case $WINE_ARCH in
  win32 | win64) ;;
  *)
    echo "usage: wine_unit_tests.sh win32|win64 BUILD_DIR [CTEST_ARG...]" >&2
    exit 2
    ;;
esac
build=$(realpath "$2")
shift 2
[ -f "$build/CTestTestfile.cmake" ] || lab_fatal "$build has no tests (cmake --preset windows-i686-tests)"

# A guard against a hang of the session's start; ctest keeps the tests'
# own time limits.
WINE_TIME_LIMIT=180
# shellcheck source=tests/lab/wine_session.sh
source "$LAB_DIR/wine_session.sh"
command -v ctest >/dev/null || lab_skip_or_fail "needs ctest"

lab_init
trap 'wine_stop; lab_cleanup' EXIT
wine_clean_stale
lab_node src
lab_hosts far-end.lab.test 198.18.5.1
wine_start

# Windows loads a library file that a search finds as it is; Wine would
# take its own built-in icmp.dll for any file of that name unless told to
# load such a file natively, so the loader's test could not tell a search
# that found the test's planted icmp.dll from one that did not.
started=$EPOCHREALTIME
status=0
ip netns exec "$LAB_SRC" "${WINE_ENV[@]}" HOPTRACE_TEST_HOSTS_ENTRY="198.18.5.1 far-end.lab.test" \
  WINEDLLOVERRIDES="$WINE_DLL_OVERRIDES;icmp=n,b" \
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j 4 "$@" || status=$?
echo "  ctest: $(wine_seconds "$started") s, status $status"
if [ "$status" = 0 ]; then
  lab_ok "the unit tests pass under Wine in a $WINE_ARCH prefix"
else
  lab_fail "the unit tests pass under Wine in a $WINE_ARCH prefix"
fi

wine_check_namespace
wine_stop checked
lab_finish
