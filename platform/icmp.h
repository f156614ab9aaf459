// The ICMP echo interface as the tracer sees it: the library's records and
// the types of its three entry points, which the tracer finds by name at run
// time (see platform/loader.h).
#ifndef HOPTRACE_PLATFORM_ICMP_H_
#define HOPTRACE_PLATFORM_ICMP_H_

#include <cstdint>

#include "platform/icmp/icmp_api.h"

namespace platform {

using IcmpCreateFileFn = HANDLE (*)();
using IcmpCloseHandleFn = int (*)(HANDLE);
using IcmpSendEchoFn = std::uint32_t (*)(HANDLE, IPAddr, void*, std::uint16_t,
                                          IP_OPTION_INFORMATION*, void*, std::uint32_t,
                                          std::uint32_t);

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_ICMP_H_
