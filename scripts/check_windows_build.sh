#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program (preset windows-i686, build-win32/)
# and checks the result: a PE32 i386 console program that imports WS2_32.dll,
# loads icmp.dll only at run time, and carries the closing message's code page
# 936 bytes unchanged; and a second build whose destination holds bytes of
# 0x80 and above (build-win32-settings/) carries them unchanged.
# scripts/check_windows_wine.sh runs the program under Wine.
# Installs the mingw-w64 toolchain through apt-get when it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check_windows_build: FAIL: $*" >&2
  exit 1
}

source scripts/packages.sh
need_windows_tools
install_wanted

cmake --preset windows-i686 >/dev/null
cmake --build --preset windows-i686 -j "$(nproc)"

exe=build-win32/bin/hoptrace.exe
[ -f "$exe" ] || fail "$exe was not built"

kind=$(file -b "$exe")
echo "file: $kind"
case "$kind" in
  "PE32 executable (console) Intel 80386"*) ;;
  *) fail "$exe is not a PE32 i386 console program: $kind" ;;
esac

imports=$(i686-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "imports: $(echo $imports)"
grep -qix 'ws2_32.dll' <<<"$imports" || fail "$exe does not import WS2_32.dll"
if grep -qix 'icmp.dll' <<<"$imports"; then
  fail "$exe links icmp.dll at build time; it must load it at run time"
fi
# Only the system's own DLLs: the C++ runtime is linked in statically.
while read -r dll; do
  case "${dll,,}" in
    kernel32.dll | msvcrt.dll | ws2_32.dll | user32.dll | advapi32.dll) ;;
    *) fail "$exe needs $dll, which is not a system DLL" ;;
  esac
done <<<"$imports"
# The name that the run loads at run time is there as text.
LC_ALL=C grep -qa 'icmp\.dll' "$exe" || fail "$exe does not name icmp.dll for run-time loading"

# The closing message in code page 936, byte for byte ("echo " then these).
count=$(LC_ALL=C grep -c -a -P '\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9\x2E' "$exe" || true)
echo "closing message bytes B8 FA D7 D9 CD EA B3 C9 2E: found in $count line(s)"
[ "$count" -ge 1 ] || fail "$exe does not hold the closing message bytes unchanged"

# A destination outside ASCII, UTF-8 and code page 936 in one text ("bücher"
# and "路由器", "router"): it builds, and the program holds its bytes.
destination=$(printf 'b\xc3\xbccher.\xc2\xb7\xd3\xc9\xc6\xf7.lab.test')
cmake --preset windows-i686 -B build-win32-settings -DHOPTRACE_DESTINATION="$destination" >/dev/null
cmake --build build-win32-settings -j "$(nproc)"
LC_ALL=C grep -qaF "$destination" build-win32-settings/bin/hoptrace.exe ||
  fail "build-win32-settings/bin/hoptrace.exe does not hold its destination's bytes unchanged"
echo "destination bytes $(printf '%s' "$destination" | od -An -tx1 | tr -s ' \n' ' '): found"

echo "check_windows_build: OK ($exe)"
