#include "platform/network.h"

#include <cstring>

#include "platform/windows_sdk.h"

namespace platform {

int WSAStartup(WORD version_requested, WSADATA* data) {
  ::WSADATA details;
  int error = ::WSAStartup(version_requested, &details);
  if (error != 0) return error;
  // A Winsock that cannot give 2.2 answers with a lower version and still
  // counts itself started (WSAStartup, Winsock reference): that start must be
  // undone and counts as a failure here.
  if (details.wVersion != version_requested) {
    ::WSACleanup();
    return WSAVERNOTSUPPORTED;
  }
  if (data != nullptr) {
    data->wVersion = details.wVersion;
    data->wHighVersion = details.wHighVersion;
  }
  return 0;
}

int WSACleanup() { return ::WSACleanup(); }

std::uint32_t inet_addr(const char* text) { return static_cast<std::uint32_t>(::inet_addr(text)); }

const char* inet_ntoa(in_addr address) {
  // Winsock's own buffer is per thread but lasts only until the thread's next
  // Winsock call; the copy keeps the promise of the header.
  thread_local char text[16];
  ::in_addr os_address{};
  os_address.s_addr = address.s_addr;
  const char* dotted = ::inet_ntoa(os_address);
  if (dotted == nullptr) dotted = "";
  std::strncpy(text, dotted, sizeof text - 1);
  text[sizeof text - 1] = '\0';
  return text;
}

const hostent* gethostbyname(const char* name) {
  static hostent entry;
  const ::hostent* found = ::gethostbyname(name);
  if (found == nullptr) return nullptr;
  entry.h_name = found->h_name;
  entry.h_aliases = found->h_aliases;
  entry.h_addrtype = found->h_addrtype;
  entry.h_length = found->h_length;
  entry.h_addr_list = found->h_addr_list;
  return &entry;
}

}  // namespace platform
