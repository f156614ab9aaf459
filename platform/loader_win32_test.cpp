#include <gtest/gtest.h>

#include <string>

#include "platform/loader.h"
#include "platform/windows_sdk.h"

namespace {

std::string system_folder() {
  char folder[MAX_PATH];
  UINT length = ::GetSystemDirectoryA(folder, sizeof folder);
  return length == 0 || length >= sizeof folder ? std::string() : std::string(folder, length);
}

std::string module_file(platform::HMODULE module) {
  char path[MAX_PATH];
  DWORD length = ::GetModuleFileNameA(static_cast<::HMODULE>(module), path, sizeof path);
  return length == 0 || length >= sizeof path ? std::string() : std::string(path, length);
}

bool file_exists(const std::string& path) {
  return ::GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The build puts an icmp.dll of its own beside this test binary, and the
// test makes that folder the current one too: the two places where a bare
// library name would find it first.
TEST(LoaderWin32, LoadsIcmpDllFromTheSystemFolderOnlyNeverThePlantedOne) {
  std::string program = module_file(nullptr);
  ASSERT_FALSE(program.empty());
  std::string own = program.substr(0, program.find_last_of('\\'));
  std::string planted = own + "\\icmp.dll";
  ASSERT_TRUE(file_exists(planted)) << planted;
  char before[MAX_PATH];
  ASSERT_NE(::GetCurrentDirectoryA(sizeof before, before), 0u);
  ASSERT_NE(::SetCurrentDirectoryA(own.c_str()), 0);

  platform::HMODULE module = platform::LoadLibraryExA("icmp.dll", nullptr, 0);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(platform::GetProcAddress(module, "hoptrace_planted_icmp"), nullptr);
  EXPECT_NE(platform::GetProcAddress(module, "IcmpSendEcho"), nullptr);
  EXPECT_EQ(::CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, module_file(module).c_str(), -1,
                             (system_folder() + "\\icmp.dll").c_str(), -1),
            CSTR_EQUAL)
      << module_file(module);
  EXPECT_NE(platform::FreeLibrary(module), 0);

  // The planted library is a loadable one: had the loader searched, it
  // would have found it.
  ::HMODULE found = ::LoadLibraryExA(planted.c_str(), nullptr, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_NE(::GetProcAddress(found, "hoptrace_planted_icmp"), nullptr);
  ::FreeLibrary(found);
  ::SetCurrentDirectoryA(before);
}

TEST(LoaderWin32, LoadsNothingButIcmpDll) {
  for (const char* name : {"kernel32.dll", "ws2_32.dll", "icmp", ""}) {
    EXPECT_EQ(platform::LoadLibraryExA(name, nullptr, 0), nullptr) << name;
  }
  EXPECT_EQ(platform::LoadLibraryExA(nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(platform::GetProcAddress(nullptr, "IcmpSendEcho"), nullptr);
  EXPECT_EQ(platform::FreeLibrary(nullptr), 0);
}

}  // namespace
