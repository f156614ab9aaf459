// platform_floor THREAD_MS
//
// What the machine itself costs the trace's schedule: the program's 90
// thread starts, each followed by its pause, then the wait for all of them,
// made through the very calls that start the probes (platform/threads.h: the
// same stacks, the same pause without timer slack, the same join) and with
// the numbers of the program's own schedule. Each thread pauses THREAD_MS
// (0: none) and ends through _endthread, as a probe whose echo call takes
// that long. Prints nothing; bench/run.sh times it as it times the program,
// and the program's wall time is judged against it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/threads.h"
#include "probe/hop_table.h"
#include "probe/probe_scheduler.h"

namespace {

constexpr int STARTS = MAX_HOPS * PROBES_PER_HOP;

std::uint32_t thread_ms = 0;

void pausing_thread(void*) {
  if (thread_ms != 0) platform::Sleep(thread_ms);
  platform::_endthread();
}

int real_main(int argc, char** argv) {
  char* end = nullptr;
  unsigned long ms = argc == 2 ? std::strtoul(argv[1], &end, 10) : 0;
  if (argc != 2 || end == argv[1] || *end != '\0' || ms > 60000) {
    std::fprintf(stderr, "usage: platform_floor THREAD_MS (0 to 60000)\n");
    return 2;
  }
  thread_ms = static_cast<std::uint32_t>(ms);
  std::uintptr_t threads[STARTS];
  for (int k = 0; k < STARTS; ++k) {
    threads[k] = platform::_beginthread(pausing_thread, 0, nullptr);
    platform::Sleep(PROBE_START_SPACING_MS);
  }
  platform::wait_for_threads(threads, STARTS);
  for (std::uintptr_t thread : threads) {
    if (thread == platform::THREAD_START_FAILED) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return real_main(argc, argv); }
