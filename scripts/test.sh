#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks, checks the layout of the C++
# sources (clang-format) and every shell script (shellcheck), then builds and
# runs every test: the unit and end-to-end tests in a plain, an
# AddressSanitizer/UBSan and a ThreadSanitizer build, a Release build with
# warnings as errors, the unit tests built for i386 and for s390x (run under
# qemu-s390x), the route lab in the plain build, the plain build's
# tests once more on two CPUs beside a busy loop each, the fuzz targets for
# a minute each (and the ICMP library's world target's corpus replayed under
# ThreadSanitizer for a minute), the 32-bit Windows cross build and its zip,
# that program and the Windows build's unit tests under Wine in the route lab
# in a 32-bit and a 64-bit prefix, the Debian package (with its build-time
# unit tests and its autopkgtest), the package built in a clean bookworm
# system as a user without a network, the package and the zip built twice
# to the same bytes, and the demo with its output checked.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything that any step needs is installed here, first: in CI nothing
# installs mid-test.
source scripts/packages.sh
need_build_tools
need_format_tools
need_script_tools
need_lab_tools
need_fuzz_tools
need_windows_tools
need_wine_tools
need_package_tools
need_demo_tools
need_reproducible_tools
need_cross_tools
need_clean_build_tools
install_wanted

# A part that cannot run on this machine says why and exits 77; outside CI
# the rest still runs. With CI=true no part skips: it fails instead.
run_part() {
  local status=0
  "$@" || status=$?
  if [ "$status" = 77 ] && [ "${CI:-}" != true ]; then
    echo "=== SKIPPED: $*"
    return 0
  fi
  return "$status"
}

echo "=== formatting"
scripts/check_format.sh
echo "=== shell scripts"
scripts/check_scripts.sh

jobs=$(nproc)
for preset in default asan tsan; do
  echo "=== $preset build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  if [ "$preset" = default ]; then
    ctest --preset "$preset"
  else
    # The lab's traces are the same code on the same kernel; the sanitizers
    # watch it through the unit and end-to-end tests.
    ctest --preset "$preset" -L 'unit|e2e'
  fi
done
# The default build's tests once more as a small, busy machine runs them: on
# two CPUs, each with a busy loop beside. A test whose verdict depends on the
# machine's speed fails here, not first on a user's two-CPU laptop.
echo "=== default build's tests on two busy CPUs"
scripts/on_busy_cpus.sh ctest --preset default
# GCC warns about some code only where it inlines more: a Release build (-O3)
# of everything, tests included, with warnings as errors; about 20 s.
echo "=== Release build, warnings as errors"
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs"

# About 20 s: the unit tests and the hardening test's three binaries, for
# i386 and for s390x side by side; on a fresh machine the two architectures'
# packages add about a minute.
echo "=== unit tests for i386 and s390x"
run_part scripts/check_architectures.sh
echo "=== fuzz targets"
run_part scripts/fuzz.sh
echo "=== windows-i686 cross build"
run_part scripts/check_windows_build.sh
# About 2 min 30 s: the unit tests' cross build with the lab's programs
# beside them, and a Wine session for the unit tests in each kind of prefix;
# one cross build with the default settings, for the zip; the route lab's
# runs under Wine in a 32-bit and in a 64-bit prefix. On a fresh machine the
# Wine install above adds about 45 s, and some more for the 64-bit half
# (wine64 brings the 64-bit libwine, another 100 MB).
echo "=== windows-i686 under Wine in the route lab"
run_part scripts/check_windows_wine.sh
# About 2 minutes: the package's build with its unit tests, lintian, its
# autopkgtest (the route lab, about a minute), installs under an override
# and diversions.
echo "=== Debian package"
run_part scripts/check_package.sh build-deb
# About a minute: a clean bookworm system downloaded anew, the package
# built there as a user without a network.
echo "=== Debian package in a clean system"
run_part scripts/check_clean_build.sh
# About 45 s: the package (dpkg-buildpackage) and the zip built twice,
# lintian, an install.
echo "=== the same bytes twice"
run_part scripts/check_reproducible.sh
# About 30 s: its own build, one trace and four follow-up pings.
echo "=== demo"
run_part scripts/demo.sh --check
