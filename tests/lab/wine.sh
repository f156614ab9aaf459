#!/usr/bin/env bash
# The 32-bit Windows program (preset windows-i686, cross-built with the lab's
# settings) under Debian's Wine, on the lab's four-router chain, checked byte
# for byte as the Linux scenarios check theirs: a run with the follow-up
# pings, router 2 silent, the destination silent, a name destination from the
# source namespace's hosts file, a name that does not resolve, icmp.dll
# disabled, and names outside ASCII (UTF-8, code page 936) in the banner and
# in the failure message. One Wine session serves them all. The session's
# prefix is of the kind given, 32-bit or 64-bit: in a 64-bit prefix the
# 32-bit program runs through Wine's WoW64, as it runs through the 32-bit
# layer of 64-bit Windows (Debian's wine64 beside wine32:i386). With a zip of
# the CHAIN build, its program is also unpacked in the lab's temporary folder
# and run from there.
#
# Wine sends its echo requests through its own network device, which lives in
# the processes of the wineserver's session (nsiproxy in winedevice.exe), so
# the wineserver and wineboot start inside the source namespace, with a
# private WINEPREFIX, HOME and TMPDIR (where the wineserver keeps its socket)
# in the lab's temporary folder, and they stop (wineserver -k, then a wait)
# when the scenario ends, also when it fails. Nothing of Wine ever runs in the
# root namespace, and lab.sh's blackhole route for the lab's range is there
# all the same. Wine runs as root there; root gets a raw ICMP socket, so the
# namespace's ping_group_range stays closed as a new namespace has it.
#
# The output is the program's through Wine's cmd.exe, which differs from our
# interpreter in exactly two ways. These two, and nothing else, are normalised
# before the check (lab_check.py wine_normalise):
#   1. every line ends with CR LF;
#   2. an LF inside an echo text is shown as a line end of its own, so the
#      banner, whose echo text ends in two LFs, is followed by two extra empty
#      lines.
# Wine's ping.exe, the platform's own, heads each block "Pinging A [A] with N
# bytes of data:"; the follow-up check expects that header as it stands.
#
# Usage: wine.sh win32|win64 CHAIN FOLLOW_UP NAME UNRESOLVED UTF8_NAME
# CP936_NAME [ZIP]: the kind of prefix (WINEARCH), then six hoptrace.exe
# builds:
#   CHAIN       destination 198.18.5.1, follow-up pings off
#   FOLLOW_UP   destination 198.18.5.1, follow-up pings on, size 5, count 5
#   NAME        destination far-end.lab.test, follow-up pings off
#   UNRESOLVED  destination nowhere.lab.test, follow-up pings off
#   UTF8_NAME   destination b\xc3\xbccher.lab.test ("bücher" in UTF-8)
#   CP936_NAME  destination \xc2\xb7\xd3\xc9\xc6\xf7.lab.test ("路由器" in
#               code page 936), both with follow-up pings off
#   ZIP         the Windows zip (cpack) of the CHAIN build
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
WINE_ARCH=$1
case $WINE_ARCH in
  win32 | win64) ;;
  *)
    echo "usage: wine.sh win32|win64 CHAIN FOLLOW_UP NAME UNRESOLVED UTF8_NAME CP936_NAME [ZIP]" >&2
    exit 2
    ;;
esac
# Full paths: the runs start from the root folder.
chain=$(realpath "$2")
follow_up=$(realpath "$3")
name=$(realpath "$4")
unresolved=$(realpath "$5")
utf8_name=$(realpath "$6")
cp936_name=$(realpath "$7")
zip=""
[ $# -ge 8 ] && zip=$(realpath "$8")

# A guard against a hang only, far above the longest run (the follow-up
# pings, about 25 s); a run it stops reads status 124.
WINE_TIME_LIMIT=180
WINE_DLL_OVERRIDES="mscoree,mshtml="
WINE_SERVER_PID=""

for tool in wine wineserver wineboot timeout file; do
  command -v "$tool" >/dev/null || lab_skip_or_fail "needs $tool (scripts/check_windows_wine.sh installs Wine)"
done

# wine_processes PREFIX_PATTERN: the pids of live processes whose environment
# names a WINEPREFIX that matches the extended regular expression; Wine hands
# it down to every process of its session.
wine_processes() {
  local environ pid
  grep -lzxE "WINEPREFIX=$1" /proc/[0-9]*/environ 2>/dev/null | while read -r environ; do
    pid=${environ#/proc/}
    echo "${pid%/environ}"
  done
}

# The Wine sessions of runs that were killed before their trap ran: nothing
# else would ever stop their persistent wineserver.
wine_clean_stale() {
  local pid owner
  for pid in $(wine_processes '/tmp/htlab-[0-9]+-[^/]+/wine/prefix'); do
    owner=$(grep -zoE '^WINEPREFIX=/tmp/htlab-[0-9]+-' "/proc/$pid/environ" 2>/dev/null | tr -d '\0')
    owner=${owner#WINEPREFIX=/tmp/htlab-}
    owner=${owner%-}
    [ -n "$owner" ] && ! kill -0 "$owner" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  done
  return 0
}

# Every process of this run's Wine is in the source namespace.
wine_check_namespace() {
  local want pid ns stray=()
  want=$(ip netns exec "$LAB_SRC" readlink /proc/self/ns/net)
  for pid in $(wine_processes "$WINE_PREFIX"); do
    ns=$(readlink "/proc/$pid/ns/net" 2>/dev/null) || continue
    [ "$ns" = "$want" ] || stray+=("$pid $(tr '\0' ' ' <"/proc/$pid/cmdline")")
  done
  [ ${#stray[@]} = 0 ] || lab_fatal "Wine processes outside the source namespace: ${stray[*]}"
}

wine_start() {
  WINE_ROOT="$LAB_TMP/wine"
  WINE_PREFIX="$WINE_ROOT/prefix"
  mkdir -p "$WINE_PREFIX" "$WINE_ROOT/tmp"
  # A fixed environment, so that a run sees nothing of the caller's (no
  # display, no locale of its own: Wine's English one).
  WINE_ENV=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$WINE_ROOT" LANG=C.UTF-8
    WINEPREFIX="$WINE_PREFIX" TMPDIR="$WINE_ROOT/tmp" WINEARCH="$WINE_ARCH" WINEDEBUG=-all
    WINEDLLOVERRIDES="$WINE_DLL_OVERRIDES")
  ip netns exec "$LAB_SRC" "${WINE_ENV[@]}" wineserver --foreground --persistent \
    >"$WINE_ROOT/wineserver.log" 2>&1 </dev/null &
  WINE_SERVER_PID=$!
  # The server works in its own folder and opens its socket there; a client
  # that came before it would start a second server.
  local tries=0
  until [ -S "/proc/$WINE_SERVER_PID/cwd/socket" ]; do
    kill -0 "$WINE_SERVER_PID" 2>/dev/null || lab_fatal "wineserver ended: $(cat "$WINE_ROOT/wineserver.log")"
    tries=$((tries + 1))
    [ "$tries" -le 200 ] || lab_fatal "wineserver opened no socket in 10 s"
    sleep 0.05
  done
  # The first program in the new prefix sets it up; wineboot then starts the
  # session's services, winedevice.exe with the network device among them.
  local started=$EPOCHREALTIME
  if ! (cd "$WINE_ROOT" && timeout -k 5 "$WINE_TIME_LIMIT" ip netns exec "$LAB_SRC" \
    "${WINE_ENV[@]}" wineboot >"$WINE_ROOT/wineboot.log" 2>&1 </dev/null); then
    sed 's/^/  wineboot: /' "$WINE_ROOT/wineboot.log" >&2
    lab_fatal "wineboot failed"
  fi
  echo "  wineboot: $(wine_seconds "$started") s"
  wine_check_namespace
  wine_check_prefix_kind
}

# The prefix is of the kind asked for, by its command interpreter: a 32-bit
# prefix has a 32-bit system32 and no syswow64; a 64-bit one has a 64-bit
# system32 and the 32-bit syswow64 that 32-bit programs see as their
# system32.
wine_check_prefix_kind() {
  local windows="$WINE_PREFIX/drive_c/windows" system32 syswow64=none
  system32=$(file -b "$windows/system32/cmd.exe")
  [ -e "$windows/syswow64/cmd.exe" ] && syswow64=$(file -b "$windows/syswow64/cmd.exe")
  case $WINE_ARCH:$system32:$syswow64 in
    win32:"PE32 executable"*"Intel 80386"*:none) ;;
    win64:"PE32+ executable"*x86-64*:"PE32 executable"*"Intel 80386"*) ;;
    *) lab_fatal "not a $WINE_ARCH prefix: system32 $system32; syswow64 $syswow64" ;;
  esac
  lab_ok "a $WINE_ARCH prefix: system32 ${system32%%,*}; syswow64 ${syswow64%%,*}"
}

# wine_stop [checked]: ends the session; checked, it also fails the scenario
# when a process of it outlives its wineserver.
wine_stop() {
  [ -n "$WINE_SERVER_PID" ] || return 0
  ip netns exec "$LAB_SRC" "${WINE_ENV[@]}" wineserver -k >/dev/null 2>&1
  wait "$WINE_SERVER_PID" 2>/dev/null
  WINE_SERVER_PID=""
  # The server kills its clients on the way out; give the kernel a moment to
  # take the last of them away.
  local tries=0 left=()
  while mapfile -t left < <(wine_processes "$WINE_PREFIX") && [ ${#left[@]} -gt 0 ] &&
    [ "$tries" -lt 50 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  [ ${#left[@]} -gt 0 ] && kill -KILL "${left[@]}" 2>/dev/null
  [ "${1:-}" = checked ] || return 0
  if [ ${#left[@]} -gt 0 ]; then
    lab_fail "wineserver -k ends every process of the session (left: ${left[*]})"
  else
    lab_ok "wineserver -k ends every process of the session"
  fi
}

wine_seconds() {
  local now=$EPOCHREALTIME
  awk -v a="$1" -v b="$now" 'BEGIN { printf "%.1f", b - a }'
}

# wine_run NAME EXE [VAR=VALUE...]: runs EXE under Wine in the source
# namespace from the root folder, the VAR=VALUE settings over the session's
# environment; leaves $LAB_TMP/NAME.out, NAME.err and NAME.status as lab_run
# does.
wine_run() {
  local name=$1 exe=$2 out="$LAB_TMP/$1" started=$EPOCHREALTIME
  shift 2
  (cd / && timeout -k 5 "$WINE_TIME_LIMIT" ip netns exec "$LAB_SRC" "${WINE_ENV[@]}" "$@" \
    wine "$exe" >"$out.out" 2>"$out.err" </dev/null)
  echo $? >"$out.status"
  echo "  run $name: $(wine_seconds "$started") s, status $(cat "$out.status")"
}

lab_init
trap 'wine_stop; lab_cleanup' EXIT
wine_clean_stale
lab_chain 4
lab_hosts far-end.lab.test "$LAB_DST_ADDR"
wine_start

wine_run complete "$follow_up"
lab_want_begin complete
lab_want_banner complete "$LAB_DST_ADDR"
lab_want_chain_rows complete
lab_expect complete 0 "the whole run with follow-up pings through Wine's ping.exe, in order" \
  wine-follow-up 5 5 "${LAB_ROUTER_ADDRS[@]}" "$LAB_DST_ADDR"
echo "  the whole run's output (CR shown as nothing, code page 936 converted):"
tr -d '\r' <"$LAB_TMP/complete.out" | iconv -f GBK -t UTF-8 2>/dev/null | sed 's/^/  | /' || true

lab_silence_time_exceeded r2
wine_run silent_router "$chain"
lab_want_begin silent_router
lab_want_banner silent_router "$LAB_DST_ADDR"
lab_want_row silent_router 1 R R R "${LAB_ROUTER_ADDRS[0]}"
lab_want_timed_out_row silent_router 2
lab_want_row silent_router 3 R R R "${LAB_ROUTER_ADDRS[2]}"
lab_want_row silent_router 4 R R R "${LAB_ROUTER_ADDRS[3]}"
lab_want_row silent_router 5 D D D "$LAB_DST_ADDR"
lab_want_closing silent_router
lab_expect silent_router 0 "the silent second router's row is timed out" wine-match
lab_clear_filters r2

lab_drop_echo_requests dst
wine_run silent_destination "$chain"
lab_want_begin silent_destination
lab_want_banner silent_destination "$LAB_DST_ADDR"
for k in 1 2 3 4; do lab_want_row silent_destination "$k" R R R "${LAB_ROUTER_ADDRS[k - 1]}"; done
for k in $(seq 5 30); do lab_want_timed_out_row silent_destination "$k"; done
lab_want_closing silent_destination
lab_expect silent_destination 0 "a silent destination: 30 rows, the last 26 timed out" wine-match
lab_clear_filters dst

wine_run name "$name"
lab_want_begin name
lab_want_name_banner name far-end.lab.test "$LAB_DST_ADDR"
lab_want_chain_rows name
lab_want_closing name
lab_expect name 0 "a name from the hosts file shows the name-form banner and the route" wine-match

wine_run unresolved "$unresolved"
lab_want_begin unresolved
lab_want_text unresolved $'Invalid IP or domain name: nowhere.lab.test\n'
lab_expect unresolved 255 "a name that does not resolve stops the run with its message" wine-match

wine_run no_icmp "$chain" "WINEDLLOVERRIDES=$WINE_DLL_OVERRIDES;icmp=d"
lab_want_begin no_icmp
lab_want_banner no_icmp "$LAB_DST_ADDR"
lab_want_text no_icmp $'fail to load icmp.dll\n'
lab_expect no_icmp 255 "with icmp.dll disabled the run fails to load it" wine-match

# Names outside ASCII, as their bytes: each in the banner while it
# resolves, then in the failure message once it does not.
# wine_non_ascii RUN FORM NAME EXE
wine_non_ascii() {
  local run=$1 form=$2 text=$3 exe=$4
  lab_hosts "$text" "$LAB_DST_ADDR"
  wine_run "${run}_banner" "$exe"
  lab_want_begin "${run}_banner"
  lab_want_name_banner "${run}_banner" "$text" "$LAB_DST_ADDR"
  lab_want_chain_rows "${run}_banner"
  lab_want_closing "${run}_banner"
  lab_expect "${run}_banner" 0 "a $form name shows byte for byte in the banner" wine-match
  lab_hosts far-end.lab.test "$LAB_DST_ADDR"
  wine_run "${run}_unresolved" "$exe"
  lab_want_begin "${run}_unresolved"
  lab_want_text "${run}_unresolved" "Invalid IP or domain name: $text"$'\n'
  lab_expect "${run}_unresolved" 255 "a $form name shows byte for byte in the failure message" \
    wine-match
}
wine_non_ascii utf8 UTF-8 "$(printf 'b\xc3\xbccher.lab.test')" "$utf8_name"
wine_non_ascii cp936 "code page 936" "$(printf '\xc2\xb7\xd3\xc9\xc6\xf7.lab.test')" "$cp936_name"

if [ -n "$zip" ]; then
  # As a Windows user gets it: unpacked in a folder of its own and run from
  # there, away from the build tree.
  mkdir "$LAB_TMP/unpacked"
  python3 -m zipfile -e "$zip" "$LAB_TMP/unpacked" || lab_fatal "cannot unpack $zip"
  unpacked=("$LAB_TMP"/unpacked/*/hoptrace.exe)
  [ -f "${unpacked[0]}" ] || lab_fatal "$zip holds no hoptrace.exe in a folder"
  wine_run zip "${unpacked[0]}"
  lab_want_begin zip
  lab_want_banner zip "$LAB_DST_ADDR"
  lab_want_chain_rows zip
  lab_want_closing zip
  lab_expect zip 0 "the program unpacked from the zip traces the chain" wine-match
fi

wine_check_namespace
wine_stop checked
lab_finish
