#!/usr/bin/env bash
# Builds the Debian package (dpkg-buildpackage -us -uc -b, from debian/) and
# the Windows zip (CPack) twice from this tree, as it is (committed or not),
# and checks that both come out byte for byte the same: two copies of the
# sources in folders of different names and depths, the first built under
# umask 022, the second a few seconds later under umask 077 and, where
# /dev/shm is there, on that tmpfs (a file system that lists a folder's
# files in another order), both with SOURCE_DATE_EPOCH unset, so that
# dpkg-buildpackage takes the time of debian/changelog's latest entry and
# the zip the last commit's. Where they differ it names the first file that
# does (scripts/first_difference.py). Then checks what the build under umask
# 077 made: every file time in the .deb the changelog's, its files and
# folders by the package check's rules (scripts/check_package_files.py:
# folders 0755, each file its mode), no lintian error or warning; and an
# installation of its build tree under umask 077 into another prefix than
# the one it was configured for makes its folders 0755, keeps the mode of a
# folder that was there before, and its manual page's FILES name files that
# are there.
#
# Usage: scripts/check_reproducible.sh
# Needs a git checkout (for the commit's time). About 45 s on 15 cores:
# two package builds, two cross builds, lintian.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check_reproducible: FAIL: $*" >&2
  exit 1
}

source scripts/packages.sh
need_reproducible_tools
skip_unless_installed check_reproducible

git_dir=$(git rev-parse --absolute-git-dir 2>/dev/null) || fail "needs a git checkout for the last commit's time"
unset SOURCE_DATE_EPOCH
# The copies have no .git of their own; the build asks git for the commit's
# time in its sources, and git finds the repository through GIT_DIR.
export GIT_DIR="$git_dir"
jobs=$(nproc)

tmp=$(mktemp -d)
second=$tmp/second
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  second=$(mktemp -d -p /dev/shm)
fi
trap 'rm -rf "$tmp" "$second"' EXIT
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf "$tmp/sources.tar"

# build NAME SOURCES WIN_BUILD: the sources unpacked into SOURCES, the .deb
# built there (dpkg-buildpackage puts it in the folder above) and the zip in
# WIN_BUILD, both copied to $tmp/NAME.deb and $tmp/NAME.zip.
build() {
  local name=$1 sources=$2 win_build=$3
  mkdir -p "$sources"
  tar -xf "$tmp/sources.tar" -C "$sources"
  echo "=== build $name (umask $(umask)): $sources"
  {
    (cd "$sources" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -us -uc -b) &&
      (cd "$sources" && cmake --preset windows-i686 -B "$win_build") &&
      cmake --build "$win_build" -j "$jobs" &&
      (cd "$win_build" && cpack)
  } >"$tmp/$name.log" 2>&1 || { tail -40 "$tmp/$name.log" >&2; fail "build $name failed: see above"; }
  cp "$(dirname "$sources")"/hoptrace_[0-9]*.deb "$tmp/$name.deb"
  cp "$win_build"/hoptrace-*-win32.zip "$tmp/$name.zip"
}

(umask 022 && build one "$tmp/one/hoptrace" "$tmp/one/hoptrace/build-win32")
# A second later at least, in every file time that the build does not set.
sleep 3
(umask 077 && build two "$second/a/b/src" "$second/c/win")

for kind in deb zip; do
  if ! cmp -s "$tmp/one.$kind" "$tmp/two.$kind"; then
    difference=$(python3 scripts/first_difference.py "$tmp/one.$kind" "$tmp/two.$kind" || true)
    fail "the two builds' .$kind files differ: $difference"
  fi
  echo "the two .$kind files are the same: $(sha256sum <"$tmp/one.$kind" | cut -c1-16)..."
done

changelog_time=$(dpkg-parsechangelog -l debian/changelog -STimestamp)
times=$(python3 scripts/first_difference.py --times "$tmp/one.deb" | tr '\n' ' ')
[ "$times" = "$changelog_time " ] ||
  fail "the .deb's file times are $times, not the changelog's latest entry's $changelog_time alone"
echo "every file time in the .deb is the changelog's latest entry's: $changelog_time"

# The package built under umask 077: the package check's rules of its files
# (their modes, folders 0755) and its texts hold for it as well.
python3 scripts/check_package_files.py check "$tmp/two.deb" --sources "$second/a/b/src" \
  --multiarch "$(dpkg-architecture -qDEB_HOST_MULTIARCH)" >/dev/null ||
  fail "the package built under umask 077 breaks the rules above"
lintian --fail-on error,warning "$tmp/two.deb" >"$tmp/lintian.log" 2>&1 ||
  { cat "$tmp/lintian.log" >&2; fail "lintian finds errors or warnings in the package built under umask 077"; }
echo "under umask 077: the .deb's folders are 0755, its files have their modes; lintian: no error, no warning"

# Installed under umask 077 into a prefix it was not configured for, below a
# folder that is there already with a mode of its own.
mkdir -m 2775 "$tmp/there"
prefix="$tmp/there/opt/hoptrace"
deb_build=$(echo "$second"/a/b/src/obj-*)
[ -d "$deb_build" ] || fail "no build tree of dpkg-buildpackage's in $second/a/b/src"
(umask 077 && cmake --install "$deb_build" --prefix "$prefix" >"$tmp/install.log") ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }
[ "$(stat -c %a "$tmp/there")" = 2775 ] || fail "the install changed the mode of a folder that was there before"
bad=$(find "$tmp/there/opt" -type d ! -perm 0755 -printf '%m %p\n')
[ -z "$bad" ] || fail "under umask 077 the install made folders that are not 0755: $bad"
manual=$(find "$prefix" -name hoptrace.1.gz)
[ -n "$manual" ] || fail "no manual page in $prefix"
# The files that FILES lists: those where the build was to be installed,
# below /usr, are there below the prefix; the others are there from its bin/.
named=$(python3 scripts/check_package_files.py manual-files "$manual")
[ -n "$named" ] || fail "the manual page's FILES name no file"
for file in $named; do
  case $file in
    /usr/*) there="$prefix/${file#/usr/}" ;;
    *) there="$prefix/bin/$file" ;;
  esac
  [ -e "$there" ] || fail "the manual page names $file, which is not there ($there)"
done
echo "installed under umask 077 with --prefix $prefix: its folders 0755, the folder above kept 2775," \
  "the manual page's FILES there: ${named//$'\n'/ }"

echo "check_reproducible: OK"
