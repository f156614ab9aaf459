// bench_schedule
//
// The trace's schedule as the program defines it, in one line of JSON, for
// bench/run.sh and bench/trace_bench.py, which take each of these numbers
// from here and from nowhere else.
#include <cstdio>

#include "probe/hop_table.h"
#include "probe/icmp_binding.h"
#include "probe/probe_scheduler.h"

int main() {
  std::printf(
      "{\"probes\": %d, \"probes_per_hop\": %d, \"spacing_ms\": %u, \"echo_timeout_ms\": %u}\n",
      MAX_HOPS * PROBES_PER_HOP, PROBES_PER_HOP, static_cast<unsigned>(PROBE_START_SPACING_MS),
      static_cast<unsigned>(ECHO_TIMEOUT_MS));
  return 0;
}
