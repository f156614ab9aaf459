#include <gtest/gtest.h>

#include <string>

#include "platform/console.h"
#include "platform/windows_sdk.h"

namespace {

const char CLOSING_TEXT[] = "\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.";

// The console itself turns the bytes it is given into characters by its
// output code page, so the program hands them over as they are: converting
// them first would convert them twice.
TEST(ConsoleWin32, KeepsTheBytesForEveryCodePage) {
  for (const char* codeset : {"", "CP936", "CP65001", "CP437"}) {
    EXPECT_EQ(platform::render_for_console(CLOSING_TEXT, codeset), CLOSING_TEXT) << codeset;
  }
}

TEST(ConsoleWin32, NamesNoCodePageForOutputThatIsNoConsole) {
  // ctest reads the tests' output through a pipe.
  DWORD mode = 0;
  ASSERT_EQ(::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode), 0);
  EXPECT_EQ(platform::console_codeset(), "");
}

// A console screen buffer under code page 936, as a Chinese Windows has it,
// in place of standard output. A process started without a console gets
// one of its own; where none can be had (Wine without a display: its
// console host needs a window), the test says so and does not run.
class ConsoleUnderCodePage936 : public testing::Test {
 protected:
  void SetUp() override {
    own_console_ = ::AllocConsole() != 0;
    code_page_before_ = ::GetConsoleOutputCP();
    if (code_page_before_ == 0 || ::SetConsoleOutputCP(936) == 0) {
      GTEST_SKIP() << "no console to write to (GetConsoleOutputCP, SetConsoleOutputCP: error "
                   << ::GetLastError() << ")";
    }
    buffer_ = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          CONSOLE_TEXTMODE_BUFFER, nullptr);
    ASSERT_NE(buffer_, INVALID_HANDLE_VALUE) << ::GetLastError();
    output_before_ = ::GetStdHandle(STD_OUTPUT_HANDLE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, buffer_);
  }
  void TearDown() override {
    if (output_before_ != nullptr) ::SetStdHandle(STD_OUTPUT_HANDLE, output_before_);
    if (code_page_before_ != 0) ::SetConsoleOutputCP(code_page_before_);
    if (buffer_ != INVALID_HANDLE_VALUE) ::CloseHandle(buffer_);
    if (own_console_) ::FreeConsole();
  }

  bool own_console_ = false;
  ::HANDLE buffer_ = INVALID_HANDLE_VALUE;
  UINT code_page_before_ = 0;
  ::HANDLE output_before_ = nullptr;
};

TEST_F(ConsoleUnderCodePage936, ShowsTheClosingMessagesBytesAsItsCharacters) {
  EXPECT_EQ(platform::console_codeset(), "CP936");
  std::string shown = platform::render_for_console(CLOSING_TEXT, platform::console_codeset());
  DWORD written = 0;
  ASSERT_NE(
      ::WriteConsoleA(buffer_, shown.data(), static_cast<DWORD>(shown.size()), &written, nullptr),
      0)
      << ::GetLastError();
  wchar_t cells[5] = {};
  DWORD read = 0;
  ASSERT_NE(::ReadConsoleOutputCharacterW(buffer_, cells, 5, COORD{0, 0}, &read), 0)
      << ::GetLastError();
  ASSERT_EQ(read, 5u);
  EXPECT_EQ(std::wstring(cells, read), L"\u8DDF\u8E2A\u5B8C\u6210.");  // 跟踪完成.
}

}  // namespace
