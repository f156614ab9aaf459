#include "platform/command_interpreter.h"

namespace platform {

namespace {

// A caret shows the character after it literally; a caret at the very end
// shows nothing.
std::string unescape_carets(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '^') {
      if (++i == text.size()) break;
    }
    shown += text[i];
  }
  return shown;
}

std::vector<std::string> split_at_blanks(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

int interpret_command(std::string_view line, CommandConsole& console) {
  line = line.substr(0, line.find('\n'));

  std::string_view echo_text;
  if (starts_with(line, "echo ")) {
    echo_text = line.substr(5);
  } else if (starts_with(line, "echo.")) {
    echo_text = line.substr(5);
  } else if (line == "ping" || starts_with(line, "ping ") || starts_with(line, "ping\t")) {
    return console.run_ping(split_at_blanks(line.substr(4)));
  } else {
    std::string_view word = line.substr(0, line.find_first_of(" \t"));
    // Appended piece by piece: a literal before a string (operator+) makes
    // GCC 12 warn falsely (-Wrestrict, GCC PR 105651).
    std::string message = "'";
    message.append(word).append("' is not a known command; nothing was run.\n");
    console.write_error(message);
    return 1;
  }
  console.write_output(unescape_carets(echo_text) + "\n");
  return 0;
}

}  // namespace platform
