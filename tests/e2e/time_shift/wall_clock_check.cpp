// Run under the time shim (time_shift.c) with a shift of argv[1] ms: the
// ICMP library's wall clock stays the kernel's, the clock its receive stamps
// are on, while the C library's moves by the shift. Exit status 0 when it
// does, 1 with a message when it does not.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/icmp/icmp_system.h"

namespace {

long long ns_of(const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wall_clock_check SHIFT_MS\n");
    return 2;
  }
  long long shift = std::atoll(argv[1]) * 1000000LL;
  timespec kernel_before{}, shimmed{}, kernel_after{};
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &kernel_before);
  timespec library = icmp::wall_clock_now(icmp::real_system_calls());
  clock_gettime(CLOCK_REALTIME, &shimmed);
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &kernel_after);
  // The shim must be in force, or the check proves nothing.
  long long shim_off = ns_of(shimmed) - ns_of(kernel_after);
  if (shift == 0 || std::llabs(shim_off - shift) > std::llabs(shift) / 2) {
    std::fprintf(stderr, "wall_clock_check: the shim is not in force (%lld ns)\n", shim_off);
    return 1;
  }
  if (ns_of(library) < ns_of(kernel_before) || ns_of(library) > ns_of(kernel_after)) {
    std::fprintf(stderr, "wall_clock_check: the library's wall clock is %lld ns off the kernel's\n",
                 ns_of(library) - ns_of(kernel_after));
    return 1;
  }
  return 0;
}
