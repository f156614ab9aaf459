#!/usr/bin/env bash
# Builds the Debian package in BUILD_DIR (for /usr, with a lab destination and
# the follow-up pings on), checks it with lintian --pedantic, its files and
# maintainer scripts, installs it with dpkg beside the system's ping, under
# an administrator's dpkg-statoverride of the program's owner and mode, and
# runs the installed program as an ordinary user of the override's group in
# network namespaces of its own where net.ipv4.ping_group_range is closed, so
# that only the capability that the package grants can let it trace; then
# runs it in the route lab (tests/lab/package.sh). Removes the package, the
# override and everything else it made on every exit, and checks that the
# system's ping is as it was.
#
# Usage: scripts/check_package.sh BUILD_DIR
# Needs root (dpkg, network namespaces). Without root it is skipped with a
# message and exit status 77, except with CI=true, where that is a failure.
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
# The package is installed into this machine's own dpkg database: one such
# check at a time, whoever runs it (another checkout's test command, say).
exec 9>/run/hoptrace-dpkg.lock
flock 9

# Addresses from 198.18.0.0/15 only (RFC 2544), in namespaces with no link to
# the host's own network.
# The destination is the one of the route lab's chain of one router.
SRC_ADDR=198.18.2.2
DST_ADDR=198.18.2.1
PREFIX="htdeb-$$-"
SRC_NS="${PREFIX}src"
DST_NS="${PREFIX}dst"
NOBODY=65534
# An administrator's override of the tracer's owner and mode, set before the
# package is installed (dpkg-statoverride(1)): only root and the group of
# uid 65534, which the trace below runs in, may run it.
OVERRIDE_OWNER=root
OVERRIDE_GROUP=nogroup
OVERRIDE_MODE=0750
# Marks a package that this script installed, with the pid of the run, so
# that a run killed before its trap is cleaned up by the next one.
MARKER=/run/hoptrace-check-package.pid

namespaces=()
installed=""
overridden=""
tmp=""

cleanup() {
  local ns
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ -n "$installed" ]; then
    dpkg --purge hoptrace >/dev/null 2>&1 || echo "check_package: could not purge hoptrace" >&2
  fi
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

# What a killed run left behind: its namespaces, its override, and its
# package.
clean_stale_namespaces htdeb-
if [ -f "$MARKER" ] && ! kill -0 "$(cat "$MARKER")" 2>/dev/null &&
  [ "$(dpkg-statoverride --list /usr/bin/hoptrace)" = \
    "$OVERRIDE_OWNER $OVERRIDE_GROUP ${OVERRIDE_MODE#0} /usr/bin/hoptrace" ]; then
  echo "Removing the override of /usr/bin/hoptrace that a killed run left"
  dpkg-statoverride --remove /usr/bin/hoptrace
fi
if dpkg-query -W -f='${Status}' hoptrace 2>/dev/null | grep -q 'installed'; then
  if [ -f "$MARKER" ] && ! kill -0 "$(cat "$MARKER")" 2>/dev/null; then
    echo "Purging the hoptrace package that a killed run left installed"
    dpkg --purge hoptrace >/dev/null
    rm -f "$MARKER"
  else
    fail "a hoptrace package is installed already and not by this script; remove it first (dpkg --purge hoptrace)"
  fi
fi

source scripts/packages.sh
need_package_tools
install_wanted

tmp=$(mktemp -d)
chmod 755 "$tmp"

# The package.
cmake --preset deb -B "$build_dir" -DHOPTRACE_DESTINATION="$DST_ADDR" -DHOPTRACE_FOLLOW_UP_PING=true \
  >"$tmp/configure.log" || { cat "$tmp/configure.log" >&2; fail "cmake configure failed"; }
cmake --build "$build_dir" -j "$(nproc)"
rm -f "$build_dir"/hoptrace_*.deb
(cd "$build_dir" && cpack -G DEB) >"$tmp/cpack.log" || { cat "$tmp/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$build_dir"/hoptrace_*.deb)
echo "package: $deb"

# Debian's own checks: no error, no warning, no pedantic tag, and none of
# the hardening tags, which lintian counts as information. The other
# information tags are shown and allowed: binary-has-unneeded-section
# .comment (the compiler's name and version, which Debian's dh_strip removes
# and CPack's strip keeps).
lintian --pedantic --display-info --fail-on error,warning,pedantic "$deb" >"$tmp/lintian.log" 2>&1 ||
  { cat "$tmp/lintian.log" >&2; fail "lintian finds errors, warnings or pedantic tags"; }
grep ' hardening-' "$tmp/lintian.log" >&2 && fail "lintian finds binaries without hardening"
echo "lintian --pedantic: no error, no warning, no pedantic or hardening tag"
grep -v 'running with root privileges' "$tmp/lintian.log" | sed 's/^/  /' || true

# Its files.
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
private="/usr/$libdir/hoptrace"
dpkg-deb -c "$deb" | awk '{print $1, $6}' | sed 's|^\([^ ]*\) \./|\1 /|' >"$tmp/contents"
sed 's/^/  /' "$tmp/contents"
want_file() {
  grep -qx -- "$1 $2" "$tmp/contents" || fail "the package lacks $2 with mode $1"
}
want_file -rwxr-xr-x /usr/bin/hoptrace
want_file -rw-r--r-- "$private/libhoptrace_icmp.so"
want_file -rwxr-xr-x "$private/ping"
want_file -rw-r--r-- /usr/share/man/man1/hoptrace.1.gz
want_file -rw-r--r-- /usr/share/doc/hoptrace/changelog.gz
want_file -rw-r--r-- /usr/share/doc/hoptrace/copyright
files=$(grep -vc '^d' "$tmp/contents")
[ "$files" = 6 ] || fail "the package holds $files files, not the 6 above"

# Its control data and maintainer scripts.
dpkg-deb -e "$deb" "$tmp/control"
ls "$tmp/control"
field() { sed -n "s/^$1: //p" "$tmp/control/control"; }
[ "$(field Package)" = hoptrace ] || fail "package name is '$(field Package)'"
field Depends | grep -Eq '(^|, )libcap2-bin($|[ ,])' || fail "Depends lacks libcap2-bin: $(field Depends)"
[ -x "$tmp/control/postinst" ] || fail "no executable postinst"
for script in preinst prerm postrm; do
  [ ! -e "$tmp/control/$script" ] || fail "unexpected maintainer script $script"
done
for program in /usr/bin/hoptrace "$private/ping"; do
  grep -q "grant_net_raw \"$program\"" "$tmp/control/postinst" || fail "postinst does not grant $program"
done
grep -q 'setcap cap_net_raw+ep' "$tmp/control/postinst" || fail "postinst does not use setcap cap_net_raw+ep"
sh -n "$tmp/control/postinst" || fail "postinst is not valid sh"

# Its manual page.
zcat "$build_dir/man/hoptrace.1.gz" | grep -q '^\.TH HOPTRACE 1' || fail "the manual page has no .TH line"
if command -v man >/dev/null 2>&1; then
  man_warnings=$(MANWIDTH=80 man --warnings -l "$build_dir/man/hoptrace.1.gz" 2>&1 >/dev/null || true)
  [ -z "$man_warnings" ] || fail "the manual page has roff warnings: $man_warnings"
fi

# Installed beside the system's ping, which must stay as it is, and under
# the override.
system_ping() { stat -L -c '%A %U %G %s' /usr/bin/ping && sha256sum </usr/bin/ping && getcap /usr/bin/ping; }
system_ping_before=$(system_ping) || fail "no system ping in /usr/bin (iputils-ping)"
echo $$ >"$MARKER"
dpkg-statoverride --add "$OVERRIDE_OWNER" "$OVERRIDE_GROUP" "$OVERRIDE_MODE" /usr/bin/hoptrace ||
  fail "cannot add an override for /usr/bin/hoptrace (is there one already? dpkg-statoverride --list)"
overridden=yes
dpkg -i "$deb" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg -i failed"; }
installed=yes
owner_mode=$(stat -c '%U %G %a' /usr/bin/hoptrace)
[ "$owner_mode" = "$OVERRIDE_OWNER $OVERRIDE_GROUP ${OVERRIDE_MODE#0}" ] ||
  fail "/usr/bin/hoptrace is '$owner_mode', not as the override says"
echo "override: /usr/bin/hoptrace $owner_mode"
for program in /usr/bin/hoptrace "$private/ping"; do
  caps=$(getcap "$program")
  echo "getcap: $caps"
  case "$caps" in
    "$program cap_net_raw=ep" | "$program = cap_net_raw+ep") ;;
    *) fail "$program has capabilities '$caps', not cap_net_raw=ep" ;;
  esac
done

# Two namespaces over a veth pair, the destination one hop away.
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
# Closed, as in every new namespace: no group may open an unprivileged ICMP
# socket (icmp(7)), so only CAP_NET_RAW can let the program send.
ip netns exec "$SRC_NS" sysctl -q -w net.ipv4.ping_group_range="1 0"
range=$(ip netns exec "$SRC_NS" cat /proc/sys/net/ipv4/ping_group_range)
[ "${range//$'\t'/ }" = "1 0" ] || fail "ping_group_range in $SRC_NS is '$range', not closed"

as_nobody() {
  ip netns exec "$SRC_NS" timeout 60 \
    setpriv --reuid=$NOBODY --regid=$NOBODY --clear-groups "$@"
}

# The trace, through the capability, in the group that the override lets
# run the program.
status=0
as_nobody /usr/bin/hoptrace >"$tmp/trace.out" 2>"$tmp/trace.err" || status=$?
echo "--- /usr/bin/hoptrace as uid $NOBODY (exit $status):"
cat -A "$tmp/trace.out" | sed 's/^/  /'
[ -s "$tmp/trace.err" ] && sed 's/^/  stderr: /' "$tmp/trace.err"
[ "$status" = 0 ] || fail "hoptrace exited with $status, not 0"
[ "$(sed -n 1p "$tmp/trace.out")" = "traceroute to $DST_ADDR:" ] || fail "no banner for $DST_ADDR"
rows=$(grep -c $'^[ 1-3][0-9]\t' "$tmp/trace.out" || true)
[ "$rows" = 1 ] || fail "$rows hop rows, not the one of a destination one hop away"
grep -Eq $'^ 1\t( *[0-9]+ms\t){3}'"${DST_ADDR//./\\.}"$'\t$' "$tmp/trace.out" ||
  fail "the row of TTL 1 is not three answers from $DST_ADDR"
LC_ALL=C grep -q -P '^\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9\.$' "$tmp/trace.out" ||
  fail "no closing message"

# The capability is what lets it trace: a copy of the installed files
# without it (cp leaves the security.capability attribute behind), laid out
# the same way, cannot open an ICMP socket.
copy="$tmp/copy"
mkdir -p "$copy/bin" "$copy/$libdir/hoptrace"
cp /usr/bin/hoptrace "$copy/bin/"
cp "$private/libhoptrace_icmp.so" "$private/ping" "$copy/$libdir/hoptrace/"
chmod -R a+rX "$copy"
[ -z "$(getcap "$copy/bin/hoptrace")" ] || fail "the copy kept its capability"
status=0
as_nobody "$copy/bin/hoptrace" >"$tmp/denied.out" 2>&1 || status=$?
[ "$status" = 255 ] || fail "without CAP_NET_RAW hoptrace exited with $status, not 255"
[ "$(tail -n 1 "$tmp/denied.out")" = $'\tUnable to open ICMP file.' ] ||
  fail "without CAP_NET_RAW the last line is '$(tail -n 1 "$tmp/denied.out")'"
echo "without CAP_NET_RAW: exit 255, Unable to open ICMP file. (as expected)"

# The installed ping finds its library through its run path in the secure
# mode that the capability brings, and reaches the destination.
status=0
as_nobody "$private/ping" "$DST_ADDR" -l 5 -n 1 >"$tmp/ping.out" 2>&1 || status=$?
echo "--- $private/ping as uid $NOBODY (exit $status):"
sed 's/^/  /' "$tmp/ping.out"
grep -q 'error while loading shared libraries' "$tmp/ping.out" &&
  fail "the installed ping cannot load its ICMP library under the capability"
[ "$status" = 0 ] || fail "the installed ping exited with $status, not 0"

# In the route lab: its own ping and library, also from a hard link, and
# no capability held once its sockets are open.
bash tests/lab/package.sh "$private" || fail "the installed package in the route lab (tests/lab/package.sh)"

# Removed again: the files go, and with them their capabilities.
dpkg --purge hoptrace >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log" >&2; fail "dpkg --purge failed"; }
installed=""
rm -f "$MARKER"
for path in /usr/bin/hoptrace "$private" /usr/share/man/man1/hoptrace.1.gz /usr/share/doc/hoptrace; do
  [ ! -e "$path" ] || fail "$path is still there after dpkg --purge"
done
[ "$(system_ping)" = "$system_ping_before" ] || fail "the system's ping changed: $(system_ping)"

echo "check_package: OK"
