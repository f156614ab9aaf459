#!/usr/bin/env bash
# The 32-bit Windows program under Debian's Wine, on the lab's four-router
# chain, checked byte for byte as the Linux scenarios check theirs:
#   - the zip's program (preset windows-i686, its settings the defaults),
#     unpacked and run from its own folder as README.txt says, with a
#     ping.exe, ping.com, ping.bat, ping.cmd and cmd.exe planted in that
#     folder and in a folder first on PATH, and COMSPEC naming another
#     program: the whole run with the follow-up pings, every line of it
#     shown by the system's cmd.exe and every ping the system's ping.exe all
#     the same;
#   - the lab's chain program beside a planted cmd.exe with COMSPEC unset,
#     and with COMSPEC naming a missing file: the whole report all the same;
#     with its standard output closed, and a full device (/dev/full): the
#     whole run, then the line of a lost report on standard error, status 1;
#   - the lab's programs (preset windows-i686-tests, one per destination):
#     router 2 silent, the destination silent, a name destination from the
#     source namespace's hosts file, a name that does not resolve, icmp.dll
#     disabled, and names outside ASCII (UTF-8, code page 936) in the banner
#     and in the failure message;
#   - the closing message as the command interpreter shows it and writes it
#     in four locales (English, German, Chinese, Japanese), in a console under
#     five code pages, redirected to a file from a console, and without a
#     console;
#   - a program killed during a follow-up ping, by TERM and by KILL, also
#     one started inside another program's job, and one stopped by Ctrl+C in
#     a terminal: no cmd.exe or ping.exe of it outlives it.
# One Wine session serves them all. The session's prefix is of the kind
# given, 32-bit or 64-bit: in a 64-bit prefix the 32-bit program runs through
# Wine's WoW64, as it runs through the 32-bit layer of 64-bit Windows
# (Debian's wine64 beside wine32:i386).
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
# Usage: wine.sh win32|win64 LAB_PROGRAMS ZIP ZIP_DESTINATION ZIP_PING_SIZE ZIP_PING_COUNT
#   LAB_PROGRAMS  the folder of the lab's programs (tests/windows/lab in the
#                 windows-i686-tests build): hoptrace_lab_VARIANT.exe for
#                 chain (198.18.5.1), name (far-end.lab.test), unresolved
#                 (nowhere.lab.test), utf8_name (b\xc3\xbccher.lab.test,
#                 "bücher" in UTF-8), cp936_name (\xc2\xb7\xd3\xc9\xc6\xf7.lab.test,
#                 "路由器" in code page 936), all with the follow-up pings
#                 off, and long_ping (198.18.5.1, follow-up pings of 100
#                 requests); closing_lines.exe, in_a_job.exe and
#                 planted_program.exe
#   ZIP           the Windows zip (cpack) of a windows-i686 build
#   ZIP_...       that build's destination, a host name that the source
#                 namespace's hosts file then gives the chain's destination,
#                 and its ping size and count
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
WINE_ARCH=${1:-}
case $WINE_ARCH in
  win32 | win64) ;;
  *)
    echo "usage: wine.sh win32|win64 LAB_PROGRAMS ZIP ZIP_DESTINATION ZIP_PING_SIZE ZIP_PING_COUNT" >&2
    exit 2
    ;;
esac
[ $# = 6 ] || lab_fatal "wine.sh needs six arguments, not $#"
# Full paths: the runs start from other folders.
programs=$(realpath "$2")
zip=$(realpath "$3")
zip_destination=$4
zip_ping_size=$5
zip_ping_count=$6
for variant in chain name unresolved utf8_name cp936_name long_ping; do
  [ -f "$programs/hoptrace_lab_$variant.exe" ] || lab_fatal "no $programs/hoptrace_lab_$variant.exe"
done
[[ $zip_destination =~ ^[0-9.]+$ ]] &&
  lab_fatal "the zip's destination $zip_destination is an address; the lab maps a name to its own"

# A guard against a hang only, far above the longest run (the follow-up
# pings, about 25 s); a run it stops reads status 124.
WINE_TIME_LIMIT=180
# shellcheck source=tests/lab/wine_session.sh
source "$LAB_DIR/wine_session.sh"

# windows_path PATH: the Windows name of a file of the root folder, through
# Wine's drive Z:.
windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# wine_run NAME EXE [VAR=VALUE...] [-- ARG...]: runs EXE with ARG... under
# Wine in the source namespace from WINE_RUN_FOLDER (the root folder unless
# set), the VAR=VALUE settings over the session's environment, its standard
# output to WINE_RUN_OUTPUT (a file, or "closed"; $LAB_TMP/NAME.out unless
# set); leaves $LAB_TMP/NAME.out, NAME.err and NAME.status as lab_run does.
WINE_RUN_FOLDER=/
WINE_RUN_OUTPUT=""
wine_run() {
  local name=$1 exe=$2 out="$LAB_TMP/$1" started=$EPOCHREALTIME settings=()
  shift 2
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    settings+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  local run=(timeout -k 5 "$WINE_TIME_LIMIT" ip netns exec "$LAB_SRC" "${WINE_ENV[@]}"
    "${settings[@]}" wine "$exe" "$@")
  case $WINE_RUN_OUTPUT in
    "") (cd "$WINE_RUN_FOLDER" && "${run[@]}" >"$out.out" 2>"$out.err" </dev/null) ;;
    closed) (cd "$WINE_RUN_FOLDER" && "${run[@]}" >&- 2>"$out.err" </dev/null) ;;
    *) (cd "$WINE_RUN_FOLDER" && "${run[@]}" >"$WINE_RUN_OUTPUT" 2>"$out.err" </dev/null) ;;
  esac
  echo $? >"$out.status"
  echo "  run $name: $(wine_seconds "$started") s, status $(cat "$out.status")"
}

# The system's own command interpreter, by which a run starts a program with
# COMSPEC changed: "set COMSPEC=VALUE& PROGRAM" (no VALUE: none at all).
# Wine takes COMSPEC from the prefix's registry, whatever the Linux
# environment says.
WINE_SYSTEM_CMD='C:\windows\system32\cmd.exe'

# wine_expect_stderr RUN TEXT WHAT: RUN wrote TEXT and a line end, and
# nothing else, to standard error (Wine's CR LF read as LF).
wine_expect_stderr() {
  local got
  got=$(tr -d '\r' <"$LAB_TMP/$1.err")
  if [ "$got" = "$2" ]; then
    lab_ok "$3"
  else
    lab_fail "$3"
    echo "  want on standard error: $2"
    echo "  got:"
    sed 's/^/    /' <<<"$got"
  fi
}

# wine_expect_not_planted RUN WHAT: nothing that the run planted ran.
wine_expect_not_planted() {
  if grep -q PLANTED "$LAB_TMP/$1.out"; then
    lab_fail "$2"
    grep PLANTED "$LAB_TMP/$1.out" | head -3 | sed 's/^/  /'
  else
    lab_ok "$2"
  fi
}

# wine_session_pids PATTERN: the processes of this run's Wine session whose
# program, the first word of its command line (C:\windows\system32\ping.exe),
# matches the extended regular expression PATTERN.
wine_session_pids() {
  local pid
  for pid in $(wine_processes "$WINE_PREFIX"); do
    head -z -n 1 "/proc/$pid/cmdline" 2>/dev/null | tr -d '\0' | grep -qE "$1" && echo "$pid"
  done
  return 0
}

lab_init
trap 'wine_stop; lab_cleanup' EXIT
wine_clean_stale
lab_chain 4
wine_start

# --- The zip's program, as a Windows user runs it, beside a planted ping of
# every kind and a planted interpreter, with COMSPEC naming another program.
mkdir "$LAB_TMP/unpacked" "$LAB_TMP/on path"
python3 -m zipfile -e "$zip" "$LAB_TMP/unpacked" || lab_fatal "cannot unpack $zip"
unpacked=("$LAB_TMP"/unpacked/*/hoptrace.exe)
[ -f "${unpacked[0]}" ] || lab_fatal "$zip holds no hoptrace.exe in a folder"
# plant_strangers FOLDER: the planted program as ping.exe, ping.com and
# cmd.exe, and batch files ping.bat and ping.cmd that say the same.
plant_strangers() {
  local name
  for name in ping.exe ping.com cmd.exe; do cp "$programs/planted_program.exe" "$1/$name"; done
  for name in ping.bat ping.cmd; do
    printf '@echo PLANTED %s ran with: %%*\r\n' "$name" >"$1/$name"
  done
}
plant_strangers "${unpacked[0]%/*}"
plant_strangers "$LAB_TMP/on path"
cp "$programs/planted_program.exe" "$LAB_TMP/shell.exe"
lab_hosts "$zip_destination" "$LAB_DST_ADDR"
WINE_RUN_FOLDER=${unpacked[0]%/*}
wine_run complete "$WINE_SYSTEM_CMD" WINEPATH="$(windows_path "$LAB_TMP/on path")" -- \
  /c "set COMSPEC=$(windows_path "$LAB_TMP/shell.exe")& hoptrace.exe"
WINE_RUN_FOLDER=/
lab_want_begin complete
lab_want_name_banner complete "$zip_destination" "$LAB_DST_ADDR"
lab_want_chain_rows complete
lab_expect complete 0 "the zip's program, run from its folder, pings every hop with the system's ping.exe" \
  wine-follow-up "$zip_ping_size" "$zip_ping_count" "${LAB_ROUTER_ADDRS[@]}" "$LAB_DST_ADDR"
wine_expect_not_planted complete \
  "nothing planted in the program's folder, on PATH or in COMSPEC runs"
echo "  the whole run's output (CR shown as nothing, code page 936 converted):"
tr -d '\r' <"$LAB_TMP/complete.out" | iconv -f GBK -t UTF-8 2>/dev/null | sed 's/^/  | /' || true

# --- The lab's programs on the chain.
chain=$programs/hoptrace_lab_chain.exe
lab_hosts far-end.lab.test "$LAB_DST_ADDR"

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
lab_want_silent_destination silent_destination
lab_expect silent_destination 0 "a silent destination: 30 rows, the last 26 timed out" wine-match
lab_clear_filters dst

wine_run name "$programs/hoptrace_lab_name.exe"
lab_want_begin name
lab_want_name_banner name far-end.lab.test "$LAB_DST_ADDR"
lab_want_chain_rows name
lab_want_closing name
lab_expect name 0 "a name from the hosts file shows the name-form banner and the route" wine-match

# A cmd.exe beside the program, which is also the current folder, and first
# on PATH, without COMSPEC; and COMSPEC naming a file that is not there.
mkdir "$LAB_TMP/beside"
cp "$chain" "$LAB_TMP/beside/hoptrace.exe"
cp "$programs/planted_program.exe" "$LAB_TMP/beside/cmd.exe"
WINE_RUN_FOLDER=$LAB_TMP/beside
wine_run no_comspec "$WINE_SYSTEM_CMD" WINEPATH="$(windows_path "$LAB_TMP/on path")" -- \
  /c "set COMSPEC=& hoptrace.exe"
WINE_RUN_FOLDER=/
wine_run missing_comspec "$WINE_SYSTEM_CMD" -- /c "set COMSPEC=C:\nope\cmd.exe& $(windows_path "$chain")"
for run in no_comspec missing_comspec; do
  lab_want_begin "$run"
  lab_want_banner "$run" "$LAB_DST_ADDR"
  lab_want_chain_rows "$run"
  lab_want_closing "$run"
done
lab_expect no_comspec 0 "beside a planted cmd.exe, without COMSPEC, the system's interpreter shows the report" \
  wine-match
wine_expect_not_planted no_comspec "a cmd.exe beside the program or first on PATH never runs"
lab_expect missing_comspec 0 "with COMSPEC naming a missing file, the system's interpreter shows the report" \
  wine-match
lab_expect_quiet missing_comspec "with COMSPEC naming a missing file"

# A report that cannot reach standard output: the run goes to its end, says
# so, and ends with status 1. Wine hands a closed descriptor to the program
# as a handle that fails every write (ERROR_INVALID_HANDLE, "Invalid
# handle."), and a write to /dev/full fails as a full disk (ERROR_DISK_FULL,
# "Disk full.").
lost="hoptrace: the report could not be written to standard output:"
WINE_RUN_OUTPUT=closed
wine_run closed_output "$chain"
WINE_RUN_OUTPUT=/dev/full
wine_run full_output "$chain"
WINE_RUN_OUTPUT=""
for run in "closed_output closed Invalid handle." "full_output full Disk full."; do
  read -r run kind reason <<<"$run"
  status=$(cat "$LAB_TMP/$run.status")
  if [ "$status" = 1 ]; then
    lab_ok "with standard output $kind, the run ends with status 1"
  else
    lab_fail "with standard output $kind, the run ends with status 1, not $status"
  fi
  wine_expect_stderr "$run" "$lost $reason" "with standard output $kind, the run says so on standard error"
done

wine_run unresolved "$programs/hoptrace_lab_unresolved.exe"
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
wine_non_ascii utf8 UTF-8 "$(printf 'b\xc3\xbccher.lab.test')" "$programs/hoptrace_lab_utf8_name.exe"
wine_non_ascii cp936 "code page 936" "$(printf '\xc2\xb7\xd3\xc9\xc6\xf7.lab.test')" \
  "$programs/hoptrace_lab_cp936_name.exe"

# --- The closing message by locale and code page.
#
# The program hands the command interpreter the message's code page 936
# bytes. The interpreter reads its command line in the system's ANSI code
# page, which the locale sets, and from then on holds characters: a console
# shows those, whatever its code page; written to a file from a console, they
# take the console's code page (chcp), where a character it lacks becomes a
# look-alike or "?"; without a console, the ANSI code page again. The four
# locales, with their ANSI and console (OEM) code pages, what a console
# shows, and the bytes of the message line without a console and redirected
# under the console's own code page; "-" where that is the same as without a
# console:
#   LOCALE       ANSI OEM  SHOWN       NO_CONSOLE           REDIRECTED
wine_locales=(
  "C.UTF-8     1252 437  ¸ú×ÙÍê³É.   b8fad7d9cdeab3c92e   2ca37855498833902e"
  "de_DE.UTF-8 1252 850  ¸ú×ÙÍê³É.   b8fad7d9cdeab3c92e   f7a39eebd688fc902e"
  "zh_CN.UTF-8 936  936  跟踪完成.   b8fad7d9cdeab3c92e   -"
  "ja_JP.UTF-8 932  932  ｸ晙ﾙﾍ・ﾉ.   b8fad7d9cd8145c92e   -"
)
# The console code pages under which a console is shown the message.
wine_console_code_pages=(850 65001 932 936)

# Wine takes its locale from LANG, through the C library, which knows only
# locales made on this machine: the lab makes its own.
locales=$LAB_TMP/locales
mkdir "$locales"
command -v localedef >/dev/null || lab_skip_or_fail "needs localedef (Debian's libc-bin)"
for row in "${wine_locales[@]}"; do
  read -r locale _ <<<"$row"
  [ "$locale" = C.UTF-8 ] && continue
  localedef -i "${locale%.UTF-8}" -f UTF-8 "$locales/$locale" 2>"$LAB_TMP/localedef.err" ||
    lab_skip_or_fail "cannot make the locale $locale (Debian's locales package): $(tail -1 "$LAB_TMP/localedef.err")"
done

# closing_line_bytes FILE: the hexadecimal bytes of the middle one of the
# closing lines (an empty line, the message, an empty line) in FILE, which
# holds them alone.
closing_line_bytes() {
  od -An -v -tx1 "$1" | tr -d ' \n' | sed -n 's/^0d0a\(.*\)0d0a0d0a$/\1/p'
}

# wine_console NAME LOCALE COMMAND: COMMAND (cmd.exe's) in a console of its
# own, as from a console window: through a terminal (script(1)), where Wine
# gives the program a console and shows it on the terminal in UTF-8. Leaves
# what the terminal got, its control sequences and CRs taken out, in
# $LAB_TMP/NAME.shown.
wine_console() {
  local name=$1 locale=$2 command
  command=$(printf '%q ' timeout -k 5 "$WINE_TIME_LIMIT" ip netns exec "$LAB_SRC" "${WINE_ENV[@]}" \
    LOCPATH="$locales" LANG="$locale" wine cmd /c "$3")
  (cd "$LAB_TMP/closing" && script -qec "$command" /dev/null </dev/null >"$LAB_TMP/$name.tty" 2>&1)
  sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$LAB_TMP/$name.tty" >"$LAB_TMP/$name.shown"
}

mkdir "$LAB_TMP/closing"
closing=$(windows_path "$programs/closing_lines.exe")
for row in "${wine_locales[@]}"; do
  read -r locale ansi oem shown no_console redirected <<<"$row"
  [ "$redirected" = - ] && redirected=$no_console
  where="$locale (ANSI $ansi, console $oem)"

  # Without a console: the ANSI code page's bytes.
  (cd "$LAB_TMP/closing" && timeout -k 5 "$WINE_TIME_LIMIT" ip netns exec "$LAB_SRC" \
    "${WINE_ENV[@]}" LOCPATH="$locales" LANG="$locale" wine "$programs/closing_lines.exe" \
    >"$LAB_TMP/closing/alone.txt" 2>/dev/null </dev/null)
  got=$(closing_line_bytes "$LAB_TMP/closing/alone.txt")
  if [ "$got" = "$no_console" ]; then
    lab_ok "$where: without a console, a file gets the message as $got"
  else
    lab_fail "$where: without a console, a file gets the message as $no_console, not ${got:-$(od -An -tx1 "$LAB_TMP/closing/alone.txt")}"
  fi

  # In a console, under its own code page and under others: the same
  # characters.
  code_pages=("$oem")
  for code_page in "${wine_console_code_pages[@]}"; do
    [ "$code_page" = "$oem" ] || code_pages+=("$code_page")
  done
  command="echo =$oem & $closing"
  for code_page in "${code_pages[@]:1}"; do
    command+=" & chcp $code_page >nul & echo =$code_page & $closing"
  done
  wine_console shown "$locale" "$command"
  for code_page in "${code_pages[@]}"; do
    got=$(sed -n "/^=$code_page *\$/{n;n;p;q}" "$LAB_TMP/shown.shown")
    if [ "$got" = "$shown" ]; then
      lab_ok "$where: a console under code page $code_page shows $shown"
    else
      lab_fail "$where: a console under code page $code_page shows $shown, not '$got'"
      sed 's/^/  | /' "$LAB_TMP/shown.shown"
    fi
  done

  # Redirected from a console: the console's code page's bytes, under its
  # own, the ANSI one and UTF-8.
  utf8=$(printf '%s' "$shown" | od -An -v -tx1 | tr -d ' \n')
  cases=("oem $oem $redirected")
  command="$closing > oem.txt"
  if [ "$ansi" != "$oem" ]; then
    cases+=("ansi $ansi $no_console")
    command+=" & chcp $ansi >nul & $closing > ansi.txt"
  fi
  cases+=("utf8 65001 $utf8")
  command+=" & chcp 65001 >nul & $closing > utf8.txt"
  wine_console redirected "$locale" "$command"
  for case in "${cases[@]}"; do
    read -r file code_page want <<<"$case"
    got=$(closing_line_bytes "$LAB_TMP/closing/$file.txt" 2>/dev/null)
    if [ "$got" = "$want" ]; then
      lab_ok "$where: redirected from a console under code page $code_page, a file gets $want"
    else
      lab_fail "$where: redirected from a console under code page $code_page, a file gets $want, not ${got:-nothing like the closing lines}"
      od -An -tx1 "$LAB_TMP/closing/$file.txt" 2>/dev/null | head -3 | sed 's/^/  /'
    fi
  done
  rm -f "$LAB_TMP"/closing/*.txt
done

# README.txt, as the zip gives it, names the bytes measured above: every
# file's message line but the UTF-8 ones, in capitals, a blank between
# bytes, wherever its lines break.
readme=$(tr -d '\r' <"${unpacked[0]%/*}/README.txt" | tr -s ' \n' '  ')
for row in "${wine_locales[@]}"; do
  read -r _ _ _ _ no_console redirected <<<"$row"
  for bytes in "$no_console" "$redirected"; do
    [ "$bytes" = - ] && continue
    spaced=$(sed -e 's/../& /g' -e 's/ $//' <<<"${bytes^^}")
    if grep -qF -- "$spaced" <<<"$readme"; then
      lab_ok "README.txt names the bytes $spaced"
    else
      lab_fail "README.txt names the bytes $spaced"
    fi
  done
done

# The whole program ends the same way: without a console, the message keeps
# its bytes where the ANSI code page is 936, and loses two where it is 932.
lab_want_begin closing_zh
lab_want_banner closing_zh "$LAB_DST_ADDR"
lab_want_chain_rows closing_zh
lab_want_closing closing_zh
wine_run closing_zh "$chain" LOCPATH="$locales" LANG=zh_CN.UTF-8
lab_expect closing_zh 0 "a whole run in zh_CN without a console keeps the message's bytes" wine-match
lab_want_begin closing_ja
lab_want_banner closing_ja "$LAB_DST_ADDR"
lab_want_chain_rows closing_ja
lab_want_text closing_ja $'\n\xB8\xFA\xD7\xD9\xCD\x81\x45\xC9.\n\n'
wine_run closing_ja "$chain" LOCPATH="$locales" LANG=ja_JP.UTF-8
lab_expect closing_ja 0 "a whole run in ja_JP without a console ends with the message's bytes in code page 932" \
  wine-match

# --- Killed during a follow-up ping, the program leaves no cmd.exe or
# ping.exe behind. Its pings last 100 s; they must be gone long before that.
WINE_KILL_PATIENCE=30
# wine_kill NAME SIGNAL|Ctrl+C direct|cmd|job|terminal: the long-ping
# program, started by wine itself, through "cmd /c", inside a job of another
# program's (where it makes its own inside that one), or in a terminal of
# its own (script(1), where Wine gives it a console), with its output to a
# file, and sent SIGNAL, or in the terminal the key Ctrl+C (the byte 03 typed
# there), while its first follow-up ping runs.
wine_kill() {
  local name=$1 signal=$2 how=$3 out="$LAB_TMP/$1" exe=$programs/hoptrace_lab_long_ping.exe
  local command=(wine "$exe") keys=/dev/null typing launcher tries=0 program left sent gone status
  case $how in
    cmd) command=(wine cmd /c "$(windows_path "$exe")") ;;
    job) command=(wine "$programs/in_a_job.exe" "$(windows_path "$exe")") ;;
  esac
  command=(ip netns exec "$LAB_SRC" "${WINE_ENV[@]}" "${command[@]}")
  if [ "$how" = terminal ]; then
    keys="$out.keys"
    mkfifo "$keys"
    # Open for reading and writing, so that neither end waits for the other.
    exec {typing}<>"$keys"
    command=(script -qec "$(printf '%q ' "${command[@]}")" /dev/null)
  fi
  (cd / && exec timeout -k 5 "$WINE_TIME_LIMIT" "${command[@]}" >"$out.out" 2>"$out.err" <"$keys") &
  launcher=$!
  until [ -n "$(wine_session_pids '\\ping\.exe$')" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt $((WINE_TIME_LIMIT * 10)) ] || ! kill -0 "$launcher" 2>/dev/null; then
      lab_fail "$name: the program's follow-up ping never started"
      wait "$launcher" 2>/dev/null
      [ "$how" = terminal ] && exec {typing}>&-
      return
    fi
    sleep 0.1
  done
  program=$(wine_session_pids 'hoptrace_lab_long_ping\.exe$')
  [ -n "$program" ] || lab_fatal "$name: no process of hoptrace_lab_long_ping.exe"
  sent=$EPOCHREALTIME
  if [ "$signal" = Ctrl+C ]; then
    printf '\003' >&"$typing"
  else
    # shellcheck disable=SC2086  # one pid, or more should Wine show several
    kill -"$signal" $program
  fi
  tries=0
  while left=$(wine_session_pids '\\(cmd|ping)\.exe$|hoptrace_lab_long_ping\.exe$') &&
    [ -n "$left" ]; do
    tries=$((tries + 1))
    [ "$tries" -le $((WINE_KILL_PATIENCE * 10)) ] || break
    sleep 0.1
  done
  gone=$(wine_seconds "$sent")
  if [ -z "$left" ]; then
    lab_ok "$name: stopped by $signal during a ping ($how), it leaves no cmd.exe or ping.exe behind"
  else
    lab_fail "$name: stopped by $signal during a ping ($how), it leaves no cmd.exe or ping.exe behind"
    for program in $left; do
      echo "  left after ${WINE_KILL_PATIENCE} s: $(tr '\0' ' ' <"/proc/$program/cmdline" 2>/dev/null)"
    done
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null
  fi
  status=0
  wait "$launcher" 2>/dev/null || status=$?
  [ "$how" = terminal ] && exec {typing}>&-
  echo "  $name: gone within $gone s, status $status"
}
wine_kill kill_term TERM cmd
wine_kill kill_kill KILL direct
wine_kill kill_in_a_job KILL job
wine_kill ctrl_c Ctrl+C terminal

wine_check_namespace
wine_stop checked
lab_finish
