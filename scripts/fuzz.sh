#!/usr/bin/env bash
# The libFuzzer targets, built with clang, AddressSanitizer and UBSan, each
# run for a bounded time from its seed corpus in tests/fuzz/corpus; and the
# ICMP library's world target once more, built with ThreadSanitizer, over
# the corpus its own run grew, again and again for the same time.
# FUZZ_SECONDS sets the time of a run (default 60). A crash, a sanitizer
# report, or an input that takes longer than 10 s fails the run and leaves
# its input in build-fuzz/findings/ (the ThreadSanitizer run names it in its
# log).
#
# Usage: scripts/fuzz.sh build | run TARGET | replay
#   build       builds the targets (preset fuzz, build-fuzz/) and the world
#               target under ThreadSanitizer (preset fuzz-tsan,
#               build-fuzz-tsan/)
#   run TARGET  runs TARGET (fuzz_icmp_packet, ...) from its seeds; the
#               world target keeps the corpus it grew in
#               build-fuzz/world-corpus/
#   replay      that corpus under ThreadSanitizer, pass after pass
# The checks run them (ctest --preset checks -L fuzz): the build first, the
# targets at once, the replay after the world target's run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
world_corpus="build-fuzz/world-corpus"
# The corpus that a run of a target other than the world's grows, removed
# at the end.
scratch=""
trap '[ -z "$scratch" ] || rm -rf "$scratch"' EXIT

source scripts/packages.sh
need_build_tools
need_fuzz_tools
skip_unless_installed fuzz.sh

usage() {
  echo "usage: scripts/fuzz.sh build | run TARGET | replay" >&2
  exit 2
}

build() {
  local targets
  targets=$(cd tests/fuzz && for source in fuzz_*.cpp; do echo "${source%.cpp}"; done)
  cmake --preset fuzz >/dev/null
  # shellcheck disable=SC2086 # one word per target
  cmake --build --preset fuzz -j "$(nproc)" --target $targets
  cmake --preset fuzz-tsan >/dev/null
  cmake --build --preset fuzz-tsan -j "$(nproc)" --target fuzz_icmp_world
}

# run TARGET: build-fuzz/bin/TARGET from its seeds.
run() {
  local target=$1 build=build-fuzz seeds=tests/fuzz/corpus/${1#fuzz_} runs extra=()
  [ -x "$build/bin/$target" ] || { echo "fuzz.sh: no $build/bin/$target (scripts/fuzz.sh build)" >&2; exit 1; }
  if [ "$target" = fuzz_icmp_world ]; then
    # What the guided run of the world finds, for the run under
    # ThreadSanitizer, where a race report is a finding too.
    work=$world_corpus
    rm -rf "$work"
    mkdir -p "$work"
    # The world's scenarios need inputs of some length from the start.
    extra=(-len_control=0 -max_len=1024)
  else
    work=$(mktemp -d)
    scratch=$work
  fi
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/"
  mkdir -p "$build/findings"
  echo "=== $target ($build) for ${seconds}s"
  if "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      "${extra[@]}" -artifact_prefix="$build/findings/$target-" "$work" \
      >"$build/$target.log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$target.log" | grep -o '[0-9]*$')
    echo "$target: no finding in ${seconds}s, ${runs:-?} executions"
  else
    echo "$target: FINDING (see $build/$target.log, $build/findings/)"
    grep -E '^violation|found again|icmp world:|WARNING: ThreadSanitizer|ERROR:' "$build/$target.log" | head -20
    tail -40 "$build/$target.log"
    exit 1
  fi
}

# The world's corpus under ThreadSanitizer, over and over: every pass runs
# each scenario once more, in whatever interleaving its threads take.
replay() {
  local passes=0 end=$((SECONDS + seconds)) log=build-fuzz-tsan/fuzz_icmp_world.log inputs
  [ -d "$world_corpus" ] || { echo "fuzz.sh: no $world_corpus (scripts/fuzz.sh run fuzz_icmp_world)" >&2; exit 1; }
  echo "=== fuzz_icmp_world (build-fuzz-tsan), its corpus replayed for ${seconds}s"
  while [ "$SECONDS" -lt "$end" ]; do
    if ! TSAN_OPTIONS=halt_on_error=1 build-fuzz-tsan/bin/fuzz_icmp_world "$world_corpus"/* \
        >"$log" 2>&1; then
      echo "fuzz_icmp_world under ThreadSanitizer: FINDING (see $log)"
      grep -E '^violation|found again|icmp world:|WARNING: ThreadSanitizer|Running:' "$log" | tail -20
      exit 1
    fi
    passes=$((passes + 1))
  done
  inputs=$(find "$world_corpus" -type f | wc -l)
  echo "fuzz_icmp_world under ThreadSanitizer: no finding in $passes passes over $inputs inputs"
}

case ${1:-} in
  build) [ $# = 1 ] || usage; build ;;
  run) [ $# = 2 ] || usage; run "$2" ;;
  replay) [ $# = 1 ] || usage; replay ;;
  *) usage ;;
esac
