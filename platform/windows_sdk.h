// The toolchain's own Windows headers, in the one order that works (Winsock 2
// before windows.h, which would otherwise bring in the old winsock.h), and
// without the min/max macros that would break std::min and std::max in every
// file that includes this. Windows builds only.
//
// Included only from platform/: by the *_win32.cpp sources, and by the two
// headers whose interface on Windows is the system's own, platform/network.h
// (Winsock's INADDR_NONE and s_addr) and platform/icmp.h (icmp.dll's records,
// HANDLE and calling convention). Through those two, the code of run/ and
// probe/ sees these headers on Windows, as the price of calling the real
// platform by its own names; it never includes an OS header itself.
#ifndef HOPTRACE_PLATFORM_WINDOWS_SDK_H_
#define HOPTRACE_PLATFORM_WINDOWS_SDK_H_

#ifndef _WIN32
#error "platform/windows_sdk.h is for Windows builds only"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>
// clang-format on

#endif  // HOPTRACE_PLATFORM_WINDOWS_SDK_H_
