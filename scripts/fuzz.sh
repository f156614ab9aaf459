#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan, and
# runs each for a bounded time from its seed corpus in tests/fuzz/corpus;
# then the ICMP library's world target once more, built with
# ThreadSanitizer, over the corpus its first run grew, again and again for
# the same time. FUZZ_SECONDS sets the time per run (default 60). A crash,
# a sanitizer report, or an input that takes longer than 10 s fails the run
# and leaves its input in build-fuzz/findings/ (the ThreadSanitizer run
# names it in its log).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}

source scripts/packages.sh
need_fuzz_tools
install_wanted

cmake --preset fuzz >/dev/null
targets=$(cd tests/fuzz && for source in fuzz_*.cpp; do echo "${source%.cpp}"; done)
# shellcheck disable=SC2086 # one word per target
cmake --build --preset fuzz -j "$(nproc)" --target $targets
cmake --preset fuzz-tsan >/dev/null
cmake --build --preset fuzz-tsan -j "$(nproc)" --target fuzz_icmp_world

status=0
world_corpus=$(mktemp -d)
trap 'rm -rf "$world_corpus"' EXIT
# fuzz BUILD TARGET: runs BUILD/bin/TARGET from its seeds.
fuzz() {
  local build=$1 target=$2 seeds=tests/fuzz/corpus/${2#fuzz_} work runs extra=()
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/"
  # The world's scenarios need inputs of some length from the start.
  [ "$target" = fuzz_icmp_world ] && extra=(-len_control=0 -max_len=1024)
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
    status=1
  fi
  # What the guided run of the world found, for the run under
  # ThreadSanitizer, where a race report is a finding too.
  [ "$build/$target" = build-fuzz/fuzz_icmp_world ] && cp -r "$work/." "$world_corpus/"
  rm -rf "$work"
}

for target in $targets; do fuzz build-fuzz "$target"; done

# The world's corpus under ThreadSanitizer, over and over: every pass runs
# each scenario once more, in whatever interleaving its threads take.
echo "=== fuzz_icmp_world (build-fuzz-tsan), its corpus replayed for ${seconds}s"
passes=0
end=$((SECONDS + seconds))
log="build-fuzz-tsan/fuzz_icmp_world.log"
while [ "$SECONDS" -lt "$end" ]; do
  if ! TSAN_OPTIONS=halt_on_error=1 build-fuzz-tsan/bin/fuzz_icmp_world "$world_corpus"/* \
      >"$log" 2>&1; then
    echo "fuzz_icmp_world under ThreadSanitizer: FINDING (see $log)"
    grep -E '^violation|found again|icmp world:|WARNING: ThreadSanitizer|Running:' "$log" | tail -20
    status=1
    break
  fi
  passes=$((passes + 1))
done
inputs=$(find "$world_corpus" -type f | wc -l)
[ "$status" = 0 ] && echo "fuzz_icmp_world under ThreadSanitizer: no finding in $passes passes over $inputs inputs"
exit $status
