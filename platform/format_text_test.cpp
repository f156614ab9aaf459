#include "platform/format_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FormatText, WritesWhatSnprintfWouldWhateverTheLength) {
  EXPECT_EQ(platform::format_text("echo %2d\t", 7), "echo  7\t");
  EXPECT_EQ(platform::format_text("%2sms\t", "^<1"), "^<1ms\t");
  EXPECT_EQ(platform::format_text("%u.%u", 4294967295u, 0u), "4294967295.0");
  EXPECT_EQ(platform::format_text("%s", ""), "");
  // Far beyond any fixed line buffer: nothing is cut.
  for (std::size_t length : {255u, 256u, 257u, 70000u}) {
    std::string text(length, 'x');
    EXPECT_EQ(platform::format_text("[%s]", text.c_str()), "[" + text + "]") << length;
  }
}

}  // namespace
