// The process's standard input, output and error, as the program and the
// children it starts share them.
#ifndef HOPTRACE_PLATFORM_STANDARD_STREAMS_H_
#define HOPTRACE_PLATFORM_STANDARD_STREAMS_H_

namespace platform {

// Puts a stand-in in the place of each standard stream that is closed when
// the process starts, so that no descriptor opened later (a socket, the ICMP
// library's wake-up descriptor) takes its number and receives what was meant
// for it. Reading or writing the stand-in fails as on the closed stream, so a
// lost output is still seen. Main thread, first thing in main. On Windows,
// whose standard handles no other handle can take, it does nothing.
void hold_standard_streams();

// Flushes standard output and, when some of what the process meant for it
// could not be written there (its own printf, or a command of the
// interpreter's, see lost_output in command_interpreter.h), says so in one
// line on standard error: "hoptrace: the report could not be written to
// standard output: REASON". True when it did. Main thread, right before the
// process ends.
bool say_if_output_lost();

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_STANDARD_STREAMS_H_
