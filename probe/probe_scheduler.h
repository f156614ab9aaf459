// The probing phase: 90 probes, TTL 1 to 30 with three probes each, every one
// on a thread of its own and all in flight together.
#ifndef HOPTRACE_PROBE_PROBE_SCHEDULER_H_
#define HOPTRACE_PROBE_PROBE_SCHEDULER_H_

#include <cstdint>

#include "settings/run_settings.h"

inline constexpr std::uint32_t PROBE_START_SPACING_MS = 20;

// The thread routine run_probes starts, one ProbeRequest each. A seam for
// tests; probe_task in a run.
using ProbeRoutine = void (*)(void* request);

// How run_probes starts a thread: as platform::_beginthread does, which it
// is in a run. A seam for tests, which see each start where it is made.
using ThreadStart = std::uintptr_t (*)(void (*routine)(void*), unsigned stack_size, void* argument);

// Starts the probes in order (TTL 1 probe 0, TTL 1 probe 1, ...), pausing
// 20 ms after every start, then waits without a time limit until every
// started probe has ended. A probe that could not start leaves its cells
// empty; how many could not, and why, is said in one line on standard error
// after the wait. Main thread, with the ICMP library bound.
void run_probes(const DestinationAddress& destination, ProbeRoutine routine,
                ThreadStart start_thread);
void run_probes(const DestinationAddress& destination);

#endif  // HOPTRACE_PROBE_PROBE_SCHEDULER_H_
