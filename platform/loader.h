// Run-time loading of the libraries the tracer does not link at build time.
#ifndef HOPTRACE_PLATFORM_LOADER_H_
#define HOPTRACE_PLATFORM_LOADER_H_

#include <cstdint>
#include <string>

namespace platform {

using HMODULE = void*;
using FARPROC = void (*)();

// Loads a library by its platform name. "icmp.dll" is our ICMP library,
// taken from its companion folder only (see companion_folder); never from
// the executable's own folder, the current folder or one named by the
// environment, and in secure-execution mode not at all where
// companion_refusal refuses it (said on standard error, "hoptrace: not
// loading PATH: REASON"). Any other name, or a file that cannot be loaded:
// null. `file` and `flags` are accepted for the platform's sake and unused.
// On Windows "icmp.dll" is the system's own, loaded from the system folder
// only, with `file` and `flags` passed on.
HMODULE LoadLibraryExA(const char* file_name, void* file, std::uint32_t flags);

// The entry point `name` of a loaded library, or null.
FARPROC GetProcAddress(HMODULE module, const char* name);

// Unloads a library. Nonzero on success.
int FreeLibrary(HMODULE module);

// The program's companion files, each in a private folder of its own.
enum class Companion {
  ICMP_LIBRARY,  // libhoptrace_icmp.so, below the library folder
  PING,          // ping, below the folder of programs that other programs run
};

// The folder that holds `companion`: its private folder, at its installed
// place relative to the executable's own folder (the build tree is laid out
// the same way), so that a tree that is moved as a whole keeps working. The
// executable's own file is the one /proc/self/exe names, or, run through the
// dynamic loader or without /proc, the one it was started by; where neither
// can be known, the absolute folder fixed at build time. In secure-execution
// mode (getauxval(3) AT_SECURE: the program was granted file capabilities or
// a set-id bit) it is that absolute folder always, never one found from
// where the executable was started, since whoever started it may own that
// place (a hard link). Never the executable's own folder, the current folder
// or one named by the environment. On Windows, where the program has no
// companions of its own, empty.
std::string companion_folder(Companion companion);

// In secure-execution mode, why the companion at the absolute `path` must
// not be used: it, or a folder on its way from the root folder (as written,
// or as its links lead), is another user's than root's or may be written by
// group or others ("/usr/lib/hoptrace is writable by group or others"), so
// that someone other than root could have put there what would run with the
// program's privileges. Empty where it may be used, where it is not there
// (using it then fails as it would), and outside secure-execution mode,
// where the program has no more than its user's rights. On Windows empty.
std::string companion_refusal(const std::string& path);

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_LOADER_H_
