// The settings of a run and the destination it traces: plain records that
// the run driver owns and hands down to the phases that read them. They sit
// below every layer that reads them (probe/, report/), so that no include
// runs back up to the driver.
#ifndef HOPTRACE_SETTINGS_RUN_SETTINGS_H_
#define HOPTRACE_SETTINGS_RUN_SETTINGS_H_

#include <cstdint>
#include <string>

// The four settings of a run, all texts, built in and never changed.
struct RunSettings {
  std::string destination;     // host name or dotted IPv4 address to trace
  std::string follow_up_ping;  // the follow-up pings run only when it reads "true"
  std::string ping_size;       // given to each follow-up ping after " -l "
  std::string ping_count;      // given to each follow-up ping after " -n "
};

// The resolved destination. Filled once before the first probe starts and
// read-only afterwards.
struct DestinationAddress {
  std::uint32_t address = 0;  // IPv4, network byte order
  std::string dotted_text;    // inet_ntoa text of `address`
};

#endif  // HOPTRACE_SETTINGS_RUN_SETTINGS_H_
