// What the ping command prints: the opening line, one line per request and
// the statistics. Pure formatting, no I/O; every line comes without its line
// end.
#ifndef HOPTRACE_PLATFORM_PING_PING_REPORT_H_
#define HOPTRACE_PLATFORM_PING_PING_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/icmp/icmp_api.h"

namespace ping {

// The dotted text of an IPv4 address in network byte order.
std::string dotted(IPAddr address);

// "Pinging ADDR with N bytes of data:", or for a host given by name
// "Pinging NAME [ADDR] with N bytes of data:". An empty name means the host
// was given as an address.
std::string opening_line(const std::string& name, IPAddr address, std::uint32_t size);

// True when IcmpSendEcho's result and record say an echo reply came.
bool is_echo_reply(std::uint32_t records, const ICMP_ECHO_REPLY& reply);

// The line for one request, from IcmpSendEcho's result and the record at the
// start of its reply buffer: the echo reply with bytes, time and TTL, the
// ICMP error and who sent it, a time-out, or a failure to send.
std::string answer_line(std::uint32_t records, const ICMP_ECHO_REPLY& reply);

// Requests sent and echo replies with their round-trip times, as the run
// goes on.
struct PingStatistics {
  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  std::uint32_t minimum_ms = 0;
  std::uint32_t maximum_ms = 0;
  std::uint64_t total_ms = 0;

  void add_reply(std::uint32_t round_trip_ms);
};

// The closing block: an empty line, the packet counts with the loss in whole
// percent (rounded down, so that 100% means nothing came back), and the
// minimum, maximum and average times (average rounded down) when at least one
// echo reply came.
std::vector<std::string> statistics_lines(IPAddr address, const PingStatistics& statistics);

}  // namespace ping

#endif  // HOPTRACE_PLATFORM_PING_PING_REPORT_H_
