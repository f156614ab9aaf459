# shellcheck shell=bash
# A Wine session inside the route lab's source namespace, for the scenarios
# that run Windows programs there (wine.sh, wine_unit_tests.sh). Sourced
# after lab.sh, with WINE_ARCH (win32 or win64) and WINE_TIME_LIMIT (seconds,
# a guard against a hang) set:
#
#   wine_clean_stale       ends the sessions of runs killed before their trap
#   wine_start             starts the wineserver and wineboot in the source
#                          namespace, in a fresh prefix of the kind WINE_ARCH
#                          names, and checks its kind; WINE_ENV is then the
#                          session's whole environment (env -i ...)
#   wine_check_namespace   fails the lab when a process of the session runs
#                          outside the source namespace
#   wine_stop [checked]    ends the session
#
# Wine sends its echo requests through its own network device, which lives in
# the processes of the wineserver's session (nsiproxy in winedevice.exe), so
# the wineserver and wineboot start inside the source namespace, with a
# private WINEPREFIX, HOME and TMPDIR (where the wineserver keeps its socket)
# in the lab's temporary folder, and they stop (wineserver -k, then a wait)
# when the scenario ends, also when it fails. Nothing of Wine ever runs in the
# root namespace, and lab.sh's blackhole route for the lab's range is there
# all the same.

WINE_DLL_OVERRIDES="mscoree,mshtml="
WINE_SERVER_PID=""

for tool in wine wineserver wineboot timeout file; do
  command -v "$tool" >/dev/null || lab_skip_or_fail "needs $tool (scripts/test.sh installs Wine)"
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
  # What each one is, said before it is killed: its command line, its state
  # and its parent.
  local pid described=()
  for pid in "${left[@]}"; do
    described+=("$pid [$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)]$(awk '/^(State|PPid):/ { printf " %s %s", $1, $2 }' "/proc/$pid/status" 2>/dev/null)")
  done
  [ ${#left[@]} -gt 0 ] && kill -KILL "${left[@]}" 2>/dev/null
  [ "${1:-}" = checked ] || return 0
  if [ ${#left[@]} -gt 0 ]; then
    lab_fail "wineserver -k ends every process of the session (left: ${described[*]})"
  else
    lab_ok "wineserver -k ends every process of the session"
  fi
}

wine_seconds() {
  local now=$EPOCHREALTIME
  awk -v a="$1" -v b="$now" 'BEGIN { printf "%.1f", b - a }'
}

