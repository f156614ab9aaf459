// The exit status of the ping command that its caller reads besides the
// outcome of the pings.
#ifndef HOPTRACE_PLATFORM_PING_PING_STATUS_H_
#define HOPTRACE_PLATFORM_PING_PING_STATUS_H_

namespace ping {

// Some of ping's lines could not be written to its standard output. ping
// says nothing of it on standard error: the tracer that runs it says so once
// for the whole run.
inline constexpr int OUTPUT_LOST_STATUS = 3;

}  // namespace ping

#endif  // HOPTRACE_PLATFORM_PING_PING_STATUS_H_
