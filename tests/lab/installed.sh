#!/usr/bin/env bash
# The installed tree: the build installed under a fresh prefix, with the
# lab's own variant of the program (destination 198.18.5.1, follow-up pings
# on, ping size SIZE and count COUNT) in the place of the program, run from
# the root folder. The program must find its ICMP library and its ping each
# in its own private folder, and ping its ICMP library, while the prefix's
# bin/ beside the program holds another program's ping and ICMP library,
# the library's folder another ping and the ping's folder another library,
# none of which may ever run.
# Usage: installed.sh BUILD_DIR COMPONENT SIZE COUNT
# shellcheck source=tests/lab/lab.sh
source "$(dirname "$0")/lab.sh"
build=$1
component=$2
size=$3
count=$4
lab_init
lab_chain 4
prefix="$LAB_TMP/prefix"
# The full install's program goes first: an install skips a file whose time
# matches to the second, as two programs linked in one second may.
if ! { cmake --install "$build" --prefix "$prefix" >"$LAB_TMP/install.log" 2>&1 &&
  rm "$prefix/bin/hoptrace" &&
  cmake --install "$build" --prefix "$prefix" --component "$component" >>"$LAB_TMP/install.log" 2>&1; }; then
  lab_fatal "cmake --install failed: $(tail -5 "$LAB_TMP/install.log")"
fi
find "$prefix" -type f | sed "s|^$prefix|  installed: |"
lab_plant_strangers "$prefix/bin"
lab_plant_stranger_ping "$prefix/bin/${HOPTRACE_PRIVATE_DIR_FROM_BIN:?the ICMP library folder relative to the program}"
lab_plant_stranger_library "$prefix/bin/${HOPTRACE_PING_DIR_FROM_BIN:?the ping folder relative to the program}"

lab_run installed root "$prefix/bin/hoptrace"
lab_want_chain installed pinged
lab_expect installed 0 "the installed program traces and pings from any current folder" \
  follow-up "$size" "$count" "${LAB_ROUTER_ADDRS[@]}" "$LAB_DST_ADDR"
lab_expect_quiet installed "beside another program's ping and ICMP library, and each in the other's folder"
lab_finish
