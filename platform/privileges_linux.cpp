#include "platform/privileges.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace platform {

namespace {

// Version 3 covers both 32-bit words of every set. The C library has no
// wrapper for capget(2) and capset(2); libcap's would only wrap these two
// calls. pid 0 is the calling thread.
using Sets = std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3>;

constexpr std::uint32_t SOCKET_CAPABILITIES = (1U << CAP_NET_RAW) | (1U << CAP_NET_ADMIN);
static_assert(CAP_NET_RAW < 32 && CAP_NET_ADMIN < 32, "both in the sets' first word");

std::string failed(const char* call) { return std::string(call) + ": " + std::strerror(errno); }

bool read_sets(Sets& sets) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, sets.data()) == 0;
}

bool write_sets(const Sets& sets) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, sets.data()) == 0;
}

}  // namespace

std::string lower_capabilities() {
  Sets sets{};
  if (!read_sets(sets)) return failed("capget");
  bool in_effect = false;
  for (__user_cap_data_struct& word : sets) {
    in_effect = in_effect || word.effective != 0;
    word.effective = 0;
  }
  if (in_effect && !write_sets(sets)) return failed("capset");
  return "";
}

std::string raise_socket_capabilities() {
  Sets sets{};
  if (!read_sets(sets)) return failed("capget");
  std::uint32_t wanted = sets[0].permitted & SOCKET_CAPABILITIES;
  if ((sets[0].effective & wanted) == wanted) return "";
  sets[0].effective |= wanted;
  if (!write_sets(sets)) return failed("capset");
  return "";
}

std::string drop_capabilities() {
  // The ambient set needs no call of its own: a capability may stay ambient
  // only while it is permitted and inheritable, and emptying those empties
  // it (capabilities(7)).
  Sets sets{};
  if (read_sets(sets)) {
    bool held = false;
    for (const __user_cap_data_struct& word : sets) {
      held = held || word.effective != 0 || word.permitted != 0 || word.inheritable != 0;
    }
    if (!held) return "";
  }
  if (!write_sets(Sets{})) return failed("capset");
  return "";
}

}  // namespace platform
