// The end of a completed run: a ping of every shown hop with a known address,
// when the run's switch asks for it, then the closing lines.
#ifndef HOPTRACE_REPORT_FOLLOW_UP_H_
#define HOPTRACE_REPORT_FOLLOW_UP_H_

#include "probe/hop_table.h"
#include "settings/run_settings.h"

// "echo " and "trace complete." in code page 936, then the full stop.
inline constexpr char CLOSING_MESSAGE[] = "echo \xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.";

// When settings.follow_up_ping reads exactly "true": for each of rows 1 to
// `count` whose address cell holds an address, a marker line, a ping of that
// address and an empty line. Main thread, after the probes.
void run_follow_up_pings(const RunSettings& settings, const HopTable& table, int count);

// An empty line, the closing message and an empty line.
void print_closing_lines();

#endif  // HOPTRACE_REPORT_FOLLOW_UP_H_
