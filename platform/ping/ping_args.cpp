/*
 * Turns the words of a command line into a host, a size and a count, or into a one-line error. One
 * pass over the words stops at the first fault; option values go through read_number, and refused
 * words reach the message through quoted.
 */
#include "platform/ping/ping_args.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string_view>

namespace ping {

namespace {

// Plain decimal digits only: no sign, no blanks, no base prefix, no trailing
// text, so that "5x" or "+5" or " 5" is refused rather than read as 5.
std::optional<std::uint32_t> read_number(std::string_view text, std::uint32_t low,
                                         std::uint32_t high) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Wider than the result, so that 4294967296 is read whole and then fails the range check instead
  // of wrapping to 0.
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits beyond what 64 bits hold are out of range just the same.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < low || value > high) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string bad_value(const char* option, const std::string& text, std::uint32_t low,
                      std::uint32_t high) {
  // Two ten-digit bounds make 40 characters, so the text is never cut.
  char range[64];
  std::snprintf(range, sizeof range, "(a number from %u to %u)", low, high);
  return std::string("ping: bad value for ") + option + ": " + quoted(text) + " " + range;
}

// The arguments keep their defaults here, so nothing read before the fault gets out.
ParsedArguments failed(std::string message) {
  ParsedArguments parsed;
  parsed.error = std::move(message);
  return parsed;
}

}  // namespace

std::string quoted(std::string_view word) {
  std::string text = "'";
  for (char c : word) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters;
    // as unsigned they are copied unchanged.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      text += escape;
    } else {
      text += c;
    }
  }
  return text + "'";
}

ParsedArguments parse_arguments(const std::vector<std::string>& words) {
  ParsedArguments parsed;
  bool have_host = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (word == "-l" || word == "-n") {
      if (i + 1 == words.size()) return failed("ping: missing value for " + word);
      // Takes the next word whatever it looks like and steps past it, so "-l -n 5" reports '-n' as
      // a bad size.
      const std::string& value = words[++i];
      if (word == "-l") {
        auto size = read_number(value, 0, MAX_SIZE);
        if (!size) return failed(bad_value("-l", value, 0, MAX_SIZE));
        // Nothing is lost in 16 bits, as read_number has refused anything above 65500.
        parsed.arguments.size = static_cast<std::uint16_t>(*size);
      } else {
        auto count = read_number(value, 1, MAX_COUNT);
        if (!count) return failed(bad_value("-n", value, 1, MAX_COUNT));
        parsed.arguments.count = *count;
      }
    } else if (word.empty()) {
      return failed("ping: empty host name");
    } else if (word[0] == '-') {
      return failed("ping: unknown option " + quoted(word));
    } else if (have_host) {
      return failed("ping: more than one host: " + quoted(parsed.arguments.host) + " and " +
                    quoted(word));
    } else {
      parsed.arguments.host = word;
      have_host = true;
    }
  }
  if (!have_host) return failed("ping: no host given");
  return parsed;
}

}  // namespace ping
