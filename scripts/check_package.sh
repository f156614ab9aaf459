#!/usr/bin/env bash
# Builds the Debian package from a copy of this tree in BUILD_DIR with
# Debian's own tools, as the archive builds it (dpkg-buildpackage -us -uc,
# its settings at their defaults), and checks that the build ran the unit
# tests and that they passed. Checks the source and binary packages with
# lintian -E --pedantic -I (nothing but classification tags), its files,
# hardening, licence, control data, maintainer script and manual page, by
# the rules of scripts/check_package_files.py. Then,
# with every dpkg operation of the machine waiting for the lock
# /run/hoptrace-dpkg.lock from the install to the purge: runs the package's
# autopkgtest on the null server (autopkgtest ... -- null), which installs
# the package beside the system's ping and runs tests/lab/package.sh, the
# installed package in the route lab as an ordinary user and as root. Then
# installs it again under an administrator's dpkg-statoverride of the
# program's owner and mode, checks that the override holds for its ping too,
# that an ordinary user of the override's group traces, from that user's
# shell, in network namespaces of its own where net.ipv4.ping_group_range is
# closed, so that only the capability that the package grants can let it,
# that a user outside that group may run neither file, that planted
# companions are refused, that a later dpkg-statoverride --update takes the
# capability away until the package is configured again, and that an
# administrator's diversions of the tracer and its ping keep the capability
# off the administrator's own files. Removes the package, the diversions,
# the override and everything else it made on every exit, and checks that
# the system's ping is as it was.
#
# Usage: scripts/check_package.sh BUILD_DIR
# Needs root (dpkg, network namespaces) and a git checkout. Without root it
# is skipped with a message and exit status 77, except with CI=true, where
# that is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${1:?usage: scripts/check_package.sh BUILD_DIR}

fail() {
  echo "check_package: FAIL: $*" >&2
  exit 1
}

# shellcheck source=tests/lab/namespaces.sh
source tests/lab/namespaces.sh
[ "$(id -u)" = 0 ] || skip_or_fail "check_package: needs root (dpkg -i, ip netns)"

# Addresses from 198.18.0.0/15 only (RFC 2544), in namespaces with no link to
# the host's own network; the built-in destination's name is given
# DST_ADDR by the source namespace's own hosts file.
SRC_ADDR=198.18.2.2
DST_ADDR=198.18.2.1
PREFIX="htdeb-$$-"
SRC_NS="${PREFIX}src"
DST_NS="${PREFIX}dst"
NOBODY=65534
# A user in no group of the override's.
OUTSIDER=64999
# An administrator's override of the tracer's owner and mode, set before the
# package is installed (dpkg-statoverride(1)): only root and the group of
# uid 65534, which the trace below runs in, may run it.
OVERRIDE_OWNER=root
OVERRIDE_GROUP=nogroup
OVERRIDE_MODE=0750
# Marks a package that this script installed, with the pid of the run, so
# that a run killed before its trap is cleaned up by the next one.
MARKER=/run/hoptrace-check-package.pid

# Every dpkg, dpkg-divert and dpkg-statoverride on this machine runs under
# this lock; this script holds it from before the package is installed to
# after it is gone.
LOCK=/run/hoptrace-dpkg.lock
# The administrator's own files that the diversions below make room for, and
# the names that the package's files are diverted to.
DIVERT_SUFFIX=.hoptrace-check
STAND_IN=/bin/true

namespaces=()
installed=""
overridden=""
diverted=()
tmp=""

# remove_stand_in PATH: the administrator's stand-in at PATH, where this
# script diverted PATH, is removed (before the package is purged, so that
# dpkg removes the package's folders).
remove_stand_in() {
  [ "$(dpkg-divert --truename "$1")" = "$1$DIVERT_SUFFIX" ] || return 0
  if cmp -s "$1" "$STAND_IN"; then rm -f "$1"; fi
}
# remove_diversion PATH: the local diversion of PATH that this script made
# is removed.
remove_diversion() {
  [ "$(dpkg-divert --truename "$1")" = "$1$DIVERT_SUFFIX" ] || return 0
  dpkg-divert --quiet --local --rename --remove "$1" ||
    echo "check_package: could not remove the diversion of $1" >&2
}

cleanup() {
  local ns path
  for ns in "${namespaces[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "/etc/netns/$ns"
  done
  for path in "${diverted[@]}"; do remove_stand_in "$path"; done
  if [ -n "$installed" ]; then
    # What the checks of planted companions set aside, first.
    rm -rf "$private/saved$DIVERT_SUFFIX" "$ping_dir/saved$DIVERT_SUFFIX"
    dpkg --purge hoptrace >/dev/null 2>&1 || echo "check_package: could not purge hoptrace" >&2
  fi
  for path in "${diverted[@]}"; do remove_diversion "$path"; done
  if [ -n "$overridden" ]; then
    dpkg-statoverride --remove /usr/bin/hoptrace || echo "check_package: could not remove the override" >&2
  fi
  [ -n "$installed$overridden" ] && rm -f "$MARKER"
  [ -n "$tmp" ] && rm -rf "$tmp"
  blackhole_off
  return 0
}
trap cleanup EXIT
trap 'exit 130' INT TERM

clean_stale_namespaces htdeb-

# What a killed run left behind: its package, its diversions and its
# override. Run with the lock held.
clean_stale_run() {
  local stale="" path status
  [ -f "$MARKER" ] && ! kill -0 "$(cat "$MARKER")" 2>/dev/null && stale=yes
  if [ -n "$stale" ]; then
    for path in /usr/bin/hoptrace "$ping_dir/ping"; do remove_stand_in "$path"; done
    rm -rf "$private/saved$DIVERT_SUFFIX" "$ping_dir/saved$DIVERT_SUFFIX"
  fi
  status=$(dpkg-query -W -f='${Status}' hoptrace 2>/dev/null) || true
  if [ -n "$status" ] && [[ $status != *not-installed ]]; then
    [ -n "$stale" ] ||
      fail "a hoptrace package is installed already and not by this script; remove it first (dpkg --purge hoptrace)"
    echo "Purging the hoptrace package that a killed run left installed"
    dpkg --purge hoptrace >/dev/null
  fi
  [ -n "$stale" ] || return 0
  for path in /usr/bin/hoptrace "$ping_dir/ping"; do remove_diversion "$path"; done
  if [ "$(dpkg-statoverride --list /usr/bin/hoptrace)" = \
    "$OVERRIDE_OWNER $OVERRIDE_GROUP ${OVERRIDE_MODE#0} /usr/bin/hoptrace" ]; then
    echo "Removing the override of /usr/bin/hoptrace that a killed run left"
    dpkg-statoverride --remove /usr/bin/hoptrace
  fi
  rm -f "$MARKER"
}

source scripts/packages.sh
need_package_tools
skip_unless_installed check_package

tmp=$(mktemp -d)
chmod 755 "$tmp"

# The package, built by Debian's own tools from a copy of the sources in
# BUILD_DIR/src (dpkg-buildpackage writes the source and binary packages in
# the folder above the tree it builds), with its settings at their
# defaults, as the archive builds it; its unit tests run in the build.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
private="/usr/lib/$multiarch/hoptrace"
ping_dir=/usr/libexec/hoptrace
git rev-parse --git-dir >/dev/null 2>&1 || fail "needs a git checkout (the package is built from its files)"
rm -rf "$build_dir"
mkdir -p "$build_dir/src"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$build_dir/src"
(cd "$build_dir/src" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc) >"$tmp/build.log" 2>&1 ||
  { tail -40 "$tmp/build.log" >&2; fail "dpkg-buildpackage failed"; }
deb=$(echo "$build_dir"/hoptrace_*_"$(dpkg-architecture -qDEB_HOST_ARCH)".deb)
changes=$(echo "$build_dir"/hoptrace_*_"$(dpkg-architecture -qDEB_HOST_ARCH)".changes)
{ [ -f "$deb" ] && [ -f "$changes" ]; } || fail "dpkg-buildpackage made no .deb and .changes in $build_dir"
echo "package: $deb"
destination=$(sed -n 's/^HOPTRACE_DESTINATION:STRING=//p' "$build_dir"/src/obj-*/CMakeCache.txt)
[ -n "$destination" ] || fail "no HOPTRACE_DESTINATION in the build's CMakeCache.txt"
# The settings that DEB_BUILD_OPTIONS may name reach CMake as the options
# that debian/rules makes of them.
# shellcheck disable=SC2016 # make's own $(...)
settings=$(cd "$build_dir/src" &&
  DEB_BUILD_OPTIONS="nocheck hoptrace-destination=198.18.2.1 hoptrace-follow-up-ping=false hoptrace-ping-size=7 hoptrace-ping-count=2" \
    make -s -f debian/rules --eval 'hoptrace-settings: ; @echo $(TESTS) $(SETTINGS)' hoptrace-settings)
[ "$settings" = "OFF -DHOPTRACE_DESTINATION=198.18.2.1 -DHOPTRACE_FOLLOW_UP_PING=false -DHOPTRACE_PING_SIZE=7 -DHOPTRACE_PING_COUNT=2" ] ||
  fail "debian/rules makes of DEB_BUILD_OPTIONS: $settings"

# What Debian's tools say of the package, for the rules below: lintian on
# the source package and the binary ones that the .changes lists, with the
# experimental, pedantic and informational tags shown; man's roff warnings
# on the manual page; and the hardening flags that dpkg-buildflags gives
# with hardening=+all and not without it.
lintian -E --pedantic --display-info -L +classification \
  --fail-on error,warning,info,pedantic,experimental,override "$changes" >"$tmp/lintian.log" 2>&1 || true
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/hoptrace.1.gz >"$tmp/hoptrace.1.gz"
: >"$tmp/man-warnings"
if command -v man >/dev/null 2>&1; then
  MANWIDTH=80 man --warnings -l "$tmp/hoptrace.1.gz" 2>"$tmp/man-warnings" >/dev/null || true
fi
hardening_flags() {
  LC_ALL=C comm -23 \
    <(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1" | tr ' ' '\n' | LC_ALL=C sort -u) \
    <(DEB_BUILD_MAINT_OPTIONS=hardening=-all dpkg-buildflags --get "$1" | tr ' ' '\n' | LC_ALL=C sort -u)
}
# The package's files, modes, owners, md5sums, control fields, maintainer
# script, licence, changelog, README.Debian and manual page (its date, its
# FILES, its settings against the build's, no roff warning), the stack
# protector in each binary, every compilation's hardening flags, the unit
# tests' run in the build's log, and lintian's tags: the rules are
# scripts/check_package_files.py's, which names the file and the rule that
# a failure breaks.
python3 scripts/check_package_files.py check "$deb" --sources "$build_dir/src" --multiarch "$multiarch" \
  --changes "$changes" --build-log "$tmp/build.log" --lintian-log "$tmp/lintian.log" \
  --man-warnings "$tmp/man-warnings" --cmake-cache "$(echo "$build_dir"/src/obj-*/CMakeCache.txt)" \
  --hardening-flags "$(hardening_flags CXXFLAGS | tr '\n' ' ')$(hardening_flags CPPFLAGS | tr '\n' ' ')" ||
  fail "the package breaks the rules above"

# From here on the package is installed, and other runs of dpkg on this
# machine wait for the lock until it is gone again.
exec {lock_fd}>"$LOCK"
flock "$lock_fd"
clean_stale_run

system_ping() { stat -L -c '%A %U %G %s' /usr/bin/ping && sha256sum </usr/bin/ping && getcap /usr/bin/ping; }
system_ping_before=$(system_ping) || fail "no system ping in /usr/bin (iputils-ping)"
echo $$ >"$MARKER"

# Debian's own test of the installed package, on the null server: this
# machine is the testbed. autopkgtest installs the package (and would
# install the tests' dependencies, which scripts/packages.sh has installed
# already) and runs debian/tests/installed, the package in the route lab
# (tests/lab/package.sh); the null server cannot undo an install, so the
# package is purged after it.
installed=yes
status=0
autopkgtest "$changes" -o "$tmp/autopkgtest" -- null >"$tmp/autopkgtest.log" 2>&1 || status=$?
sed -n '/^installed: /,$p' "$tmp/autopkgtest/installed-stdout" 2>/dev/null | sed 's/^/  /'
summary=$(cat "$tmp/autopkgtest/summary" 2>/dev/null || true)
if [ "$status" != 0 ] || ! grep -qx 'installed *PASS' <<<"$summary"; then
  tail -40 "$tmp/autopkgtest.log" >&2
  fail "autopkgtest -- null: exit $status, summary: $summary"
fi
echo "autopkgtest -- null: $summary"
dpkg --purge hoptrace >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg --purge failed"; }
installed=""

# Installed again, under the override, which the ping is given too.
dpkg-statoverride --add "$OVERRIDE_OWNER" "$OVERRIDE_GROUP" "$OVERRIDE_MODE" /usr/bin/hoptrace ||
  fail "cannot add an override for /usr/bin/hoptrace (is there one already? dpkg-statoverride --list)"
overridden=yes
installed=yes
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i failed"; }
# want_granted FILE OWNER_MODE: FILE is OWNER_MODE (stat's "%U %G %a") and
# has cap_net_raw=p.
want_granted() {
  local caps owner_mode
  owner_mode=$(stat -c '%U %G %a' "$1")
  [ "$owner_mode" = "$2" ] || fail "$1 is '$owner_mode', not '$2'"
  caps=$(getcap "$1")
  [ "$caps" = "$1 cap_net_raw=p" ] || fail "$1 has capabilities '$caps', not cap_net_raw=p"
  echo "$1: $owner_mode, cap_net_raw=p"
}
for program in /usr/bin/hoptrace "$ping_dir/ping"; do
  want_granted "$program" "$OVERRIDE_OWNER $OVERRIDE_GROUP ${OVERRIDE_MODE#0}"
done

# Two namespaces over a veth pair, the destination one hop away, its name
# in the source namespace's own hosts file (ip-netns(8) puts
# /etc/netns/NS/hosts in /etc/hosts' place).
blackhole_on || fail "cannot route 198.18.0.0/15 into a blackhole"
ip netns add "$SRC_NS"
namespaces+=("$SRC_NS")
ip netns add "$DST_NS"
namespaces+=("$DST_NS")
ip link add "${PREFIX}a" netns "$SRC_NS" type veth peer name "${PREFIX}b" netns "$DST_NS"
ip -n "$SRC_NS" link set lo up
ip -n "$DST_NS" link set lo up
ip -n "$SRC_NS" addr add "$SRC_ADDR/24" dev "${PREFIX}a"
ip -n "$DST_NS" addr add "$DST_ADDR/24" dev "${PREFIX}b"
ip -n "$SRC_NS" link set "${PREFIX}a" up
ip -n "$DST_NS" link set "${PREFIX}b" up
mkdir -p "/etc/netns/$SRC_NS"
printf '%s %s\n' "$DST_ADDR" "$destination" >"/etc/netns/$SRC_NS/hosts"
# Closed, as in every new namespace: no group may open an unprivileged ICMP
# socket (icmp(7)), so only CAP_NET_RAW can let the program send.
ip netns exec "$SRC_NS" sysctl -q -w net.ipv4.ping_group_range="1 0"
range=$(ip netns exec "$SRC_NS" cat /proc/sys/net/ipv4/ping_group_range)
[ "${range//$'\t'/ }" = "1 0" ] || fail "ping_group_range in $SRC_NS is '$range', not closed"

# as_user UID COMMAND...: COMMAND run in the source namespace as an
# ordinary user does, from that user's shell: the shell holds nothing, and
# the kernel grants the file's capability at its exec (and makes the process
# non-dumpable, as for any gain of privilege).
as_user() {
  local uid=$1
  shift
  # shellcheck disable=SC2016 # the user's shell expands them
  ip netns exec "$SRC_NS" timeout 60 \
    setpriv --reuid="$uid" --regid="$uid" --clear-groups sh -c 'exec "$0" "$@"' "$@"
}
as_nobody() { as_user "$NOBODY" "$@"; }

# trace_as_nobody WHAT: the trace, through the capability, in the group
# that the override lets run the program.
trace_as_nobody() {
  status=0
  as_nobody /usr/bin/hoptrace >"$tmp/trace.out" 2>"$tmp/trace.err" || status=$?
  echo "--- /usr/bin/hoptrace as uid $NOBODY, $1 (exit $status):"
  cat -A "$tmp/trace.out" | sed 's/^/  /'
  [ -s "$tmp/trace.err" ] && sed 's/^/  stderr: /' "$tmp/trace.err"
  [ "$status" = 0 ] || fail "hoptrace exited with $status, not 0"
  [ "$(sed -n 1p "$tmp/trace.out")" = "traceroute to $destination($DST_ADDR):" ] ||
    fail "no banner for $destination($DST_ADDR)"
  rows=$(grep -c $'^[ 1-3][0-9]\t' "$tmp/trace.out" || true)
  [ "$rows" = 1 ] || fail "$rows hop rows, not the one of a destination one hop away"
  grep -Eq $'^ 1\t( *[0-9]+ms\t){3}'"${DST_ADDR//./\\.}"$'\t$' "$tmp/trace.out" ||
    fail "the row of TTL 1 is not three answers from $DST_ADDR"
  grep -q "^Reply from $DST_ADDR: " "$tmp/trace.out" || fail "no follow-up ping's reply"
  LC_ALL=C grep -q -P '^\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9\.$' "$tmp/trace.out" ||
    fail "no closing message"
}
trace_as_nobody "in group $OVERRIDE_GROUP of the override"

# The override's owner and mode hold for the ping as for the tracer: a user
# outside its group may run neither.
for program in /usr/bin/hoptrace "$ping_dir/ping"; do
  status=0
  as_user "$OUTSIDER" "$program" "$DST_ADDR" -n 1 >"$tmp/outsider.out" 2>&1 || status=$?
  { [ "$status" = 126 ] && grep -q 'Permission denied' "$tmp/outsider.out"; } ||
    fail "uid $OUTSIDER, outside the override's group, ran $program (exit $status): $(cat "$tmp/outsider.out")"
done
echo "uid $OUTSIDER, outside group $OVERRIDE_GROUP, may run neither the tracer nor its ping"

# Companions that someone other than root could have changed are refused
# under the capability: the library's private folder writable by others,
# and a library and a ping of another user's planted in their folders (the
# installed ones set aside by a rename, which keeps their capabilities).
# want_refused NAME REFUSAL: the trace as an ordinary user says "REFUSAL",
# and nothing of a stranger's runs.
want_refused() {
  status=0
  as_nobody /usr/bin/hoptrace >"$tmp/$1.out" 2>&1 || status=$?
  if ! grep -qF -- "$2" "$tmp/$1.out" || grep -q stranger "$tmp/$1.out"; then
    sed 's/^/  /' "$tmp/$1.out" >&2
    fail "$1: the trace (exit $status) does not refuse with '$2'"
  fi
  echo "$1: refused (exit $status): $2"
}
saved="$private/saved$DIVERT_SUFFIX"
mkdir "$saved"
chmod o+w "$private"
want_refused writable_folder \
  "hoptrace: not loading $private/libhoptrace_icmp.so: $private is writable by group or others"
chmod o-w "$private"
mv "$private/libhoptrace_icmp.so" "$saved/"
cp "$saved/libhoptrace_icmp.so" "$private/"
chown "$NOBODY:$NOBODY" "$private/libhoptrace_icmp.so"
want_refused planted_library \
  "hoptrace: not loading $private/libhoptrace_icmp.so: $private/libhoptrace_icmp.so is owned by uid $NOBODY, not by root"
mv "$saved/libhoptrace_icmp.so" "$private/"
rmdir "$saved"
saved="$ping_dir/saved$DIVERT_SUFFIX"
mkdir "$saved"
mv "$ping_dir/ping" "$saved/"
# shellcheck disable=SC2016 # the planted script's own
printf '#!/bin/sh\necho "a stranger'"'"'s ping ran: $0 $*" >&2\n' >"$ping_dir/ping"
chown "$NOBODY:$NOBODY" "$ping_dir/ping"
chmod 0755 "$ping_dir/ping"
want_refused planted_ping \
  "ping: cannot start the ping command: $ping_dir/ping is owned by uid $NOBODY, not by root"
mv "$saved/ping" "$ping_dir/"
rmdir "$saved"
want_granted "$ping_dir/ping" "$OVERRIDE_OWNER $OVERRIDE_GROUP ${OVERRIDE_MODE#0}"

# A change of the override made at once (dpkg-statoverride --update) chowns
# the tracer, and a chown takes a file's capabilities away: the tracer has
# none, and the ping its old mode, until the package is configured again
# (dpkg-reconfigure, as README.Debian says), which grants it and gives the
# ping the new mode.
# set_override MODE: the override's mode, applied at once.
set_override() {
  dpkg-statoverride --remove /usr/bin/hoptrace
  dpkg-statoverride --update --add "$OVERRIDE_OWNER" "$OVERRIDE_GROUP" "$1" /usr/bin/hoptrace
}
set_override 0710
caps=$(getcap /usr/bin/hoptrace)
[ -z "$caps" ] || fail "after dpkg-statoverride --update the tracer still has '$caps'"
dpkg-reconfigure hoptrace >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg-reconfigure failed"; }
for program in /usr/bin/hoptrace "$ping_dir/ping"; do
  want_granted "$program" "$OVERRIDE_OWNER $OVERRIDE_GROUP 710"
done
set_override "$OVERRIDE_MODE"
dpkg-reconfigure hoptrace >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg-reconfigure failed"; }
trace_as_nobody "once the package was configured again"

# An administrator's diversions of the tracer and its ping (dpkg-divert(1)),
# with a file of the administrator's own at each path: installed again, the
# package's files are given the capability under their diverted names, and
# the administrator's are left as they were.
for path in /usr/bin/hoptrace "$ping_dir/ping"; do
  diverted+=("$path")
  dpkg-divert --quiet --local --rename --divert "$path$DIVERT_SUFFIX" --add "$path"
  cp "$STAND_IN" "$path"
done
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i over the diversions failed"; }
for path in /usr/bin/hoptrace "$ping_dir/ping"; do
  [ -z "$(getcap "$path")" ] || fail "the administrator's $path was given capabilities: $(getcap "$path")"
  cmp -s "$path" "$STAND_IN" || fail "the administrator's $path changed"
  [ "$(getcap "$path$DIVERT_SUFFIX")" = "$path$DIVERT_SUFFIX cap_net_raw=p" ] ||
    fail "the package's $path$DIVERT_SUFFIX has capabilities '$(getcap "$path$DIVERT_SUFFIX")'"
  echo "diverted: $path$DIVERT_SUFFIX cap_net_raw=p, the administrator's $path none"
done

# Removed again: the files go, and with them their capabilities.
for path in "${diverted[@]}"; do remove_stand_in "$path"; done
dpkg --purge hoptrace >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg --purge failed"; }
installed=""
for path in "${diverted[@]}"; do remove_diversion "$path"; done
diverted=()
dpkg-statoverride --remove /usr/bin/hoptrace
overridden=""
rm -f "$MARKER"
for path in /usr/bin/hoptrace "$private" "$ping_dir" /usr/share/man/man1/hoptrace.1.gz /usr/share/doc/hoptrace; do
  [ ! -e "$path" ] || fail "$path is still there after dpkg --purge"
done
[ "$(system_ping)" = "$system_ping_before" ] || fail "the system's ping changed: $(system_ping)"

echo "check_package: OK"
