#include "report/command_channel.h"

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
