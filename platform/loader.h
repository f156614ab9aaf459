// Run-time loading of the libraries the tracer does not link at build time.
#ifndef HOPTRACE_PLATFORM_LOADER_H_
#define HOPTRACE_PLATFORM_LOADER_H_

#include <cstdint>
#include <string>

namespace platform {

using HMODULE = void*;
using FARPROC = void (*)();

// Loads a library by its platform name. "icmp.dll" is our ICMP library,
// taken from the companion folder only (see companion_folder); never from
// the executable's own folder, the current folder or one named by the
// environment. Any other name, or a file that cannot be loaded: null.
// `file` and `flags` are accepted for the platform's sake and unused.
// On Windows "icmp.dll" is the system's own, loaded from the system folder
// only, with `file` and `flags` passed on.
HMODULE LoadLibraryExA(const char* file_name, void* file, std::uint32_t flags);

// The entry point `name` of a loaded library, or null.
FARPROC GetProcAddress(HMODULE module, const char* name);

// Unloads a library. Nonzero on success.
int FreeLibrary(HMODULE module);

// The one folder that holds the program's companion files, its ICMP library
// and its ping: the private folder, at its installed place relative to the
// executable's own folder (the build tree is laid out the same way), so that
// a tree that is moved as a whole keeps working. In secure-execution mode
// (getauxval(3) AT_SECURE: the program was granted file capabilities or a
// set-id bit) it is the absolute private folder fixed at build time instead,
// never one found from where the executable was started, since whoever
// started it may own that place (a hard link). Empty where it cannot be
// found out. On Windows, where the program has no companions of its own,
// empty.
std::string companion_folder();

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_LOADER_H_
