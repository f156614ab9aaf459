#!/usr/bin/env bash
# Builds the Debian package as Debian's build daemons do, where nothing of
# this machine's can stand in for a build dependency that debian/control
# forgot: in a clean Debian 12 (bookworm) system of its own, made by
# mmdebstrap --variant=buildd (the essential packages and build-essential)
# with the build dependencies that debian/control names and nothing else
# (apt-get build-dep, the <!nocheck> ones included); then, in that system, as
# an ordinary user and without a network (a network namespace of its own,
# whose loopback is down), dpkg-checkbuilddeps and dpkg-buildpackage -us -uc
# -b, whose log must show the unit tests passing; and last debian/rules
# clean, which must leave the sources as they were.
#
# Usage: scripts/check_clean_build.sh
# Needs root (the system's making, chroot, the namespace) and Debian's
# package registry (the system is downloaded anew each time, about 130 MB).
# About a minute on 15 cores. Without root it is skipped with a message and
# exit status 77, except with CI=true, where that is a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check_clean_build: FAIL: $*" >&2
  exit 1
}

# shellcheck source=tests/lab/namespaces.sh
source tests/lab/namespaces.sh
[ "$(id -u)" = 0 ] || skip_or_fail "check_clean_build: needs root (mmdebstrap, chroot, unshare)"

source scripts/packages.sh
need_clean_build_tools
skip_unless_installed check_clean_build

SUITE=bookworm
MIRROR=http://deb.debian.org/debian
BUILDER=builder

tmp=$(mktemp -d /tmp/htclean-XXXXXX)
trap 'rm -rf --one-file-system "$tmp"' EXIT
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf "$tmp/sources.tar"
tar -tf "$tmp/sources.tar" | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort >"$tmp/sources.list"

echo "=== a clean $SUITE system with the package's build dependencies: $tmp/root"
# shellcheck disable=SC2016 # mmdebstrap's hooks expand $1: the new system's root
mmdebstrap --variant=buildd \
  --customize-hook='mkdir -p "$1/build/src"' \
  --customize-hook="tar-in $tmp/sources.tar /build/src" \
  --customize-hook='chroot "$1" apt-get build-dep -y -q /build/src' \
  --customize-hook="chroot \"\$1\" useradd --create-home $BUILDER" \
  --customize-hook="chroot \"\$1\" chown -R $BUILDER: /build" \
  "$SUITE" "$tmp/root" "$MIRROR" >"$tmp/mmdebstrap.log" 2>&1 ||
  { tail -30 "$tmp/mmdebstrap.log" >&2; fail "mmdebstrap failed"; }

# in_system COMMAND: COMMAND run by the ordinary user in the clean system's
# /build/src, in namespaces of its own: no network, its own /proc.
in_system() {
  # shellcheck disable=SC2016 # the inner shell expands it
  unshare --net --mount --pid --fork chroot "$tmp/root" \
    sh -c 'mount -t proc proc /proc && exec su "$0" -c "cd /build/src && $1"' "$BUILDER" "$1"
}
echo "=== dpkg-buildpackage -us -uc -b there, as $BUILDER, without a network"
in_system 'dpkg-checkbuilddeps && dpkg-buildpackage -us -uc -b' >"$tmp/build.log" 2>&1 ||
  { tail -40 "$tmp/build.log" >&2; fail "the build in the clean system failed"; }
unit_tests=$(grep -E '^100% tests passed, 0 tests failed out of [0-9]+$' "$tmp/build.log") ||
  fail "the build's log shows no passing run of the unit tests"
skipped=$(grep -c '\[  SKIPPED \] [A-Z]' "$tmp/build.log" || true)
ls "$tmp/root/build/"hoptrace_*.deb >/dev/null || fail "the build made no .deb"
echo "built in the clean system: $(cd "$tmp/root/build" && echo hoptrace_*.deb); $unit_tests ($skipped skipped)"

in_system 'debian/rules clean' >"$tmp/clean.log" 2>&1 ||
  { cat "$tmp/clean.log" >&2; fail "debian/rules clean failed"; }
(cd "$tmp/root/build/src" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) >"$tmp/after.list"
left=$(LC_ALL=C comm -13 "$tmp/sources.list" "$tmp/after.list")
[ -z "$left" ] || fail "debian/rules clean left behind: $left"
echo "debian/rules clean left the sources as they were"
echo "check_clean_build: OK"
