// Stand-in ICMP libraries for the start-up and ordering tests, chosen at
// build time: FAKE_ICMP_NO_SEND_ECHO lacks an entry point, FAKE_ICMP_NO_HANDLE
// cannot open a handle, FAKE_ICMP_SILENT answers nothing and waits out every
// time-out, and the default answers without any network: TTL 1 and 2 from
// routers 198.18.0.101 and 198.18.0.102 in 0 ms, TTL 3 and beyond from the
// destination in 2 ms. It reports on standard error how the tracer
// used it, so that the test can check each request and the order of the
// release.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/icmp/icmp_api.h"
#include "probe/hop_table.h"
#include "probe/icmp_binding.h"

namespace {

std::atomic<int> in_flight{0};
std::atomic<int> most_in_flight{0};
std::atomic<int> sends{0};
std::atomic<int> unlike_a_probe{0};  // requests other than the tracer's probe
std::atomic<int> closes{0};
[[maybe_unused]] int handle_token;

void report(const char* text) {
  // Straight to the descriptor: no buffering that could reorder the lines.
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

__attribute__((destructor)) void report_unload() {
  char line[64];
  std::snprintf(line, sizeof line, "unloaded: closes=%d\n", closes.load());
  report(line);
}

// The tracer's probe, as its binding makes it: its own handle, the request
// data (REQUEST_DATA_BYTE), a TTL of 1 to MAX_HOPS, the reply buffer's size and
// the echo time-out.
[[maybe_unused]] bool is_probe(HANDLE handle, const void* data, std::uint16_t size,
                               const IP_OPTION_INFORMATION* options, std::uint32_t reply_size,
                               std::uint32_t timeout) {
  if (handle != &handle_token || data == nullptr || size != REQUEST_DATA_SIZE ||
      options == nullptr) {
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::uint16_t i = 0; i < size; ++i) {
    if (bytes[i] != REQUEST_DATA_BYTE) return false;
  }
  return options->Ttl >= 1 && options->Ttl <= MAX_HOPS && reply_size == REPLY_BUFFER_SIZE &&
         timeout == ECHO_TIMEOUT_MS;
}

}  // namespace

extern "C" {

HANDLE IcmpCreateFile() {
#ifdef FAKE_ICMP_NO_HANDLE
  return INVALID_HANDLE_VALUE;
#else
  return &handle_token;
#endif
}

int IcmpCloseHandle(HANDLE) {
  char line[128];
  std::snprintf(line, sizeof line,
                "closed: sends=%d unlike_a_probe=%d in_flight=%d most_in_flight=%d\n", sends.load(),
                unlike_a_probe.load(), in_flight.load(), most_in_flight.load());
  report(line);
  ++closes;
  return 1;
}

#ifndef FAKE_ICMP_NO_SEND_ECHO
std::uint32_t IcmpSendEcho(HANDLE handle, IPAddr destination, void* data, std::uint16_t size,
                           IP_OPTION_INFORMATION* options, void* reply, std::uint32_t reply_size,
                           std::uint32_t timeout) {
  if (!is_probe(handle, data, size, options, reply_size, timeout)) {
    ++unlike_a_probe;
    return 0;
  }
  int now = ++in_flight;
  int most = most_in_flight.load();
  while (now > most && !most_in_flight.compare_exchange_weak(most, now)) {
  }
  ++sends;
#ifdef FAKE_ICMP_SILENT
  (void)destination;
  (void)reply;
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout));
  --in_flight;
  return 0;
#else
  // Long enough that many probes are in flight together.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ICMP_ECHO_REPLY answer{};
  if (options->Ttl < 3) {
    const unsigned char router[4] = {198, 18, 0, static_cast<unsigned char>(100 + options->Ttl)};
    std::memcpy(&answer.Address, router, sizeof router);
    answer.RoundTripTime = 0;
    answer.Status = IP_TTL_EXPIRED_TRANSIT;
  } else {
    answer.Address = destination;
    answer.RoundTripTime = 2;
  }
  std::memcpy(reply, &answer, sizeof answer);
  --in_flight;
  return 1;
#endif
}
#endif

}  // extern "C"
