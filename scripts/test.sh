#!/usr/bin/env bash
# The test command: installs what a fresh Debian machine lacks, then runs
# the workflow preset checks (CMakePresets.json), whose tree (build-checks/,
# tests/checks/) holds every check as a ctest test: the sources' layout
# (clang-format, shellcheck); the unit and end-to-end tests in a plain, an
# AddressSanitizer/UBSan and a ThreadSanitizer build, the route lab in the
# plain build, and the plain build's tests once more on two CPUs beside a
# busy loop each; a Release build with warnings as errors; the unit tests
# built for i386 and for s390x (run under qemu-s390x); the fuzz targets
# for a minute each, and the ICMP library's world target's corpus replayed
# under ThreadSanitizer for a minute; the 32-bit Windows cross build and its
# zip; that program and the Windows build's unit tests under Wine in the
# route lab, in a 32-bit and a 64-bit prefix; the Debian package, with its
# build-time unit tests and its autopkgtest, and the package built once more
# in a clean bookworm system as a user without a network; the package and
# the zip built twice to the same bytes; and the demo with its
# output checked. ctest runs as many checks at once as this run may use
# CPUs (CTEST_PARALLEL_LEVEL, unless it is set), in the order their
# fixtures give, and says which failed; their output is in
# build-checks/Testing/Temporary/LastTest.log.
set -euo pipefail
cd "$(dirname "$0")/.."

# Everything that any check needs is installed here, first: a check installs
# nothing, and in CI nothing installs mid-test.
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

CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL
exec cmake --workflow --preset checks
