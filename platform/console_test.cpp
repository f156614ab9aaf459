#include "platform/console.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <string>
#endif

namespace {

const char CLOSING_TEXT[] = "\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.\n";

// On Windows the console itself shows the bytes it is given by its own code
// page, so they reach it unchanged (console_win32_test.cpp); a conversion to
// a terminal's encoding is the other platforms' own.
//
// The conversion is the C library's (iconv(3)), from modules of its own
// (gconv) that a system may lack: a C library under an emulator that finds
// none, say. A test of it says so and does not run there.
#ifdef _WIN32
#define SKIP_WHERE_THE_CONSOLE_CONVERTS() \
  GTEST_SKIP() << "the Windows console converts by its own code page"
#else
// Empty where code page 936 converts to UTF-8 here, else why not.
std::string no_conversion_to_utf8() {
  iconv_t converter = ::iconv_open("UTF-8", "CP936");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    return std::string("iconv_open UTF-8 from CP936: ") + std::strerror(errno);
  }
  ::iconv_close(converter);
  return "";
}
#define SKIP_WHERE_THE_CONSOLE_CONVERTS()                      \
  if (std::string why = no_conversion_to_utf8(); !why.empty()) \
  GTEST_SKIP() << "the C library converts no code page 936 text here (" << why << ")"
#endif

TEST(Console, ShowsCodePage936TextInATerminalsOwnEncoding) {
  SKIP_WHERE_THE_CONSOLE_CONVERTS();
  EXPECT_EQ(platform::render_for_console(CLOSING_TEXT, "UTF-8"),
            "\xE8\xB7\x9F\xE8\xB8\xAA\xE5\xAE\x8C\xE6\x88\x90.\n");  // 跟踪完成.
}

TEST(Console, ShowsTextAlreadyInATerminalsUtf8AsItIs) {
  SKIP_WHERE_THE_CONSOLE_CONVERTS();
  // A destination written in UTF-8, on a UTF-8 terminal: its bytes are
  // already the terminal's, whatever code page 936 would make of them. A
  // code page 936 name is no UTF-8 and is converted like the closing message.
  const char utf8_banner[] =
      "traceroute to b\xC3\xBC"
      "cher.lab.test(198.18.0.1):\n";
  for (const char* codeset : {"UTF-8", "utf8"}) {
    EXPECT_EQ(platform::render_for_console(utf8_banner, codeset), utf8_banner) << codeset;
  }
  EXPECT_EQ(platform::render_for_console("\xC2\xB7\xD3\xC9\xC6\xF7.lab.test\n", "UTF-8"),
            "\xE8\xB7\xAF\xE7\x94\xB1\xE5\x99\xA8.lab.test\n");  // 路由器
}

TEST(Console, KeepsTheBytesWhereNoConversionIsWanted) {
  // Not a terminal; a code page 936 terminal under its several names; an
  // encoding without these characters; text that is not code page 936.
  for (const char* codeset : {"", "GBK", "gb18030", "CP936"}) {
    EXPECT_EQ(platform::render_for_console(CLOSING_TEXT, codeset), CLOSING_TEXT) << codeset;
  }
  EXPECT_EQ(platform::render_for_console(CLOSING_TEXT, "ANSI_X3.4-1968"), CLOSING_TEXT);
  EXPECT_EQ(platform::render_for_console("\xFF\xFF\n", "UTF-8"), "\xFF\xFF\n");
  EXPECT_EQ(platform::render_for_console(" 1\t^<1ms\t\n", "UTF-8"), " 1\t^<1ms\t\n");
}

TEST(Console, RecognisesCodePage936ByAnyOfItsNames) {
  for (const char* name : {"GBK", "gbk", "CP936", "GB18030", "GB2312", "EUC-CN", "windows-936"}) {
    EXPECT_TRUE(platform::is_code_page_936(name)) << name;
  }
  for (const char* name : {"UTF-8", "ISO-8859-1", "BIG5", ""}) {
    EXPECT_FALSE(platform::is_code_page_936(name)) << name;
  }
}

}  // namespace
