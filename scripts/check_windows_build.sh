#!/usr/bin/env bash
# Cross-builds the 32-bit Windows program (preset windows-i686, build-win32/)
# and checks the result: a PE32 i386 console program that imports WS2_32.dll,
# loads icmp.dll only at run time, declares in its header that it is
# terminal server aware and has no SEH handler (and holds no code that would
# make that untrue), and the oldest Windows that has what it imports,
# carries a version resource and a manifest, and carries the closing
# message's code page 936 bytes unchanged; and a second
# build whose destination holds bytes of 0x80 and above
# (build-win32-settings/) carries them unchanged. Then packs the first one's
# zip (cpack) and checks what a Windows user unpacks: one folder with this
# hoptrace.exe, README.txt, a text with Windows line ends, this build's
# settings and the oldest Windows, and LICENSE.txt, the sources' LICENSE with
# Windows line ends. scripts/check_windows_wine.sh runs the program under
# Wine, unpacked from its zip too.
# Needs the mingw-w64 toolchain (scripts/test.sh installs it); without it,
# it says so and exits 77.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check_windows_build: FAIL: $*" >&2
  exit 1
}

source scripts/packages.sh
need_windows_tools
skip_unless_installed check_windows_build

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
echo "imports: ${imports//$'\n'/ }"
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

# The header's DllCharacteristics (cmake/windows_program.cmake), and what
# would make NO_SEH untrue: an instruction that reads or sets the head of the
# thread's exception list (%fs:0, where every frame handler is registered),
# or an import of the runtime library's frame handlers.
characteristics=$(i686-w64-mingw32-objdump -p "$exe" |
  sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' | sed '$d' | tr -s ' \t\n' ' ')
echo "${characteristics% }"
for flag in DYNAMIC_BASE NX_COMPAT NO_SEH TERMINAL_SERVICE_AWARE; do
  grep -qw "$flag" <<<"$characteristics" || fail "$exe's header lacks $flag in its DllCharacteristics"
done
frames=$(i686-w64-mingw32-objdump -d -j .text "$exe" | grep -E '%fs:(0x0)?(,|$)' || true)
[ -z "$frames" ] || fail "$exe declares NO_SEH, but its code uses the exception list at %fs:0: $frames"
handlers=$(i686-w64-mingw32-objdump -p "$exe" | grep -E '_except_handler|__CxxFrameHandler|_XcptFilter' || true)
[ -z "$handlers" ] || fail "$exe declares NO_SEH, but imports a frame handler: $handlers"
echo "SEH: no frame handler registered or imported (%fs:0 untouched)"

# The oldest Windows that has every function the program imports is the one
# its header names, as the operating system and subsystem version that the
# loader reads. Windows XP (5.1) has all that the toolchain imported when
# this was written, but for the functions below, each with the Windows that
# first had it (the Windows API reference's "Minimum supported client"). A
# new import from this list moves the oldest Windows up; one newer than XP
# that the list lacks belongs in it.
declare -A since=(
  [GetTickCount64]=6.0 [InitializeConditionVariable]=6.0 [SleepConditionVariableCS]=6.0
  [SleepConditionVariableSRW]=6.0 [WakeConditionVariable]=6.0 [WakeAllConditionVariable]=6.0
  [InitializeSRWLock]=6.0 [AcquireSRWLockExclusive]=6.0 [AcquireSRWLockShared]=6.0
  [ReleaseSRWLockExclusive]=6.0 [ReleaseSRWLockShared]=6.0 [InitOnceExecuteOnce]=6.0
  [InitOnceBeginInitialize]=6.0 [InitOnceComplete]=6.0 [InitializeCriticalSectionEx]=6.0
  [CreateEventExA]=6.0 [CreateEventExW]=6.0 [CreateMutexExW]=6.0 [CreateSemaphoreExW]=6.0
  [FlsAlloc]=6.0 [FlsFree]=6.0 [FlsGetValue]=6.0 [FlsSetValue]=6.0
  [GetFinalPathNameByHandleW]=6.0 [GetCurrentProcessorNumber]=6.0
  [QueryFullProcessImageNameW]=6.0 [GetFileInformationByHandleEx]=6.0
  [SetFileInformationByHandle]=6.0 [CancelIoEx]=6.0 [GetLocaleInfoEx]=6.0
  [LCMapStringEx]=6.0 [CompareStringEx]=6.0
  [TryAcquireSRWLockExclusive]=6.1 [TryAcquireSRWLockShared]=6.1
  [QueryUnbiasedInterruptTime]=6.1 [GetActiveProcessorCount]=6.1
  [GetLogicalProcessorInformationEx]=6.1 [GetCurrentProcessorNumberEx]=6.1
  [SetThreadGroupAffinity]=6.1 [GetThreadGroupAffinity]=6.1
  [GetSystemTimePreciseAsFileTime]=6.2 [CreateFile2]=6.2 [GetCurrentThreadStackLimits]=6.2
  [SetThreadInformation]=6.2 [GetOverlappedResultEx]=6.2 [CopyFile2]=6.2
  [SetThreadDescription]=10.0 [GetThreadDescription]=10.0 [VirtualAlloc2]=10.0
)
declare -A windows_name=([5.1]="Windows XP" [6.0]="Windows Vista" [6.1]="Windows 7"
  [6.2]="Windows 8" [6.3]="Windows 8.1" [10.0]="Windows 10")
oldest=5.1
raisers=()
while read -r function; do
  version=${since[$function]:-}
  [ -n "$version" ] || continue
  raisers+=("$function ($version)")
  if [ "$(printf '%s\n%s\n' "$oldest" "$version" | sort -V | tail -1)" = "$version" ]; then
    oldest=$version
  fi
done < <(i686-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ { dll = tolower($3) }
  dll == "kernel32.dll" && NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }')
header=$(i686-w64-mingw32-objdump -p "$exe" | awk '$1 ~ /^(Major|Minor)(OSystem|Subsystem)Version$/ {
  v[$1] = $2 } END { print v["MajorOSystemVersion"] "." v["MinorOSystemVersion"] " " \
  v["MajorSubsystemVersion"] "." v["MinorSubsystemVersion"] }')
echo "oldest Windows by the imports: $oldest, ${windows_name[$oldest]} (${raisers[*]:-nothing newer than XP}); header: OS and subsystem version $header"
[ "$header" = "$oldest $oldest" ] ||
  fail "$exe declares OS and subsystem version $header, not $oldest (${windows_name[$oldest]}), the oldest Windows with what it imports"

# Its properties, as the resource compiler reads them back: the version
# resource (product, version, description, copyright), and a manifest that
# runs it as the invoker, names the systems it was written for, and leaves
# the ANSI code page as the system has it.
resources=$(i686-w64-mingw32-windres -J coff -i "$exe" -O rc) || fail "$exe has no resources"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win32/CMakeCache.txt)
copyright=$(sed -n 's/^Copyright (c) //p' LICENSE | head -1)
for want in " FILEVERSION ${version//./, }, 0" "VALUE \"ProductName\", \"hoptrace\"" \
  "VALUE \"ProductVersion\", \"$version\"" "VALUE \"FileVersion\", \"$version\"" \
  "VALUE \"FileDescription\", \"hoptrace console route tracer\"" \
  "VALUE \"LegalCopyright\", \"Copyright $copyright\"" \
  "requestedExecutionLevel level=\"\"asInvoker\"\"" \
  "supportedOS Id=\"\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"\"" \
  "supportedOS Id=\"\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"\""; do
  grep -qF -- "$want" <<<"$resources" || fail "$exe's resources lack $want"
done
if grep -qi 'activeCodePage' <<<"$resources"; then
  fail "$exe's manifest sets the ANSI code page (activeCodePage)"
fi
echo "resources: version $version, \"Copyright $copyright\", a manifest asInvoker, Vista to 10, no code page"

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
grep -qF "${windows_name[$oldest]} or later" "$text" ||
  fail "README.txt does not name ${windows_name[$oldest]} as the oldest Windows the program runs on"

echo "check_windows_build: OK ($exe, $zip)"
