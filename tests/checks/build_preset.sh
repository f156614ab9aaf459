#!/usr/bin/env bash
# build_preset.sh PRESET [NEED...]: preset PRESET of CMakePresets.json
# configured and built as a user's build is (cmake --preset, cmake --build
# --preset), one job per CPU that this run may use. The checks
# (tests/checks) build each Linux preset so before they run its tests.
# NEED... are the functions of scripts/packages.sh that name what the build
# needs beyond need_build_tools; where any of it is missing, the build says
# so and exits 77.
set -euo pipefail
cd "$(dirname "$0")/../.."
preset=${1:?usage: build_preset.sh PRESET [NEED...]}
shift

source scripts/packages.sh
need_build_tools
for need in "$@"; do
  [ "$(type -t "$need")" = function ] || { echo "build_preset.sh: $need is not in scripts/packages.sh" >&2; exit 2; }
  "$need"
done
skip_unless_installed "build of preset $preset"

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
