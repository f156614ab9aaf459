#include "platform/loader.h"

#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace platform {

namespace {

constexpr const char ICMP_LIBRARY_NAME[] = "icmp.dll";
constexpr const char ICMP_LIBRARY_FILE[] = "libhoptrace_icmp.so";

// The path of the program's own file, or empty where it cannot be known.
std::string own_executable() {
  // The kernel started the program with the dynamic loader as its
  // interpreter, whose base it names (getauxval(3) AT_BASE): /proc/self/exe
  // names the program's file itself, whatever the current folder or argv[0]
  // say (proc(5)).
  if (::getauxval(AT_BASE) != 0) {
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof path - 1) {
      return std::string(path, static_cast<std::size_t>(length));
    }
  }
  // Run as the loader's argument (ld.so(8): /lib64/ld-linux-x86-64.so.2
  // PROGRAM), the kernel started the loader itself, with no interpreter,
  // and /proc/self/exe names the loader; the loader then puts the program's
  // path in AT_EXECFN (glibc 2.36, seen on Debian 12). Without /proc,
  // AT_EXECFN is the path the program was started by. Either is relative to
  // the folder it was started in, which the program never leaves.
  const auto* started_as = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
  if (started_as == nullptr) return "";
  char resolved[PATH_MAX];
  if (::realpath(started_as, resolved) == nullptr) return "";
  return resolved;
}

// Why `path` may not be trusted: it is another user's than root's, or
// group or others may write it. Empty when neither, or when it is not there.
std::string not_root_only(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return "";
  if (status.st_uid != 0) {
    return path + " is owned by uid " + std::to_string(status.st_uid) + ", not by root";
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return path + " is writable by group or others";
  return "";
}

// The same for `path` and every folder above it, up to the root folder.
std::string not_root_only_on_the_way(std::string path) {
  for (;;) {
    std::string why = not_root_only(path.empty() ? "/" : path);
    if (!why.empty() || path.empty()) return why;
    path.erase(path.find_last_of('/'));
  }
}

}  // namespace

std::string companion_folder(Companion companion) {
  bool ping = companion == Companion::PING;
  const char* installed = ping ? HOPTRACE_INSTALLED_PING_DIR : HOPTRACE_INSTALLED_PRIVATE_DIR;
  // The dynamic loader refuses $ORIGIN in secure-execution mode for the same
  // reason (ld.so(8)).
  if (::getauxval(AT_SECURE) != 0) return installed;
  std::string own = own_executable();
  std::size_t slash = own.find_last_of('/');
  // Where the program's own folder cannot be known, the folder it was
  // installed to is the best guess left.
  if (slash == std::string::npos) return installed;
  return own.substr(0, slash) + "/" +
         (ping ? HOPTRACE_PING_DIR_FROM_BIN : HOPTRACE_PRIVATE_DIR_FROM_BIN);
}

std::string companion_refusal(const std::string& path) {
  if (::getauxval(AT_SECURE) == 0 || path.empty() || path[0] != '/') return "";
  // The path as written, a folder's own link leading elsewhere included
  // (stat follows it), and then the path its links lead to.
  std::string why = not_root_only_on_the_way(path);
  if (!why.empty()) return why;
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return "";
  return not_root_only_on_the_way(resolved);
}

HMODULE LoadLibraryExA(const char* file_name, void* /*file*/, std::uint32_t /*flags*/) {
  if (file_name == nullptr || std::strcmp(file_name, ICMP_LIBRARY_NAME) != 0) return nullptr;
  // An absolute path: dlopen then searches nothing else (dlopen(3)).
  std::string path = companion_folder(Companion::ICMP_LIBRARY) + "/" + ICMP_LIBRARY_FILE;
  std::string refusal = companion_refusal(path);
  if (!refusal.empty()) {
    std::fprintf(stderr, "hoptrace: not loading %s: %s\n", path.c_str(), refusal.c_str());
    return nullptr;
  }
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
