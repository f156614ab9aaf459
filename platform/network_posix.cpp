#include "platform/network.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace platform {

namespace {

constexpr WORD VERSION_2_2 = 0x0202;
// The platform's numbers for a version it does not offer and for a network
// that cannot be used.
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSASYSNOTREADY = 10091;

}  // namespace

int WSAStartup(WORD version_requested, WSADATA* data) {
  if (version_requested != VERSION_2_2) return WSAVERNOTSUPPORTED;
  int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return WSASYSNOTREADY;
  ::close(probe);
  if (data != nullptr) {
    data->wVersion = VERSION_2_2;
    data->wHighVersion = VERSION_2_2;
  }
  return 0;
}

int WSACleanup() { return 0; }

std::uint32_t inet_addr(const char* text) { return ::inet_addr(text); }

const char* inet_ntoa(in_addr address) {
  // The C library's inet_ntoa shares one buffer per thread too, but say so
  // here rather than rely on it: probe threads convert at the same time.
  thread_local char text[INET_ADDRSTRLEN];
  ::in_addr os_address{};
  os_address.s_addr = address.s_addr;
  if (::inet_ntop(AF_INET, &os_address, text, sizeof text) == nullptr) text[0] = '\0';
  return text;
}

const hostent* gethostbyname(const char* name) {
  static hostent entry;
  const ::hostent* found = ::gethostbyname(name);
  if (found == nullptr) return nullptr;
  // The layouts agree field by field; only the type differs.
  entry.h_name = found->h_name;
  entry.h_aliases = found->h_aliases;
  entry.h_addrtype = static_cast<short>(found->h_addrtype);
  entry.h_length = static_cast<short>(found->h_length);
  entry.h_addr_list = found->h_addr_list;
  return &entry;
}

}  // namespace platform
