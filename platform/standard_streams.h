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

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_STANDARD_STREAMS_H_
