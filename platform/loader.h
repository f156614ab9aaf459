// Run-time loading of the libraries the tracer does not link at build time.
#ifndef HOPTRACE_PLATFORM_LOADER_H_
#define HOPTRACE_PLATFORM_LOADER_H_

#include <cstdint>
#include <string>

namespace platform {

using HMODULE = void*;
using FARPROC = void (*)();

// Loads a library by its platform name. "icmp.dll" is our ICMP library,
// looked for in this executable's own folder, then in the installed private
// folder beside it; never in the current folder or one named by the
// environment. Any other name, or a file that cannot be loaded: null.
// `file` and `flags` are accepted for the platform's sake and unused.
// On Windows "icmp.dll" is the system's own, loaded from the system folder
// only, with `file` and `flags` passed on.
HMODULE LoadLibraryExA(const char* file_name, void* file, std::uint32_t flags);

// The entry point `name` of a loaded library, or null.
FARPROC GetProcAddress(HMODULE module, const char* name);

// Unloads a library. Nonzero on success.
int FreeLibrary(HMODULE module);

// The folders searched for the program's companion files, most preferred
// first: the executable's own folder, then the installed private folder.
// Empty strings where a folder cannot be found out. On Windows, which has no
// installed private folder, `installed` is empty.
struct CompanionFolders {
  std::string own;
  std::string installed;
};
CompanionFolders companion_folders();

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_LOADER_H_
