// The ICMP library's system calls that touch the world outside the process,
// behind one seam, which each handle takes when it opens: its sockets, its descriptors, its random
// bits, its process id, its clocks, and the timed waits and wake-ups on condition variables that
// depend on those clocks. Thread creation, mutexes and memory allocation are not behind it: they go
// to the C and C++ libraries directly. Unit tests and the fuzz target put in calls of their own (a
// scripted queue, a simulated kernel with a clock of its own) and check
// every retry and outcome without a network; the library itself uses the C
// library's, but for the clocks, which it reads with the system call itself
// (so that nothing preloaded into the process can shift them).
#ifndef HOPTRACE_PLATFORM_ICMP_ICMP_SYSTEM_H_
#define HOPTRACE_PLATFORM_ICMP_ICMP_SYSTEM_H_

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace icmp {

// Monotonic time points. Every reading of the time goes through the seam
// (now()), never through Clock::now().
using Clock = std::chrono::steady_clock;

// The calls, with the signatures and the errno convention of the C library,
// but for the last three.
struct SystemCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t size);
  int (*getsockopt)(int fd, int level, int name, void* value, socklen_t* size);
  int (*bind)(int fd, const sockaddr* address, socklen_t size);
  int (*getsockname)(int fd, sockaddr* address, socklen_t* size);
  ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
  ssize_t (*recvmsg)(int fd, msghdr* message, int flags);
  int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
  int (*eventfd)(unsigned int initial, int flags);
  ssize_t (*write)(int fd, const void* data, size_t size);
  int (*close)(int fd);
  ssize_t (*getrandom)(void* buffer, size_t size, unsigned int flags);
  pid_t (*getpid)();
  int (*clock_gettime)(clockid_t clock, timespec* now);  // the real one: SYS_clock_gettime
  // Sleeps on cv, as condition_variable::wait_until does with lock held,
  // until notify_all(cv) or the kernel's monotonic clock reaches deadline,
  // or earlier for no reason, as a condition variable may. Its result, false
  // where it returns for the deadline, is the C++ library's judgement, read
  // from the C library's clock, which a preload can move (libstdc++ reads
  // it after the wait; the wait itself is the kernel's): the library never
  // acts on it, and reads its own clock after each return instead.
  bool (*wait_until)(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     Clock::time_point deadline);
  // Wakes every wait_until on cv. Called with the mutex of those waits held.
  void (*notify_all)(std::condition_variable& cv);
  // Empties every capability set of the calling thread
  // (platform/privileges.h); 0, or -1 with errno set when capset refused it.
  int (*drop_capabilities)();
};

// The C library's own calls, for a test that replaces only some of them.
const SystemCalls& real_system_calls();

// The calls that a handle opened on this thread takes, for its whole life:
// the C library's own unless a test has put others in on this thread.
const SystemCalls& system_calls();

// For tests only: every handle that this thread opens from now on takes
// calls (which must outlive it), or again the C library's own after
// nullptr. Handles opened before keep theirs, and other threads are not
// touched, so that tests on two threads may each run a world of their own.
void set_system_calls(const SystemCalls* calls);

// The monotonic clock and the wall clock, through calls.
Clock::time_point now(const SystemCalls& calls);
timespec wall_clock_now(const SystemCalls& calls);

}  // namespace icmp

#endif  // HOPTRACE_PLATFORM_ICMP_ICMP_SYSTEM_H_
