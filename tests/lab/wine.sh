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
# The Wine session runs inside the source namespace (wine_session.sh). Wine
# runs as root there; root gets a raw ICMP socket, so the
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
# shellcheck source=tests/lab/wine_session.sh
source "$LAB_DIR/wine_session.sh"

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
