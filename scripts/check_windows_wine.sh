#!/usr/bin/env bash
# Runs the 32-bit Windows program under Debian's Wine: the Windows build's
# unit tests (preset windows-i686-tests, build-win32-tests/) in a lab
# namespace (tests/lab/wine_unit_tests.sh), and the route lab
# (tests/lab/wine.sh) with the program from the zip of a windows-i686 build
# with the default settings (build-win32-lab/) and the lab's programs, which
# the tests' build makes beside its unit tests, one per destination. Each in
# a prefix of the kind given: a 32-bit one, or a 64-bit one, where the
# program runs through Wine's WoW64 as on 64-bit Windows.
#
# Usage: scripts/check_windows_wine.sh build | unit_tests win32|win64 | lab win32|win64
#   build             the zip's build and the unit tests' build
#   unit_tests ARCH   the unit tests in a prefix of kind ARCH
#   lab ARCH          the route lab in a prefix of kind ARCH
# The checks run them (ctest --preset checks -L wine): the build first, then
# the four runs. A run needs root (network namespaces); without it, it is
# skipped with a message (exit 77), except with CI=true, where that is a
# failure. Wine (wine32:i386 with the i386 architecture, and wine64), the
# mingw-w64 toolchain, Debian's GoogleTest source and its locale sources
# come from scripts/test.sh; where one is missing, each part says so and
# exits 77.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
need_wine_tools
skip_unless_installed check_windows_wine.sh

usage() {
  echo "usage: scripts/check_windows_wine.sh build | unit_tests win32|win64 | lab win32|win64" >&2
  exit 2
}
# The zip as a user's build makes it, with the settings that the build gives
# when none are chosen (-U: whatever an earlier configuration of this folder
# chose is forgotten), and the unit tests with the lab's programs.
build() {
  cmake --preset windows-i686 -B build-win32-lab -U HOPTRACE_DESTINATION -U HOPTRACE_FOLLOW_UP_PING \
    -U HOPTRACE_PING_SIZE -U HOPTRACE_PING_COUNT >/dev/null
  cmake --build build-win32-lab -j "$(nproc)"
  (cd build-win32-lab && cpack >/dev/null)
  cmake --preset windows-i686-tests >/dev/null
  cmake --build --preset windows-i686-tests -j "$(nproc)"
}
setting() { sed -n "s/^$1:[A-Z]*=//p" build-win32-lab/CMakeCache.txt; }
lab() {
  [ -f build-win32-lab/CMakeCache.txt ] || { echo "no build-win32-lab (scripts/check_windows_wine.sh build)" >&2; exit 1; }
  exec bash tests/lab/wine.sh "$1" build-win32-tests/tests/windows/lab \
    "build-win32-lab/hoptrace-$(setting CMAKE_PROJECT_VERSION)-win32.zip" \
    "$(setting HOPTRACE_DESTINATION)" "$(setting HOPTRACE_PING_SIZE)" "$(setting HOPTRACE_PING_COUNT)"
}

[ $# -le 2 ] || usage
case ${1:-}:${2:-} in
  build:) build ;;
  unit_tests:win32 | unit_tests:win64) exec bash tests/lab/wine_unit_tests.sh "$2" build-win32-tests ;;
  lab:win32 | lab:win64) lab "$2" ;;
  *) usage ;;
esac
