// The binding to the ICMP library for one run: the library loaded at run
// time, its three entry points, the one ICMP handle that every probe shares,
// and the data that every echo request carries.
#ifndef HOPTRACE_PROBE_ICMP_BINDING_H_
#define HOPTRACE_PROBE_ICMP_BINDING_H_

#include <cstdint>

#include "platform/icmp.h"
#include "platform/loader.h"

inline constexpr int REQUEST_DATA_SIZE = 32;
// Every byte of an echo request's data.
inline constexpr unsigned char REQUEST_DATA_BYTE = 0x30;
inline constexpr int REPLY_BUFFER_SIZE = 60;
inline constexpr std::uint32_t ECHO_TIMEOUT_MS = 3000;

// Filled by bind_icmp before the first probe starts, read-only while probes
// run, emptied by release_icmp after the last one has ended.
struct IcmpBinding {
  platform::HMODULE module = nullptr;
  platform::IcmpCreateFileFn create_file = nullptr;
  platform::IcmpCloseHandleFn close_handle = nullptr;
  platform::IcmpSendEchoFn send_echo = nullptr;
  HANDLE handle = nullptr;
  unsigned char request_data[REQUEST_DATA_SIZE] = {};
};

// The binding of the process.
IcmpBinding& icmp_binding();

// Loads the ICMP library, finds its entry points, opens the handle with the
// capabilities its socket needs raised for that alone, gives up every
// capability of the main thread for good and fills the request data
// (platform/privileges.h). Returns only when the library and the handle are
// there and no capability is left; otherwise prints its message
// ("hoptrace: capset: ..." where a capability could not be raised or given
// up) and ends the process with status -1. Main thread, before any probe
// starts.
void bind_icmp();

// Closes the handle and unloads the library. Main thread, no probe alive.
void release_icmp();

#endif  // HOPTRACE_PROBE_ICMP_BINDING_H_
