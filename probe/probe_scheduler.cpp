/*
 * Starts one thread per TTL and probe index, pausing after each attempt, then waits for them all.
 * Each thread gets a heap request of its own, which it owns once started. A failed start does not
 * stop the loop; failures are counted and reported after the wait.
 */
#include "probe/probe_scheduler.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/network.h"
#include "platform/threads.h"
#include "probe/hop_table.h"
#include "probe/probe_task.h"

void run_probes(const DestinationAddress& destination, ProbeRoutine routine,
                ThreadStart start_thread) {
  std::uintptr_t hThreads[MAX_HOPS * PROBES_PER_HOP];
  int ttl_count = MAX_HOPS;
  int not_started = 0;
  int first_reason = 0;
  for (int i = 0; i < ttl_count; ++i) {
    for (int j = 0; j < PROBES_PER_HOP; ++j) {
      // Row 1, probe 2 gets slot 3 * 1 + 2 = 5. Every slot is filled, with a handle or the failure
      // value, because the wait reads the whole array.
      std::uintptr_t& slot = hThreads[PROBES_PER_HOP * i + j];
      slot = platform::THREAD_START_FAILED;
      // Stands as the reason when the request itself cannot be allocated and no start is tried.
      int reason = ENOMEM;
      auto* request = new (std::nothrow) ProbeRequest;
      if (request != nullptr) {
        const char* dotted = platform::inet_ntoa(platform::in_addr{destination.address});
        request->address = platform::inet_addr(dotted);
        request->ttl = i + 1;
        request->probe_index = j;
        slot = start_thread(routine, 0, request);
        // Read right after the start, before the delete or the pause can change errno.
        reason = errno;
        // A probe that never started cannot free its own request.
        if (slot == platform::THREAD_START_FAILED) delete request;
      }
      if (slot == platform::THREAD_START_FAILED && not_started++ == 0) first_reason = reason;
      platform::Sleep(PROBE_START_SPACING_MS);
    }
  }
  platform::wait_for_threads(hThreads, MAX_HOPS * PROBES_PER_HOP);
  // The rows show such a probe as empty cells, which alone would not say why.
  if (not_started > 0) {
    std::fprintf(stderr, "hoptrace: %d of the %d probes could not start: %s\n", not_started,
                 MAX_HOPS * PROBES_PER_HOP, std::strerror(first_reason));
  }
}

void run_probes(const DestinationAddress& destination) {
  run_probes(destination, probe_task, platform::_beginthread);
}
