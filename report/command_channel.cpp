#include "report/command_channel.h"

#include <cstdarg>
#include <cstdio>

#include "platform/command_interpreter.h"

namespace {

void hand_to_interpreter(const std::string& command_line) {
  platform::system(command_line.c_str());
}

CommandSink command_sink = hand_to_interpreter;

}  // namespace

void run_command(const std::string& command_line) { command_sink(command_line); }

void set_command_sink(CommandSink sink) {
  command_sink = sink != nullptr ? sink : hand_to_interpreter;
}

std::string format_text(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  va_list measuring;
  va_copy(measuring, arguments);
  int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  }
  va_end(arguments);
  return text;
}
