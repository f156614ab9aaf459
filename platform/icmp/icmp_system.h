// The system calls of the ICMP library's socket path, behind one seam, so
// that unit tests can script what each call gives (EINTR, EPERM, ENOBUFS,
// pending errors, short messages, cut-off control data) and check every
// retry and outcome without a network.
#ifndef HOPTRACE_PLATFORM_ICMP_ICMP_SYSTEM_H_
#define HOPTRACE_PLATFORM_ICMP_ICMP_SYSTEM_H_

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace icmp {

// The calls, with the signatures and the errno convention of the C library.
struct SystemCalls {
  int (*socket)(int domain, int type, int protocol);
  int (*setsockopt)(int fd, int level, int name, const void* value, socklen_t size);
  ssize_t (*sendmsg)(int fd, const msghdr* message, int flags);
  ssize_t (*recvmsg)(int fd, msghdr* message, int flags);
  int (*poll)(pollfd* fds, nfds_t count, int timeout_ms);
};

// The calls in force: the C library's own unless a test has put others in.
// Safe to call from any thread.
const SystemCalls& system_calls();

// For tests only: every later call goes to calls (which must outlive their
// use), or again to the C library's own after nullptr.
void set_system_calls(const SystemCalls* calls);

}  // namespace icmp

#endif  // HOPTRACE_PLATFORM_ICMP_ICMP_SYSTEM_H_
