#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program (preset windows-i686, build-win32/)
# and checks the result: a PE32 i386 console program that imports WS2_32.dll,
# loads icmp.dll only at run time, and carries the closing message's code page
# 936 bytes unchanged; and a second build whose destination holds bytes of
# 0x80 and above (build-win32-settings/) carries them unchanged. Then packs
# the first one's zip (cpack) and checks what a Windows user unpacks: one
# folder with this hoptrace.exe, README.txt, a text with Windows line ends
# and this build's settings, and LICENSE.txt, the sources' LICENSE with
# Windows line ends. scripts/check_windows_wine.sh runs the program
# under Wine, unpacked from its zip too.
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
wide=$(printf 'b\xc3\xbccher.\xc2\xb7\xd3\xc9\xc6\xf7.lab.test')
cmake --preset windows-i686 -B build-win32-settings -DHOPTRACE_DESTINATION="$wide" >/dev/null
cmake --build build-win32-settings -j "$(nproc)"
LC_ALL=C grep -qaF "$wide" build-win32-settings/bin/hoptrace.exe ||
  fail "build-win32-settings/bin/hoptrace.exe does not hold its destination's bytes unchanged"
echo "destination bytes $(printf '%s' "$wide" | od -An -tx1 | tr -s ' \n' ' '): found"

(cd build-win32 && cpack >/dev/null)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win32/CMakeCache.txt)
folder="hoptrace-$version-win32"
zip="build-win32/$folder.zip"
[ -f "$zip" ] || fail "cpack made no $zip"
entries=$(cmake -E tar tf "$zip" | LC_ALL=C sort | tr '\n' ' ')
echo "zip: $zip: $entries"
[ "$entries" = "$folder/LICENSE.txt $folder/README.txt $folder/hoptrace.exe " ] ||
  fail "$zip must hold $folder/hoptrace.exe, $folder/README.txt and $folder/LICENSE.txt and nothing else"
zip_path=$(realpath "$zip")
unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
(cd "$unpacked" && cmake -E tar xf "$zip_path")
cmp -s "$exe" "$unpacked/$folder/hoptrace.exe" || fail "the zip's hoptrace.exe is not $exe"
text="$unpacked/$folder/README.txt"
LC_ALL=C grep -qv $'\r$' "$text" && fail "README.txt has a line without CR LF"
LC_ALL=C grep -qE '@[A-Z_]+@' "$text" && fail "README.txt has a field left unfilled: $(grep -m1 -E '@[A-Z_]+@' "$text")"
licence="$unpacked/$folder/LICENSE.txt"
LC_ALL=C grep -qv $'\r$' "$licence" && fail "LICENSE.txt has a line without CR LF"
tr -d '\r' <"$licence" | cmp -s - LICENSE || fail "LICENSE.txt is not the sources' LICENSE"
destination=$(sed -n 's/^HOPTRACE_DESTINATION:STRING=//p' build-win32/CMakeCache.txt)
grep -qF "destination      \"$destination\"" "$text" || fail "README.txt does not name the destination $destination"

echo "check_windows_build: OK ($exe, $zip)"
