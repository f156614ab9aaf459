/*
 * Turns the results of a ping run into text. The caller passes each request's record to
 * is_echo_reply, adds the time of a true reply to PingStatistics and gets the line to show from
 * answer_line; statistics_lines then closes the run from the counters. Nothing is kept here
 * between calls: what lasts is in the caller's PingStatistics, whose sent count the caller raises
 * itself.
 */
#include "platform/ping/ping_report.h"

#include <algorithm>

#include "platform/format_text.h"

namespace ping {

namespace {

using platform::format_text;

// What an answer other than an echo reply says, by the record's Status.
const char* error_text(std::uint32_t status) {
  switch (status) {
    case IP_DEST_NET_UNREACHABLE:
      return "Destination net unreachable.";
    case IP_DEST_HOST_UNREACHABLE:
      return "Destination host unreachable.";
    case IP_DEST_PROT_UNREACHABLE:
      return "Destination protocol unreachable.";
    case IP_DEST_PORT_UNREACHABLE:
      return "Destination port unreachable.";
    case IP_PACKET_TOO_BIG:
      return "Packet needs to be fragmented but DF set.";
    case IP_BAD_ROUTE:
      return "Source route failed.";
    case IP_TTL_EXPIRED_TRANSIT:
      return "TTL expired in transit.";
    case IP_TTL_EXPIRED_REASSEM:
      return "TTL expired during reassembly.";
    case IP_PARAM_PROBLEM:
      return "Parameter problem.";
    default:
      // Null sends answer_line to its last form, which shows the bare number.
      return nullptr;
  }
}

}  // namespace

std::string dotted(IPAddr address) {
  // Network order puts the first octet at the lowest address, so reading bytes in memory order
  // gives the same text on any host.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&address);
  return format_text("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string opening_line(const std::string& name, IPAddr address, std::uint32_t size) {
  std::string target = name.empty() ? dotted(address) : name + " [" + dotted(address) + "]";
  return "Pinging " + target + format_text(" with %u bytes of data:", size);
}

bool is_echo_reply(std::uint32_t records, const ICMP_ECHO_REPLY& reply) {
  return records != 0 && reply.Status == IP_SUCCESS;
}

std::string answer_line(std::uint32_t records, const ICMP_ECHO_REPLY& reply) {
  // Comes before any look at Status as an answer: with no records, even IP_SUCCESS there is not a
  // reply.
  if (records == 0) {
    // The library says why a call gave nothing; a send that never left is
    // not a time-out.
    bool failed = reply.Status == IP_GENERAL_FAILURE || reply.Status == IP_NO_RESOURCES;
    return failed ? "General failure." : "Request timed out.";
  }
  std::string from = "Reply from " + dotted(reply.Address) + ": ";
  if (reply.Status == IP_SUCCESS) {
    std::string line = from + format_text("bytes=%u ", reply.DataSize);
    // Whole milliseconds: 0 is an answer within the first one.
    line += reply.RoundTripTime == 0 ? std::string("time<1ms")
                                     : format_text("time=%ums", reply.RoundTripTime);
    // The library gives TTL 0 when the datagram's TTL was not known.
    if (reply.Options.Ttl != 0) line += format_text(" TTL=%u", reply.Options.Ttl);
    return line;
  }
  // A record may itself carry the time-out status; it gets the same line as no record, with no
  // sender named.
  if (reply.Status == IP_REQ_TIMED_OUT) return "Request timed out.";
  if (const char* text = error_text(reply.Status)) return from + text;
  return from + format_text("error %u.", reply.Status);
}

void PingStatistics::add_reply(std::uint32_t round_trip_ms) {
  // The first reply sets both bounds, since min against the initial 0 would stay 0. Both tests
  // need the count from before this reply, so received goes up last.
  minimum_ms = received == 0 ? round_trip_ms : std::min(minimum_ms, round_trip_ms);
  maximum_ms = received == 0 ? round_trip_ms : std::max(maximum_ms, round_trip_ms);
  total_ms += round_trip_ms;
  ++received;
}

std::vector<std::string> statistics_lines(IPAddr address, const PingStatistics& statistics) {
  // The min keeps the unsigned difference from wrapping: sent 1 and received 2 give 0 lost.
  std::uint32_t lost = statistics.sent - std::min(statistics.received, statistics.sent);
  // Widened before the multiplication, as lost * 100 passes 32 bits from 42949673 on.
  std::uint64_t loss_percent =
      statistics.sent == 0 ? 0 : std::uint64_t{lost} * 100 / statistics.sent;
  std::vector<std::string> lines = {
      "",
      "Ping statistics for " + dotted(address) + ":",
      format_text("    Packets: Sent = %u, Received = %u, Lost = %u (%llu%% loss),",
                  statistics.sent, statistics.received, lost,
                  static_cast<unsigned long long>(loss_percent)),
  };
  // Also keeps the average from dividing by zero.
  if (statistics.received != 0) {
    lines.push_back("Approximate round trip times in milli-seconds:");
    lines.push_back(
        format_text("    Minimum = %ums, Maximum = %ums, Average = %llums", statistics.minimum_ms,
                    statistics.maximum_ms,
                    static_cast<unsigned long long>(statistics.total_ms / statistics.received)));
  }
  return lines;
}

}  // namespace ping
