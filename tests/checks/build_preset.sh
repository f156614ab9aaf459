#!/usr/bin/env bash
# build_preset.sh PRESET: preset PRESET of CMakePresets.json configured and
# built as a user's build is (cmake --preset, cmake --build --preset), one
# job per CPU that this run may use. The checks (tests/checks) build each
# Linux preset so before they run its tests.
set -euo pipefail
cd "$(dirname "$0")/../.."

source scripts/packages.sh
need_build_tools
skip_unless_installed "build of preset $1"

cmake --preset "$1" >/dev/null
cmake --build --preset "$1" -j "$(nproc)"
