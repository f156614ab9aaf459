#include "platform/loader.h"

#include <cstring>
#include <string>

#include "platform/windows_sdk.h"

namespace platform {

namespace {

constexpr const char ICMP_LIBRARY_NAME[] = "icmp.dll";

}  // namespace

std::string companion_folder(Companion /*companion*/) { return ""; }

std::string companion_refusal(const std::string& /*path*/) { return ""; }

HMODULE LoadLibraryExA(const char* file_name, void* file, std::uint32_t flags) {
  if (file_name == nullptr || std::strcmp(file_name, ICMP_LIBRARY_NAME) != 0) return nullptr;
  // A bare name would be searched for in the program's folder, the current
  // folder and PATH too, where anyone could plant an icmp.dll of their own
  // (Dynamic-Link Library Search Order). The full path of the system's copy
  // searches nothing; a 32-bit program on 64-bit Windows is redirected to the
  // 32-bit system folder by the system itself.
  char system_folder[MAX_PATH];
  UINT length = ::GetSystemDirectoryA(system_folder, sizeof system_folder);
  if (length == 0 || length >= sizeof system_folder) return nullptr;
  std::string path = std::string(system_folder, length) + "\\" + ICMP_LIBRARY_NAME;
  return ::LoadLibraryExA(path.c_str(), static_cast<::HANDLE>(file), flags);
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  if (module == nullptr || name == nullptr) return nullptr;
  ::FARPROC symbol = ::GetProcAddress(static_cast<::HMODULE>(module), name);
  FARPROC entry = nullptr;
  static_assert(sizeof entry == sizeof symbol);
  std::memcpy(&entry, &symbol, sizeof entry);
  return entry;
}

int FreeLibrary(HMODULE module) {
  return module != nullptr && ::FreeLibrary(static_cast<::HMODULE>(module)) != 0;
}

}  // namespace platform
