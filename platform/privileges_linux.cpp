#include "platform/privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

std::string drop_capabilities() {
  // The ambient set first: capset cannot empty it, and a capability may
  // stay ambient only while it is permitted and inheritable
  // (capabilities(7)). Kernels before 4.3 have no ambient set: EINVAL.
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return std::string("prctl PR_CAP_AMBIENT_CLEAR_ALL: ") + std::strerror(errno);
  }
  // Version 3 covers both 32-bit words of every set; all zero empties them.
  // The C library has no wrapper for capset(2); libcap's would only wrap
  // this one call.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, data) != 0) {
    return std::string("capset: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace platform
