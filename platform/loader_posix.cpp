/*
 * Maps the Windows calls LoadLibraryExA, GetProcAddress and FreeLibrary onto dlopen, dlsym and
 * dlclose, for the one name icmp.dll. The folders to try come from companion_folders, and the
 * handle of a successful load serves the other two calls.
 */
#include "platform/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace platform {

namespace {

constexpr const char ICMP_LIBRARY_NAME[] = "icmp.dll";
constexpr const char ICMP_LIBRARY_FILE[] = "libhoptrace_icmp.so";

}  // namespace

CompanionFolders companion_folders() {
  CompanionFolders folders;
  // /proc/self/exe names the executable itself, whatever the current folder
  // or argv[0] say (proc(5)).
  char path[4096];
  // readlink writes no terminator and cuts a long path silently: one byte is kept back, and a
  // length of 4095 counts as cut off.
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path - 1) return folders;
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return folders;
  *slash = '\0';
  folders.own = path;
  folders.installed = folders.own + "/" + HOPTRACE_PRIVATE_DIR_FROM_BIN;
  return folders;
}

HMODULE LoadLibraryExA(const char* file_name, void* /*file*/, std::uint32_t /*flags*/) {
  if (file_name == nullptr || std::strcmp(file_name, ICMP_LIBRARY_NAME) != 0) return nullptr;
  CompanionFolders folders = companion_folders();
  for (const std::string& folder : {folders.own, folders.installed}) {
    if (folder.empty()) continue;
    // An absolute path: dlopen then searches nothing else (dlopen(3)).
    std::string path = folder + "/" + ICMP_LIBRARY_FILE;
    if (::access(path.c_str(), F_OK) != 0) continue;
    // A file that is there but fails to load does not end the search.
    if (void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  }
  return nullptr;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  void* symbol = ::dlsym(module, name);
  FARPROC entry = nullptr;
  static_assert(sizeof entry == sizeof symbol);
  // Copying the bytes avoids casting an object pointer to a function pointer.
  std::memcpy(&entry, &symbol, sizeof entry);
  return entry;
}

// dlclose gives 0 on success, the reverse of the result here.
int FreeLibrary(HMODULE module) { return module != nullptr && ::dlclose(module) == 0; }

}  // namespace platform
