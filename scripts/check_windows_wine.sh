#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program with the route lab's settings
# (preset windows-i686, one build folder per setting under build-win32-lab/)
# and runs it under Debian's Wine in the route lab (tests/lab/wine.sh), once
# in a 32-bit prefix and once in a 64-bit one, where it runs through Wine's
# WoW64 as on 64-bit Windows; the 64-bit session also runs the program
# unpacked from the chain build's zip. Before them, the Windows build's unit
# tests (preset windows-i686-tests, build-win32-tests/) run under Wine in a
# lab namespace, in a prefix of each kind (tests/lab/wine_unit_tests.sh).
# Installs Wine (wine32:i386 with the i386 architecture, and wine64), the
# mingw-w64 toolchain and Debian's GoogleTest source through apt-get when
# they are missing.
#
# Needs root (network namespaces). Without root it is skipped with a message,
# except with CI=true, where that is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
need_wine_tools
install_wanted

# build_variant NAME DESTINATION FOLLOW_UP_PING: build-win32-lab/NAME/bin/hoptrace.exe
build_variant() {
  local dir="build-win32-lab/$1"
  cmake --preset windows-i686 -B "$dir" -DHOPTRACE_DESTINATION="$2" \
    -DHOPTRACE_FOLLOW_UP_PING="$3" -DHOPTRACE_PING_SIZE=5 -DHOPTRACE_PING_COUNT=5 >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
build_variant chain 198.18.5.1 false
build_variant follow_up 198.18.5.1 true
build_variant name far-end.lab.test false
build_variant unresolved nowhere.lab.test false
# Names outside ASCII: "bücher" in UTF-8, "路由器" ("router") in code page 936.
build_variant utf8_name "$(printf 'b\xc3\xbccher.lab.test')" false
build_variant cp936_name "$(printf '\xc2\xb7\xd3\xc9\xc6\xf7.lab.test')" false

(cd build-win32-lab/chain && cpack >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win32-lab/chain/CMakeCache.txt)
zip="build-win32-lab/chain/hoptrace-$version-win32.zip"

cmake --preset windows-i686-tests >/dev/null
cmake --build --preset windows-i686-tests -j "$(nproc)"

# The status is the scenarios': 77 is the lab's visible skip outside CI, and
# a lab that cannot run for one kind of prefix cannot run for the other.
programs=(build-win32-lab/{chain,follow_up,name,unresolved,utf8_name,cp936_name}/bin/hoptrace.exe)
status=0
echo "--- the unit tests in a 32-bit prefix (WINEARCH=win32)"
bash tests/lab/wine_unit_tests.sh win32 build-win32-tests || status=$?
[ "$status" = 77 ] && exit 77
echo "--- the unit tests in a 64-bit prefix (WINEARCH=win64)"
bash tests/lab/wine_unit_tests.sh win64 build-win32-tests || status=$?
echo "--- in a 32-bit prefix (WINEARCH=win32)"
bash tests/lab/wine.sh win32 "${programs[@]}" || status=$?
[ "$status" = 77 ] && exit 77
echo "--- in a 64-bit prefix (WINEARCH=win64), and the program from the zip"
bash tests/lab/wine.sh win64 "${programs[@]}" "$zip" || status=$?
exit "$status"
