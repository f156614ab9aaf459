// The channel through which every report line reaches standard output: one
// command line at a time, handed to the command interpreter.
#ifndef HOPTRACE_REPORT_COMMAND_CHANNEL_H_
#define HOPTRACE_REPORT_COMMAND_CHANNEL_H_

#include <string>

// Hands `command_line`, byte for byte, to the command interpreter and returns
// when the command, and any program it ran, has ended. Main thread only.
void run_command(const std::string& command_line);

// Where run_command hands its lines: the interpreter, unless a test puts a
// recorder in its place. Null puts the interpreter back.
using CommandSink = void (*)(const std::string& command_line);
void set_command_sink(CommandSink sink);

#endif  // HOPTRACE_REPORT_COMMAND_CHANNEL_H_
