// Placeholder until the ICMP library lands: no socket can be opened.
#include "platform/icmp/icmp_api.h"

HANDLE IcmpCreateFile() { return INVALID_HANDLE_VALUE; }
int IcmpCloseHandle(HANDLE) { return 0; }
std::uint32_t IcmpSendEcho(HANDLE, IPAddr, void*, std::uint16_t, IP_OPTION_INFORMATION*, void*,
                           std::uint32_t, std::uint32_t) {
  return 0;
}
