// The ICMP echo interface as the tracer sees it: the library's records and
// the types of its three entry points, which the tracer finds by name at run
// time (see platform/loader.h).
#ifndef HOPTRACE_PLATFORM_ICMP_H_
#define HOPTRACE_PLATFORM_ICMP_H_

#include <cstdint>

#ifdef _WIN32

// The system's own icmp.dll: its records and handle come from the
// toolchain's headers, and its entry points use the system's calling
// convention.
#include "platform/windows_sdk.h"

namespace platform {

using IcmpCreateFileFn = HANDLE(WINAPI*)();
using IcmpCloseHandleFn = BOOL(WINAPI*)(HANDLE);
using IcmpSendEchoFn = DWORD(WINAPI*)(HANDLE, IPAddr, LPVOID, WORD, PIP_OPTION_INFORMATION, LPVOID,
                                      DWORD, DWORD);

}  // namespace platform

#else

#include "platform/icmp/icmp_api.h"

namespace platform {

using IcmpCreateFileFn = HANDLE (*)();
using IcmpCloseHandleFn = int (*)(HANDLE);
using IcmpSendEchoFn = std::uint32_t (*)(HANDLE, IPAddr, void*, std::uint16_t,
                                         IP_OPTION_INFORMATION*, void*, std::uint32_t,
                                         std::uint32_t);

}  // namespace platform

#endif

#endif  // HOPTRACE_PLATFORM_ICMP_H_
