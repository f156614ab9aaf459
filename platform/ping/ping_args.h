// The ping command's command line: `HOST [-l SIZE] [-n COUNT]`, the options in
// any order. Pure code, no I/O, so that the unit tests and a fuzz target can
// hand it any words.
#ifndef HOPTRACE_PLATFORM_PING_PING_ARGS_H_
#define HOPTRACE_PLATFORM_PING_PING_ARGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ping {

inline constexpr std::uint32_t DEFAULT_SIZE = 32;
inline constexpr std::uint32_t DEFAULT_COUNT = 4;
// The largest data size taken. An IPv4 datagram holds at most
// 65535 - 20 (IP header) - 8 (ICMP header) = 65507 data bytes (RFC 791,
// RFC 792); 65500 stays a round number below that.
inline constexpr std::uint32_t MAX_SIZE = 65500;
// Any count the 32-bit field can hold; requests go one second apart, so a
// large count only means a long run, never more memory.
inline constexpr std::uint32_t MAX_COUNT = 4294967295U;

// One line, shown after any error of the command line.
inline constexpr const char* USAGE_LINE = "usage: ping HOST [-l SIZE] [-n COUNT]";

struct PingArguments {
  std::string host;                     // as written; not yet looked up
  std::uint16_t size = DEFAULT_SIZE;    // data bytes per request, 0 to MAX_SIZE
  std::uint32_t count = DEFAULT_COUNT;  // requests, 1 to MAX_COUNT
};

// The outcome of reading a command line: error is empty when the line is good,
// else the one-line message (no line end) that says what is wrong, and
// arguments must not be used.
struct ParsedArguments {
  PingArguments arguments;
  std::string error;
};

// Reads the words after the program name. Exactly one word that is not an
// option or an option's value is the host; "-l" and "-n" each take the next
// word as their value, and a later one of the same option overrides an
// earlier one. Any other word starting with '-' is an unknown option.
ParsedArguments parse_arguments(const std::vector<std::string>& words);

// A word as messages quote it: in single quotes, control characters written
// as \xNN escapes, so that a message stays one line of plain text.
std::string quoted(std::string_view word);

}  // namespace ping

#endif  // HOPTRACE_PLATFORM_PING_PING_ARGS_H_
