// The network library: start and stop, and the IPv4 text and name
// conversions that the tracer uses. The names are the platform's own.
#ifndef HOPTRACE_PLATFORM_NETWORK_H_
#define HOPTRACE_PLATFORM_NETWORK_H_

#include <cstdint>

#ifdef _WIN32
// Winsock's own declarations come first, so that its INADDR_NONE and s_addr
// macros are the ones in force.
#include "platform/windows_sdk.h"
#endif

#ifndef INADDR_NONE
#define INADDR_NONE 0xffffffffU
#endif

namespace platform {

using WORD = std::uint16_t;

// What a started network library says of itself. Callers do not rely on it.
struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
};

// An IPv4 address in network byte order, read and written as `s_addr` and
// made as in_addr{address}.
#ifdef _WIN32
// Winsock's s_addr is a macro for S_un.S_addr; the same path here lets it
// name this field too.
struct in_addr {
  union {
    std::uint32_t S_addr;
  } S_un;
};
#else
struct in_addr {
  std::uint32_t s_addr;
};
#endif

// A host entry. h_addr_list ends with a null entry; each entry points to
// h_length bytes of address in network byte order.
struct hostent {
  char* h_name;
  char** h_aliases;
  short h_addrtype;
  short h_length;
  char** h_addr_list;
};

// Starts the network library. On POSIX, 0 when `version_requested` is 2.2
// (0x0202) and IPv4 sockets can be made; otherwise a non-zero error number.
// Windows' own also accepts the versions below 2.2 it still speaks; the
// program asks for 2.2 only.
int WSAStartup(WORD version_requested, WSADATA* data);

// Stops what WSAStartup started. 0 on success.
int WSACleanup();

// Dotted (or short, octal or hexadecimal) IPv4 text to an address in network
// byte order; INADDR_NONE when the text is not one.
std::uint32_t inet_addr(const char* text);

// The dotted text of `address`, in a buffer of the calling thread's own that
// stays valid until that thread's next call. Safe from many threads at once.
const char* inet_ntoa(in_addr address);

// Looks a host name up through the system resolver. Null when it does not
// resolve. The entry is valid until the next call (on Windows, until this
// thread's next call into the network library): copy it out first. Main
// thread only.
const hostent* gethostbyname(const char* name);

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_NETWORK_H_
