#include <gtest/gtest.h>

#include "platform/standard_streams.h"
#include "platform/windows_sdk.h"

namespace {

// Why nothing needs holding on Windows: a handle opened while a standard
// handle is closed gets a place of its own, never the standard one.
TEST(StandardStreamsWin32, ANewHandleNeverTakesAClosedStandardHandlesPlace) {
  ::HANDLE output_before = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
  platform::hold_standard_streams();
  char folder[MAX_PATH];
  char path[MAX_PATH];
  DWORD length = ::GetTempPathA(sizeof folder, folder);
  ASSERT_TRUE(length != 0 && length < sizeof folder);
  ASSERT_NE(::GetTempFileNameA(folder, "ht", 0, path), 0u);
  ::HANDLE file = ::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetStdHandle(STD_OUTPUT_HANDLE), nullptr);
  ::CloseHandle(file);
  ::SetStdHandle(STD_OUTPUT_HANDLE, output_before);
}

}  // namespace
