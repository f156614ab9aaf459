#include "report/command_channel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/command_interpreter.h"

namespace {

void hand_to_interpreter(const std::string& command_line) {
  platform::system(command_line.c_str());
}

CommandSink command_sink = hand_to_interpreter;

}  // namespace

void run_command(const std::string& command_line) { command_sink(command_line); }

bool say_if_report_lost() {
  std::string reason = platform::lost_output();
  // What printf wrote (a start-up failure's message) is still in the
  // buffer, or failed on its way out of it.
  int flushed = std::fflush(stdout);
  int error = errno;
  if (reason.empty() && (flushed != 0 || std::ferror(stdout))) reason = std::strerror(error);
  if (reason.empty()) return false;
  std::fprintf(stderr, "hoptrace: the report could not be written to standard output: %s\n",
               reason.c_str());
  return true;
}

void set_command_sink(CommandSink sink) {
  command_sink = sink != nullptr ? sink : hand_to_interpreter;
}
