// The run driver: the whole run, one phase after another, on the main thread.
#ifndef HOPTRACE_RUN_RUN_DRIVER_H_
#define HOPTRACE_RUN_RUN_DRIVER_H_

#include <string>

#include "settings/run_settings.h"

// Status of a run that ended on a start-up failure.
inline constexpr int STARTUP_FAILURE_STATUS = -1;
// Status of a run that went to its end but could not write all of its report
// to standard output.
inline constexpr int LOST_REPORT_STATUS = 1;

// Prints `message` on standard output as it stands and ends the process at
// once with STARTUP_FAILURE_STATUS, releasing nothing first.
[[noreturn]] void fail_startup(const std::string& message);

// Runs the trace of `settings.destination` to its end and returns 0, or
// LOST_REPORT_STATUS when some of the report could not be written (said on
// standard error). A start-up failure prints its message and ends the
// process with status -1.
int run_trace(const RunSettings& settings);

// How the destination setting was written.
enum class DestinationForm { ADDRESS, NAME };

// Resolves `destination` into `resolved` and tells its form. False when it
// is neither an IPv4 address text nor a name with an address.
bool resolve_destination(const std::string& destination, DestinationAddress& resolved,
                         DestinationForm& form);

// The banner command for the resolved destination, built whole.
std::string banner_command(const std::string& destination, const DestinationAddress& resolved,
                           DestinationForm form);

#endif  // HOPTRACE_RUN_RUN_DRIVER_H_
