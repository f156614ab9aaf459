#include "platform/ping/ping_args.h"

#include <gtest/gtest.h>

namespace {

using Words = std::vector<std::string>;

std::string joined(const Words& words) {
  std::string text;
  for (const std::string& word : words) text += "[" + word + "]";
  return text;
}

struct GoodCase {
  Words words;
  const char* host;
  std::uint32_t size;
  std::uint32_t count;
};

TEST(PingArguments, ReadsTheHostAndOptionsInAnyOrder) {
  const GoodCase cases[] = {
      // The tracer's own form.
      {{"198.18.1.1", "-l", "5", "-n", "5"}, "198.18.1.1", 5, 5},
      // Options before, around and after the host.
      {{"-n", "3", "-l", "64", "host.example"}, "host.example", 64, 3},
      {{"-l", "7", "198.18.1.1", "-n", "2"}, "198.18.1.1", 7, 2},
      // Defaults for what is left out.
      {{"198.18.1.1"}, "198.18.1.1", 32, 4},
      {{"198.18.1.1", "-l", "100"}, "198.18.1.1", 100, 4},
      {{"198.18.1.1", "-n", "9"}, "198.18.1.1", 32, 9},
      // The bounds, and leading zeros read as decimal.
      {{"198.18.1.1", "-l", "0", "-n", "1"}, "198.18.1.1", 0, 1},
      {{"198.18.1.1", "-l", "65500", "-n", "4294967295"}, "198.18.1.1", 65500, 4294967295U},
      {{"198.18.1.1", "-l", "010", "-n", "0008"}, "198.18.1.1", 10, 8},
      // A later option overrides an earlier one.
      {{"198.18.1.1", "-n", "2", "-n", "6"}, "198.18.1.1", 32, 6},
  };
  for (const GoodCase& c : cases) {
    ping::ParsedArguments parsed = ping::parse_arguments(c.words);
    EXPECT_EQ(parsed.error, "") << joined(c.words);
    EXPECT_EQ(parsed.arguments.host, c.host) << joined(c.words);
    EXPECT_EQ(parsed.arguments.size, c.size) << joined(c.words);
    EXPECT_EQ(parsed.arguments.count, c.count) << joined(c.words);
  }
}

struct BadCase {
  Words words;
  const char* error;
};

TEST(PingArguments, SaysExactlyWhatIsWrongWithABadLine) {
  const BadCase cases[] = {
      // Sizes that are not a number from 0 to 65500.
      {{"h", "-l", "x"}, "ping: bad value for -l: 'x' (a number from 0 to 65500)"},
      {{"h", "-l", "-5"}, "ping: bad value for -l: '-5' (a number from 0 to 65500)"},
      {{"h", "-l", "+5"}, "ping: bad value for -l: '+5' (a number from 0 to 65500)"},
      {{"h", "-l", "65501"}, "ping: bad value for -l: '65501' (a number from 0 to 65500)"},
      {{"h", "-l", "65536"}, "ping: bad value for -l: '65536' (a number from 0 to 65500)"},
      {{"h", "-l", ""}, "ping: bad value for -l: '' (a number from 0 to 65500)"},
      {{"h", "-l", "5x"}, "ping: bad value for -l: '5x' (a number from 0 to 65500)"},
      {{"h", "-l", " 5"}, "ping: bad value for -l: ' 5' (a number from 0 to 65500)"},
      {{"h", "-l", "0x10"}, "ping: bad value for -l: '0x10' (a number from 0 to 65500)"},
      // Counts that are not a number from 1 to 4294967295, including digits
      // past what 64 bits hold.
      {{"h", "-n", "0"}, "ping: bad value for -n: '0' (a number from 1 to 4294967295)"},
      {{"h", "-n", "five"}, "ping: bad value for -n: 'five' (a number from 1 to 4294967295)"},
      {{"h", "-n", "4294967296"},
       "ping: bad value for -n: '4294967296' (a number from 1 to 4294967295)"},
      {{"h", "-n", "99999999999999999999999"},
       "ping: bad value for -n: '99999999999999999999999' (a number from 1 to 4294967295)"},
      // An option word where a value belongs is a bad value, not an option.
      {{"h", "-l", "-n", "5"}, "ping: bad value for -l: '-n' (a number from 0 to 65500)"},
      // Missing pieces.
      {{"h", "-l"}, "ping: missing value for -l"},
      {{"-l", "5", "h", "-n"}, "ping: missing value for -n"},
      {{}, "ping: no host given"},
      {{"-l", "5", "-n", "5"}, "ping: no host given"},
      {{""}, "ping: empty host name"},  // found by the fuzz target
      {{"-l", "5", "", "-n", "5"}, "ping: empty host name"},
      // Too much, or unknown.
      {{"198.18.1.1", "198.18.1.2"}, "ping: more than one host: '198.18.1.1' and '198.18.1.2'"},
      {{"h", "-t"}, "ping: unknown option '-t'"},
      {{"h", "-L", "5"}, "ping: unknown option '-L'"},
      {{"h", "-l5"}, "ping: unknown option '-l5'"},
      {{"-", "h"}, "ping: unknown option '-'"},
      // Control characters are quoted as escapes: the message stays one line.
      {{"h", "-l\nx"}, "ping: unknown option '-l\\x0ax'"},  // found by the fuzz target
      {{"h", "-n", "\x1b[2J"},
       "ping: bad value for -n: '\\x1b[2J' (a number from 1 to 4294967295)"},
  };
  for (const BadCase& c : cases) {
    EXPECT_EQ(ping::parse_arguments(c.words).error, c.error) << joined(c.words);
  }
}

TEST(PingArguments, ReportsTheFirstFaultOfALineWithSeveral) {
  EXPECT_EQ(ping::parse_arguments({"-t", "-l", "x", "a", "b"}).error, "ping: unknown option '-t'");
  EXPECT_EQ(ping::parse_arguments({"a", "b", "-n", "0"}).error,
            "ping: more than one host: 'a' and 'b'");
}

}  // namespace
