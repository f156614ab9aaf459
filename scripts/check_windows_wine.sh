#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program with the route lab's settings
# (preset windows-i686, one build folder per setting under build-win32-lab/)
# and runs it under Debian's Wine in the route lab (tests/lab/wine.sh).
# Installs Wine (with the i386 architecture) and the mingw-w64 toolchain
# through apt-get when they are missing.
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

# Its status is the scenario's: 77 is the lab's visible skip outside CI.
exec bash tests/lab/wine.sh \
  build-win32-lab/{chain,follow_up,name,unresolved,utf8_name,cp936_name}/bin/hoptrace.exe
