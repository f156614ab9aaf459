#!/usr/bin/env bash
# Builds the unit tests for two of Debian's release architectures beyond
# this machine's and runs them (ctest -L unit): i386, 32-bit, cross-built
# with Debian's g++-i686-linux-gnu and run by this machine's kernel; and
# s390x, 64-bit and big-endian, cross-built with g++-s390x-linux-gnu and run
# under qemu-user's qemu-s390x. Each is a preset (linux-i386, linux-s390x;
# toolchain files cmake/linux-i686.cmake and cmake/linux-s390x.cmake) that
# builds the test program and the three binaries that the hardening test
# looks at, and nothing else, optimised as Debian builds (-O2) but without
# debug information, which no test reads. About 20 s on 15 cores, the two
# side by side; about 4 minutes on two CPUs beside a busy loop each.
#
# Usage: scripts/check_architectures.sh
# Needs what need_cross_tools names (scripts/packages.sh: the architectures
# i386 and s390x, their GoogleTest, the two cross compilers, qemu-user),
# which the test command installs; where any of it is missing it says what
# and exits 77.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/packages.sh
need_cross_tools
skip_unless_installed check_architectures

jobs=$(nproc)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# check PRESET: configure, build and test, the output in $tmp/PRESET.log.
check() {
  cmake --preset "$1" &&
    cmake --build --preset "$1" -j "$jobs" &&
    ctest --preset "$1" -j "$jobs"
}
presets=(linux-i386 linux-s390x)
declare -A pid
for preset in "${presets[@]}"; do
  check "$preset" >"$tmp/$preset.log" 2>&1 &
  pid[$preset]=$!
done
failed=()
for preset in "${presets[@]}"; do
  if wait "${pid[$preset]}"; then
    echo "=== $preset: $(grep -E '^[0-9]+% tests passed' "$tmp/$preset.log")"
    # The tests that skipped, each with its reason (the line after
    # GoogleTest's "FILE:LINE: Skipped" in ctest's log of the run).
    sed -n '/^\[ RUN      \] /h; /: Skipped$/{n;G;s/\n\[ RUN      \] / (/;s/$/)/;s/^/  skipped: /p}' \
      "build-$preset/Testing/Temporary/LastTest.log"
  else
    echo "=== $preset: FAILED" >&2
    tail -40 "$tmp/$preset.log" >&2
    failed+=("$preset")
  fi
done
[ ${#failed[@]} = 0 ] || { echo "check_architectures: FAIL: ${failed[*]}" >&2; exit 1; }
echo "check_architectures: OK"
