/*
 * Checks the text of ping's lines and the arithmetic behind them, with records built by hand, so
 * no socket or network is needed. Two tables drive most of it: one feeds a result count and a
 * record to both answer_line and is_echo_reply, the other replays reply times into PingStatistics
 * and compares the whole closing block.
 */
#include "platform/ping/ping_report.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// inet_addr gives network byte order, which is what dotted and the record's Address take.
IPAddr address(const char* text) { return inet_addr(text); }

// The defaults leave time, size and TTL at 0, so the rows for errors and time-outs name just a
// sender and a status.
ICMP_ECHO_REPLY record(const char* from, std::uint32_t status, std::uint32_t time_ms = 0,
                       std::uint16_t data_size = 0, std::uint8_t ttl = 0) {
  ICMP_ECHO_REPLY reply{};
  reply.Address = address(from);
  reply.Status = status;
  reply.RoundTripTime = time_ms;
  reply.DataSize = data_size;
  reply.Options.Ttl = ttl;
  return reply;
}

TEST(PingReport, OpensWithTheAddressAndTheNameWhenOneWasGiven) {
  EXPECT_EQ(ping::opening_line("", address("198.18.1.1"), 5),
            "Pinging 198.18.1.1 with 5 bytes of data:");
  EXPECT_EQ(ping::opening_line("gw.lab.example", address("198.18.0.9"), 32),
            "Pinging gw.lab.example [198.18.0.9] with 32 bytes of data:");
}

// One row holds the expectations for both functions, so the line shown and the reply counted
// cannot drift apart unnoticed.
struct AnswerCase {
  std::uint32_t records;
  ICMP_ECHO_REPLY reply;
  bool echo_reply;
  const char* line;
};

TEST(PingReport, ShowsEachKindOfAnswerOnItsLine) {
  // The row with TTL 0 expects no TTL part at all, and status 11999 stands for a number that has
  // no text of its own. The rows with 0 records differ in status alone, which decides between a
  // time-out and a general failure.
  const AnswerCase cases[] = {
      // Echo replies: a time under one millisecond shows as <1ms, sizes
      // below 8 bytes still show their time.
      {1, record("198.18.1.1", IP_SUCCESS, 1, 5, 64), true,
       "Reply from 198.18.1.1: bytes=5 time=1ms TTL=64"},
      {1, record("198.18.1.1", IP_SUCCESS, 0, 5, 64), true,
       "Reply from 198.18.1.1: bytes=5 time<1ms TTL=64"},
      {1, record("198.18.1.1", IP_SUCCESS, 1234, 0, 255), true,
       "Reply from 198.18.1.1: bytes=0 time=1234ms TTL=255"},
      {1, record("198.18.1.1", IP_SUCCESS, 3, 65500, 0), true,
       "Reply from 198.18.1.1: bytes=65500 time=3ms"},
      // ICMP errors name the router that sent them.
      {1, record("198.18.0.9", IP_TTL_EXPIRED_TRANSIT), false,
       "Reply from 198.18.0.9: TTL expired in transit."},
      {1, record("198.18.0.9", IP_DEST_HOST_UNREACHABLE), false,
       "Reply from 198.18.0.9: Destination host unreachable."},
      {1, record("198.18.0.9", IP_DEST_NET_UNREACHABLE), false,
       "Reply from 198.18.0.9: Destination net unreachable."},
      {1, record("198.18.0.9", IP_DEST_PORT_UNREACHABLE), false,
       "Reply from 198.18.0.9: Destination port unreachable."},
      {1, record("198.18.0.9", IP_PACKET_TOO_BIG), false,
       "Reply from 198.18.0.9: Packet needs to be fragmented but DF set."},
      {1, record("198.18.0.9", 11999), false, "Reply from 198.18.0.9: error 11999."},
      // No answer: a time-out, or a request that could not be sent.
      {0, record("0.0.0.0", IP_REQ_TIMED_OUT), false, "Request timed out."},
      {0, record("0.0.0.0", IP_SUCCESS), false, "Request timed out."},
      {0, record("0.0.0.0", IP_GENERAL_FAILURE), false, "General failure."},
      {0, record("0.0.0.0", IP_NO_RESOURCES), false, "General failure."},
  };
  for (const AnswerCase& c : cases) {
    EXPECT_EQ(ping::answer_line(c.records, c.reply), c.line);
    // The expected line is added to the message because the loop would not otherwise tell which
    // row failed.
    EXPECT_EQ(ping::is_echo_reply(c.records, c.reply), c.echo_reply) << c.line;
  }
}

// The sent count is given apart from the replies; the difference between it and the number of
// times is the loss expected.
struct StatisticsCase {
  std::uint32_t sent;
  std::vector<std::uint32_t> reply_times_ms;
  const char* packets;
  const char* times;  // null: no round-trip block
};

TEST(PingReport, SumsUpCountsLossAndTimes) {
  // Averages drop their fraction: times 1, 0, 0, 1 sum to 2, and 2 / 4 gives 0, while 10, 20, 40
  // sum to 70, and 70 / 3 gives 23.
  const StatisticsCase cases[] = {
      {5,
       {1, 0, 0, 1},
       "    Packets: Sent = 5, Received = 4, Lost = 1 (20% loss),",
       "    Minimum = 0ms, Maximum = 1ms, Average = 0ms"},
      {4, {}, "    Packets: Sent = 4, Received = 0, Lost = 4 (100% loss),", nullptr},
      {3,
       {10, 20, 40},
       "    Packets: Sent = 3, Received = 3, Lost = 0 (0% loss),",
       "    Minimum = 10ms, Maximum = 40ms, Average = 23ms"},
      // Loss is rounded down: 2 of 3 lost is 66%, and 100% only when nothing
      // came back.
      {3,
       {7},
       "    Packets: Sent = 3, Received = 1, Lost = 2 (66% loss),",
       "    Minimum = 7ms, Maximum = 7ms, Average = 7ms"},
      {1000, std::vector<std::uint32_t>(1, 5),
       "    Packets: Sent = 1000, Received = 1, Lost = 999 (99% loss),",
       "    Minimum = 5ms, Maximum = 5ms, Average = 5ms"},
      // The largest count does not overflow the percentage.
      {4294967295U, std::vector<std::uint32_t>(1, 0),
       "    Packets: Sent = 4294967295, Received = 1, Lost = 4294967294 (99% loss),",
       "    Minimum = 0ms, Maximum = 0ms, Average = 0ms"},
  };
  for (const StatisticsCase& c : cases) {
    ping::PingStatistics statistics;
    // Set directly, not counted up, so that the row with 4294967295 requests costs nothing;
    // add_reply leaves sent alone.
    statistics.sent = c.sent;
    for (std::uint32_t time_ms : c.reply_times_ms) statistics.add_reply(time_ms);
    std::vector<std::string> expected = {"", "Ping statistics for 198.18.1.1:", c.packets};
    // Without replies the expected block ends at the packet counts. Comparing whole vectors also
    // catches a surplus line or a changed order.
    if (c.times != nullptr) {
      expected.push_back("Approximate round trip times in milli-seconds:");
      expected.push_back(c.times);
    }
    EXPECT_EQ(ping::statistics_lines(address("198.18.1.1"), statistics), expected) << c.packets;
  }
}

}  // namespace
