// One probe: one echo request with one TTL, its outcome written into the hop
// table row of that TTL.
#ifndef HOPTRACE_PROBE_PROBE_TASK_H_
#define HOPTRACE_PROBE_PROBE_TASK_H_

#include <cstdint>
#include <string>

// One probe's order, made by the scheduler and owned by its task.
struct ProbeRequest {
  std::uint32_t address;     // IPv4, network byte order: the run's destination
  std::int32_t ttl;          // 1 to MAX_HOPS
  std::int32_t probe_index;  // 0 to PROBES_PER_HOP - 1: the time cell to write
};

// The thread routine of one probe: takes a heap-allocated ProbeRequest with
// its ownership, probes, frees the request and ends its own thread.
void probe_task(void* request);

// Sends the request's echo through the bound ICMP library and writes the
// outcome into the hop table; an answer from `request.address` is the
// destination's. The body of probe_task, on the calling thread.
void probe_once(const ProbeRequest& request);

// `value` in plain decimal digits; 0 gives "0".
std::string decimal_text(std::uint32_t value);

#endif  // HOPTRACE_PROBE_PROBE_TASK_H_
