#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan, and
# runs each for a bounded time from its seed corpus in tests/fuzz/corpus.
# FUZZ_SECONDS sets the time per target (default 60). A crash, or an input
# that takes longer than 10 s, fails the run and leaves its input in
# build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}

source scripts/packages.sh
need_fuzz_tools
install_wanted

cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHOPTRACE_FUZZ=ON -DHOPTRACE_BUILD_TESTS=OFF >/dev/null
targets=$(cd tests/fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
cmake --build build-fuzz -j "$(nproc)" --target $targets

mkdir -p build-fuzz/findings
status=0
for target in $targets; do
  seeds=tests/fuzz/corpus/${target#fuzz_}
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds/." "$work/"
  echo "=== $target for ${seconds}s"
  if build-fuzz/bin/"$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix=build-fuzz/findings/"$target"- "$work" >build-fuzz/"$target".log 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' build-fuzz/"$target".log | grep -o '[0-9]*$')
    echo "$target: no finding in ${seconds}s, ${runs:-?} executions"
  else
    echo "$target: FINDING (see build-fuzz/$target.log, build-fuzz/findings/)"
    tail -40 build-fuzz/"$target".log
    status=1
  fi
  rm -rf "$work"
done
exit $status
