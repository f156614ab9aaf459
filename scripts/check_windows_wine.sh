#!/usr/bin/env bash
# Runs the 32-bit Windows program under Debian's Wine: first the Windows
# build's unit tests (preset windows-i686-tests, build-win32-tests/) in a lab
# namespace, in a prefix of each kind (tests/lab/wine_unit_tests.sh); then,
# in the route lab (tests/lab/wine.sh), once in a 32-bit prefix and once in
# a 64-bit one, where it runs through Wine's WoW64 as on 64-bit Windows, the
# program from the zip of a windows-i686 build with the default settings
# (build-win32-lab/) and the lab's programs, which the tests' build makes
# beside its unit tests, one per destination. Installs Wine (wine32:i386
# with the i386 architecture, and wine64), the mingw-w64 toolchain, Debian's
# GoogleTest source and its locale sources through apt-get when they are
# missing.
#
# Needs root (network namespaces). Without root it is skipped with a message,
# except with CI=true, where that is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
need_wine_tools
install_wanted

# The zip as a user's build makes it, with the settings that the build gives
# when none are chosen (-U: whatever an earlier configuration of this folder
# chose is forgotten).
cmake --preset windows-i686 -B build-win32-lab -U HOPTRACE_DESTINATION -U HOPTRACE_FOLLOW_UP_PING \
  -U HOPTRACE_PING_SIZE -U HOPTRACE_PING_COUNT >/dev/null
cmake --build build-win32-lab -j "$(nproc)"
(cd build-win32-lab && cpack >/dev/null)
setting() { sed -n "s/^$1:[A-Z]*=//p" build-win32-lab/CMakeCache.txt; }
zip="build-win32-lab/hoptrace-$(setting CMAKE_PROJECT_VERSION)-win32.zip"
zip_settings=("$(setting HOPTRACE_DESTINATION)" "$(setting HOPTRACE_PING_SIZE)"
  "$(setting HOPTRACE_PING_COUNT)")

cmake --preset windows-i686-tests >/dev/null
cmake --build --preset windows-i686-tests -j "$(nproc)"
programs=build-win32-tests/tests/windows/lab

# A part that fails makes the whole fail, whatever comes after it: 77, the
# lab's visible skip outside CI, is the status only where no part failed. A
# lab that cannot run for the first part cannot run for the others.
failed=0
skipped=0
part() {
  local status=0
  "$@" || status=$?
  case $status in
    0) ;;
    77) skipped=$((skipped + 1)) ;;
    *) failed=$((failed + 1)) ;;
  esac
  return 0
}
echo "--- the unit tests in a 32-bit prefix (WINEARCH=win32)"
part bash tests/lab/wine_unit_tests.sh win32 build-win32-tests
[ "$skipped" -gt 0 ] && [ "$failed" = 0 ] && exit 77
echo "--- the unit tests in a 64-bit prefix (WINEARCH=win64)"
part bash tests/lab/wine_unit_tests.sh win64 build-win32-tests
echo "--- in a 32-bit prefix (WINEARCH=win32)"
part bash tests/lab/wine.sh win32 "$programs" "$zip" "${zip_settings[@]}"
echo "--- in a 64-bit prefix (WINEARCH=win64)"
part bash tests/lab/wine.sh win64 "$programs" "$zip" "${zip_settings[@]}"
if [ "$failed" -gt 0 ]; then
  echo "check_windows_wine: $failed of the four parts failed" >&2
  exit 1
fi
[ "$skipped" = 0 ] || exit 77
echo "check_windows_wine: OK"
