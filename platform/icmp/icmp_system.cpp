#include "platform/icmp/icmp_system.h"

#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/icmp/icmp_timing.h"
#include "platform/privileges.h"

namespace icmp {
namespace {

bool real_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     Clock::time_point deadline) {
  return cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
}

void real_notify_all(std::condition_variable& cv) { cv.notify_all(); }

// Both clocks straight from the kernel, past the C library's clock_gettime
// and anything preloaded in its place (a time shim): the wall clock is then
// the one the kernel stamps received packets on, whatever the process was
// told the time is.
int kernel_clock_gettime(clockid_t clock, timespec* now) {
  return static_cast<int>(::syscall(SYS_clock_gettime, clock, now));
}

// platform::drop_capabilities leaves errno as capset left it.
int real_drop_capabilities() { return platform::drop_capabilities().empty() ? 0 : -1; }

const SystemCalls REAL_CALLS = {
    ::socket,
    ::setsockopt,
    ::getsockopt,
    ::bind,
    ::getsockname,
    ::sendmsg,
    ::recvmsg,
    ::poll,
    ::eventfd,
    ::write,
    ::close,
    ::getrandom,
    ::getpid,
    kernel_clock_gettime,
    real_wait_until,
    real_notify_all,
    real_drop_capabilities,
};

thread_local const SystemCalls* t_calls = &REAL_CALLS;

}  // namespace

const SystemCalls& system_calls() { return *t_calls; }

const SystemCalls& real_system_calls() { return REAL_CALLS; }

void set_system_calls(const SystemCalls* calls) {
  t_calls = calls != nullptr ? calls : &REAL_CALLS;
}

Clock::time_point now(const SystemCalls& calls) {
  return timing::monotonic_now(calls.clock_gettime);
}

timespec wall_clock_now(const SystemCalls& calls) { return timing::wall_now(calls.clock_gettime); }

}  // namespace icmp
