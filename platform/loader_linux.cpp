#include "platform/loader.h"

#include <dlfcn.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace platform {

namespace {

constexpr const char ICMP_LIBRARY_NAME[] = "icmp.dll";
constexpr const char ICMP_LIBRARY_FILE[] = "libhoptrace_icmp.so";

}  // namespace

std::string companion_folder() {
  // The dynamic loader refuses $ORIGIN in secure-execution mode for the same
  // reason (ld.so(8)).
  if (::getauxval(AT_SECURE) != 0) return HOPTRACE_INSTALLED_PRIVATE_DIR;
  // /proc/self/exe names the executable itself, whatever the current folder
  // or argv[0] say (proc(5)).
  char path[4096];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path - 1) return "";
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) return "";
  *slash = '\0';
  return std::string(path) + "/" + HOPTRACE_PRIVATE_DIR_FROM_BIN;
}

HMODULE LoadLibraryExA(const char* file_name, void* /*file*/, std::uint32_t /*flags*/) {
  if (file_name == nullptr || std::strcmp(file_name, ICMP_LIBRARY_NAME) != 0) return nullptr;
  std::string folder = companion_folder();
  if (folder.empty()) return nullptr;
  // An absolute path: dlopen then searches nothing else (dlopen(3)).
  std::string path = folder + "/" + ICMP_LIBRARY_FILE;
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  void* symbol = ::dlsym(module, name);
  FARPROC entry = nullptr;
  static_assert(sizeof entry == sizeof symbol);
  std::memcpy(&entry, &symbol, sizeof entry);
  return entry;
}

int FreeLibrary(HMODULE module) { return module != nullptr && ::dlclose(module) == 0; }

}  // namespace platform
