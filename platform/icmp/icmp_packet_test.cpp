/*
 * Checks the pure packet functions of the ICMP library on bytes built in memory, with no socket or
 * clock. Received bytes or error-queue entries go through read_packet or read_queued_error, and
 * the PacketReading that comes back is matched by answers() against the one request OUR_REQUEST,
 * so that classifying a packet and claiming it are tested apart. Both raw-socket tests draw on the
 * same table, once at full length and once cut at each shorter length. The last two tests cover
 * the checksum and the limits of the reply buffer. No test depends on another having run.
 */
#include "platform/icmp/icmp_packet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/icmp/icmp_api.h"
#include "platform/icmp/testing/icmp_test_packets.h"

namespace icmp {
namespace {

using namespace testing_packets;

// Reads from an exact-size heap copy, so that AddressSanitizer sees any
// read past the end.
PacketReading read_exact(const Bytes& bytes, std::size_t length, PacketStart start,
                         std::uint32_t peer = 0) {
  // length must not exceed bytes.size(), or the end iterator lies outside the source. The copy is
  // gone after the return, which does no harm: a PacketReading holds offsets, not pointers, and
  // they fit the caller's own bytes as well.
  Bytes copy(bytes.begin(), bytes.begin() + static_cast<long>(length));
  return read_packet(copy, start, peer);
}

// One IP datagram and what must be read from it. status and answerer are compared only where kind
// is an answer, so the zeros in the kNotAnAnswer rows are placeholders; answers_ours is checked in
// every row.
struct RawCase {
  const char* name;
  Bytes packet;
  PacketKind kind;
  std::uint32_t status;
  std::uint32_t answerer;
  bool answers_ours;
};

// Builds the table anew for each caller. A packet's IP total length must not leave spare bytes
// behind it: an echo reply with such padding would still be whole after losing a byte of it, and
// the test that cuts packets short would fail.
std::vector<RawCase> raw_cases() {
  // A 16-byte header followed by a well-formed echo reply: only the header
  // length itself says that this is no datagram of ours.
  Bytes bad_ihl = ip_datagram(DESTINATION, SOURCE, 1, {});
  // The low half of 0x44 gives 4 * 4 = 16 bytes of header, below the minimum of 20. The total
  // length is then set to the real size, 16 + 40 = 56, so that neither check of the total length
  // refuses the packet first.
  bad_ihl.resize(16);
  bad_ihl[0] = 0x44;
  Bytes reply = echo(ICMP_TYPE_ECHO_REPLY);
  bad_ihl.insert(bad_ihl.end(), reply.begin(), reply.end());
  put16(bad_ihl, 2, static_cast<std::uint16_t>(bad_ihl.size()));
  Bytes ihl_beyond = to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY));
  // 0x4f states 15 * 4 = 60 bytes. The total length is brought down to 40 to agree with the bytes
  // present, which leaves the header length as the field at odds with them.
  ihl_beyond.resize(40);
  ihl_beyond[0] = 0x4f;  // 60-byte header in a 40-byte packet
  put16(ihl_beyond, 2, 40);
  Bytes version6 = to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY));
  // Version 6 with the header length still 5 words, so the version half of the byte is all that is
  // wrong.
  version6[0] = 0x65;
  Bytes bad_checksum = to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY));
  // Damages the last byte of echoed data and leaves both headers well formed, so only the checksum
  // test in read_packet can refuse it.
  bad_checksum.back() ^= 0xff;
  Bytes fragment = to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY));
  // The low 13 bits count units of 8 bytes, so 4 means that this piece starts at byte 32 of its
  // datagram. What looks like an ICMP header here would really be payload.
  put16(fragment, 6, 0x0004);  // a later fragment of some datagram
  Bytes quote_ihl_beyond = our_request();
  // The same false length inside an error: the quoted header claims 60 bytes where the request was
  // built with 20, so the quoted ICMP header must not be looked for there.
  quote_ihl_beyond[0] = 0x4f;
  Bytes quote_ihl_short = ip_datagram(SOURCE, DESTINATION, 1, {});
  // The 16-byte header again, now in the quote. A proper echo request follows it, so a reader that
  // accepted 16 would find our identifier and sequence and report a Time Exceeded.
  quote_ihl_short.resize(16);
  quote_ihl_short[0] = 0x44;
  Bytes request = echo(ICMP_TYPE_ECHO_REQUEST);
  quote_ihl_short.insert(quote_ihl_short.end(), request.begin(), request.end());
  put16(quote_ihl_short, 2, static_cast<std::uint16_t>(quote_ihl_short.size()));
  Bytes total_length_short = to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY));
  // One below the 20-byte header. Without the check, the payload size would be 19 - 20 in unsigned
  // arithmetic and wrap to a huge length.
  put16(total_length_short, 2, 19);
  // Goes the same way as our request and carries the same identifier and sequence; only the ICMP
  // type tells that it is not an echo request.
  Bytes quoted_reply = ip_datagram(SOURCE, DESTINATION, 1, echo(ICMP_TYPE_ECHO_REPLY));

  // Rows about someone else's request still expect a full kind and status, since the reader knows
  // nothing of our request and only answers() compares. Options are counted in 4-byte words:
  // our_request(10) has a header of 20 + 40 = 60 bytes, the longest that the 4-bit length field
  // can state.
  return {
      // What our requests get back.
      {"echo reply", to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY)), PacketKind::kEchoReply,
       IP_SUCCESS, DESTINATION, true},
      {"time exceeded in transit",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request())),
       PacketKind::kTimeExceeded, IP_TTL_EXPIRED_TRANSIT, ROUTER, true},
      {"time exceeded in reassembly",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 1, our_request())),
       PacketKind::kTimeExceeded, IP_TTL_EXPIRED_REASSEM, ROUTER, true},
      {"net unreachable", to_us(ROUTER, error_about(ICMP_TYPE_DEST_UNREACHABLE, 0, our_request())),
       PacketKind::kDestinationUnreachable, IP_DEST_NET_UNREACHABLE, ROUTER, true},
      {"host unreachable", to_us(ROUTER, error_about(ICMP_TYPE_DEST_UNREACHABLE, 1, our_request())),
       PacketKind::kDestinationUnreachable, IP_DEST_HOST_UNREACHABLE, ROUTER, true},
      {"protocol unreachable",
       to_us(DESTINATION, error_about(ICMP_TYPE_DEST_UNREACHABLE, 2, our_request())),
       PacketKind::kDestinationUnreachable, IP_DEST_PROT_UNREACHABLE, DESTINATION, true},
      {"port unreachable",
       to_us(DESTINATION, error_about(ICMP_TYPE_DEST_UNREACHABLE, 3, our_request())),
       PacketKind::kDestinationUnreachable, IP_DEST_PORT_UNREACHABLE, DESTINATION, true},
      {"fragmentation needed",
       to_us(ROUTER, error_about(ICMP_TYPE_DEST_UNREACHABLE, 4, our_request())),
       PacketKind::kDestinationUnreachable, IP_PACKET_TOO_BIG, ROUTER, true},
      {"administratively prohibited",
       to_us(ROUTER, error_about(ICMP_TYPE_DEST_UNREACHABLE, 13, our_request())),
       PacketKind::kDestinationUnreachable, IP_DEST_HOST_UNREACHABLE, ROUTER, true},
      {"parameter problem, the quoted TTL pointed at",
       to_us(ROUTER, parameter_problem(0, 8, our_request())), PacketKind::kParameterProblem,
       IP_PARAM_PROBLEM, ROUTER, true},
      {"parameter problem, a required option missing",
       to_us(ROUTER, parameter_problem(1, 0, our_request())), PacketKind::kParameterProblem,
       IP_PARAM_PROBLEM, ROUTER, true},
      {"parameter problem, bad length", to_us(DESTINATION, parameter_problem(2, 0, our_request())),
       PacketKind::kParameterProblem, IP_PARAM_PROBLEM, DESTINATION, true},
      {"error quoting the whole request",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request(), 40)),
       PacketKind::kTimeExceeded, IP_TTL_EXPIRED_TRANSIT, ROUTER, true},
      // IP options move every later field.
      {"echo reply with outer options", to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY), 3),
       PacketKind::kEchoReply, IP_SUCCESS, DESTINATION, true},
      {"error with quoted options",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request(2))),
       PacketKind::kTimeExceeded, IP_TTL_EXPIRED_TRANSIT, ROUTER, true},
      {"parameter problem pointing into the quoted options",
       to_us(ROUTER, parameter_problem(0, 21, our_request(2)), 1), PacketKind::kParameterProblem,
       IP_PARAM_PROBLEM, ROUTER, true},
      {"error with options outside and quoted",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request(10)), 10),
       PacketKind::kTimeExceeded, IP_TTL_EXPIRED_TRANSIT, ROUTER, true},
      // Answers, but to someone else's request.
      {"echo reply with another identifier", to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY, 0x4321)),
       PacketKind::kEchoReply, IP_SUCCESS, DESTINATION, false},
      {"echo reply with another sequence",
       to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY, OUR_ID, 9)), PacketKind::kEchoReply,
       IP_SUCCESS, DESTINATION, false},
      {"echo reply from another host", to_us(ELSEWHERE, echo(ICMP_TYPE_ECHO_REPLY)),
       PacketKind::kEchoReply, IP_SUCCESS, ELSEWHERE, false},
      {"error quoting another identifier",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request(0, DESTINATION, 1, 7))),
       PacketKind::kTimeExceeded, IP_TTL_EXPIRED_TRANSIT, ROUTER, false},
      {"error quoting another destination",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request(0, ELSEWHERE))),
       PacketKind::kTimeExceeded, IP_TTL_EXPIRED_TRANSIT, ROUTER, false},
      {"parameter problem quoting another identifier",
       to_us(ROUTER, parameter_problem(0, 8, our_request(0, DESTINATION, 1, 7))),
       PacketKind::kParameterProblem, IP_PARAM_PROBLEM, ROUTER, false},
      // Not answers at all.
      {"our own echo request looped back", to_us(SOURCE, echo(ICMP_TYPE_ECHO_REQUEST)),
       PacketKind::kNotAnAnswer, 0, 0, false},
      {"redirect", to_us(ROUTER, error_about(5, 1, our_request())), PacketKind::kNotAnAnswer, 0, 0,
       false},
      {"parameter problem quoting UDP",
       to_us(ROUTER, parameter_problem(0, 8, our_request(0, DESTINATION, 17))),
       PacketKind::kNotAnAnswer, 0, 0, false},
      {"error quoting UDP",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request(0, DESTINATION, 17))),
       PacketKind::kNotAnAnswer, 0, 0, false},
      {"error quoting an echo reply",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, quoted_reply)),
       PacketKind::kNotAnAnswer, 0, 0, false},
      {"error quoting 4 bytes of the request",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request(), 4)),
       PacketKind::kNotAnAnswer, 0, 0, false},
      {"error quoting a header length beyond the quote",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, quote_ihl_beyond)),
       PacketKind::kNotAnAnswer, 0, 0, false},
      {"error quoting a header length below 20",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, quote_ihl_short)),
       PacketKind::kNotAnAnswer, 0, 0, false},
      {"header length below 20", bad_ihl, PacketKind::kNotAnAnswer, 0, 0, false},
      {"header length beyond the packet", ihl_beyond, PacketKind::kNotAnAnswer, 0, 0, false},
      {"total length below the header", total_length_short, PacketKind::kNotAnAnswer, 0, 0, false},
      {"not IPv4", version6, PacketKind::kNotAnAnswer, 0, 0, false},
      {"not ICMP", ip_datagram(DESTINATION, SOURCE, 17, echo(ICMP_TYPE_ECHO_REPLY)),
       PacketKind::kNotAnAnswer, 0, 0, false},
      {"bad checksum", bad_checksum, PacketKind::kNotAnAnswer, 0, 0, false},
      {"later fragment", fragment, PacketKind::kNotAnAnswer, 0, 0, false},
  };
}

// Each row is read whole, then offered to answers(), which must also say no to a reading that is
// no answer.
TEST(IcmpPacket, ReadsRawPacketsAndTellsWhichRequestTheyAnswer) {
  for (const RawCase& c : raw_cases()) {
    SCOPED_TRACE(c.name);
    // No peer is given, so it stays 0: for a raw packet the answerer has to come from the IP
    // header.
    PacketReading r = read_exact(c.packet, c.packet.size(), PacketStart::kIpHeader);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(answers(r, OUR_REQUEST), c.answers_ours);
    // The other fields mean nothing in a reading that is no answer.
    if (c.kind == PacketKind::kNotAnAnswer) continue;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.answerer, c.answerer);
    // Taken from the outer IP header, also for an error, whose quoted header has a TTL of its own.
    EXPECT_EQ(r.ttl, 61);
    // An ASSERT, because the packet is indexed at data_offset below.
    ASSERT_LE(r.data_offset + r.data_size, c.packet.size());
    if (c.kind == PacketKind::kEchoReply) {
      EXPECT_EQ(r.data_size, 32u);
      // The offset counts from the start of the IP header: 20 + 8 = 28 without options, and 20 +
      // 12 + 8 = 40 with three words of them. Landing on the first data byte shows that the
      // options were skipped.
      EXPECT_EQ(c.packet[r.data_offset], 0x30);
    } else {
      // The quoted request is not handed on as echoed data.
      EXPECT_EQ(r.data_size, 0u);
    }
  }
}

// The total length in the header still states the full size, so a cut datagram is refused even
// where its ICMP part could be read. Length 0 is included; the full length is left to the test
// above.
TEST(IcmpPacket, RawPacketCutShortAtAnyLengthIsNoAnswer) {
  for (const RawCase& c : raw_cases()) {
    SCOPED_TRACE(c.name);
    for (std::size_t length = 0; length < c.packet.size(); ++length) {
      EXPECT_EQ(read_exact(c.packet, length, PacketStart::kIpHeader).kind, PacketKind::kNotAnAnswer)
          << "length " << length;
    }
  }
}

// On the normal queue of a datagram socket the message starts with its ICMP
// header and the sender comes from recvmsg.
TEST(IcmpPacket, DatagramMessageCutShortIsReadOnlyAsFarAsItHolds) {
  // One message without an outer IP header, and the length from which it must count as an answer.
  struct Case {
    const char* name;
    Bytes message;
    std::uint32_t peer;
    std::size_t shortest_answer;  // shorter than this: no answer
    PacketKind kind;
  };
  // An echo reply needs just its 8-byte header. An error needs its own header, the quoted IP
  // header and the quoted ICMP header: 8 + 20 + 8 = 36 bytes, or 52 with four words (16 bytes) of
  // quoted options.
  const Case cases[] = {
      {"echo reply", echo(ICMP_TYPE_ECHO_REPLY), DESTINATION, ICMP_HEADER_SIZE,
       PacketKind::kEchoReply},
      {"time exceeded", error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request()), ROUTER,
       ICMP_HEADER_SIZE + IP_HEADER_MIN_SIZE + ICMP_HEADER_SIZE, PacketKind::kTimeExceeded},
      {"host unreachable with quoted options",
       error_about(ICMP_TYPE_DEST_UNREACHABLE, 1, our_request(4)), ROUTER,
       ICMP_HEADER_SIZE + IP_HEADER_MIN_SIZE + 16 + ICMP_HEADER_SIZE,
       PacketKind::kDestinationUnreachable},
      {"parameter problem", parameter_problem(0, 8, our_request()), ROUTER,
       ICMP_HEADER_SIZE + IP_HEADER_MIN_SIZE + ICMP_HEADER_SIZE, PacketKind::kParameterProblem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t length = 0; length <= c.message.size(); ++length) {
      // Nothing in these bytes states the message's full length, so a cut echo reply is still an
      // answer with less data: at length 20 it has 12 bytes. The quoted total length may exceed
      // the bytes, as routers cut quotes short.
      PacketReading r = read_exact(c.message, length, PacketStart::kIcmpHeader, c.peer);
      if (length < c.shortest_answer) {
        EXPECT_EQ(r.kind, PacketKind::kNotAnAnswer) << "length " << length;
        continue;
      }
      EXPECT_EQ(r.kind, c.kind) << "length " << length;
      EXPECT_TRUE(answers(r, OUR_REQUEST)) << "length " << length;
      EXPECT_EQ(r.answerer, c.peer);
      // For an echo reply this is 8 + (length - 8), exactly length; for an error both fields are
      // 0.
      EXPECT_LE(r.data_offset + r.data_size, length);
    }
  }
  // A looped-back request is no answer on this path either: its type is neither an echo reply nor
  // one of the errors that are read.
  EXPECT_EQ(read_packet(echo(ICMP_TYPE_ECHO_REQUEST), PacketStart::kIcmpHeader, SOURCE).kind,
            PacketKind::kNotAnAnswer);
}

// The error queue of a datagram socket gives the quoted request from its
// ICMP header on, and the rest in sock_extended_err.
TEST(IcmpPacket, ReadsTheErrorQueueOfADatagramSocket) {
  const Bytes quoted = echo(ICMP_TYPE_ECHO_REQUEST);
  // Filled by position, so the order must follow the fields of QueuedError: origin, type, code,
  // offender_known, offender, destination. Origin 2 marks an entry made from an ICMP message.
  QueuedError time_exceeded{2, ICMP_TYPE_TIME_EXCEEDED, 0, true, ROUTER, DESTINATION};
  struct Case {
    const char* name;
    QueuedError error;
    Bytes quoted;
    PacketKind kind;
    std::uint32_t status;
    bool answers_ours;
  };
  // Each variant below changes as little as it can in an entry that is known to be read, so a
  // different result can be put down to that change.
  QueuedError local = time_exceeded;
  local.origin = 1;  // a local error: the datagram never left
  QueuedError no_offender = time_exceeded;
  // The offender's address stays filled in: the flag decides, not the address.
  no_offender.offender_known = false;
  QueuedError unreachable = time_exceeded;
  unreachable.type = ICMP_TYPE_DEST_UNREACHABLE;
  unreachable.code = 3;
  QueuedError redirect = time_exceeded;
  redirect.type = 5;
  QueuedError parameter = time_exceeded;
  parameter.type = ICMP_TYPE_PARAMETER_PROBLEM;
  QueuedError bad_length = parameter;
  bad_length.code = 2;
  QueuedError elsewhere = time_exceeded;
  // The quoted bytes hold no IP header, so the destination comes from the entry alone. A wrong one
  // still reads as a Time Exceeded, but not as ours.
  elsewhere.destination = ELSEWHERE;
  const Case cases[] = {
      {"time exceeded", time_exceeded, quoted, PacketKind::kTimeExceeded, IP_TTL_EXPIRED_TRANSIT,
       true},
      {"port unreachable", unreachable, quoted, PacketKind::kDestinationUnreachable,
       IP_DEST_PORT_UNREACHABLE, true},
      {"parameter problem", parameter, quoted, PacketKind::kParameterProblem, IP_PARAM_PROBLEM,
       true},
      {"parameter problem, bad length", bad_length, quoted, PacketKind::kParameterProblem,
       IP_PARAM_PROBLEM, true},
      {"quoting another destination", elsewhere, quoted, PacketKind::kTimeExceeded,
       IP_TTL_EXPIRED_TRANSIT, false},
      {"quoting another sequence", time_exceeded, echo(ICMP_TYPE_ECHO_REQUEST, OUR_ID, OUR_SEQ + 1),
       PacketKind::kTimeExceeded, IP_TTL_EXPIRED_TRANSIT, false},
      {"local error", local, quoted, PacketKind::kNotAnAnswer, 0, false},
      {"no offender", no_offender, quoted, PacketKind::kNotAnAnswer, 0, false},
      {"redirect", redirect, quoted, PacketKind::kNotAnAnswer, 0, false},
      {"quoting an echo reply", time_exceeded, echo(ICMP_TYPE_ECHO_REPLY), PacketKind::kNotAnAnswer,
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketReading r = read_queued_error(c.quoted, c.error);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(answers(r, OUR_REQUEST), c.answers_ours);
    if (c.kind == PacketKind::kNotAnAnswer) continue;
    EXPECT_EQ(r.status, c.status);
    // All rows that are answers keep the same offender, and it must be reported rather than the
    // destination.
    EXPECT_EQ(r.answerer, ROUTER);
  }
  // Identifier and sequence take up bytes 4 to 7, so 7 bytes are one too few and nothing may be
  // read past them.
  for (std::size_t length = 0; length < ICMP_HEADER_SIZE; ++length) {
    Bytes cut(quoted.begin(), quoted.begin() + static_cast<long>(length));
    EXPECT_EQ(read_queued_error(cut, time_exceeded).kind, PacketKind::kNotAnAnswer)
        << "length " << length;
  }
}

// The words 0001, f203, f4f5 and f6f7 add up to 2ddf0 in hex; folding the carry gives ddf0 + 2 =
// ddf2, and its complement is 220d.
TEST(IcmpPacket, ChecksumMatchesTheWorkedExampleOfRfc1071) {
  const Bytes even = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  std::uint16_t sum = internet_checksum(even);
  // Looks at the bytes in memory, since the result is in network order and its numeric value
  // differs between machines. The pointer stays on sum, so it also shows the second result.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&sum);
  EXPECT_EQ(bytes[0], 0x22);
  EXPECT_EQ(bytes[1], 0x0d);
  // An odd length pads with a zero byte.
  const Bytes odd = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7, 0x01};
  // The lone 01 counts as the word 0100: 2ddf0 + 100 = 2def0, folded def2, complement 210d.
  sum = internet_checksum(odd);
  EXPECT_EQ(bytes[0], 0x21);
  EXPECT_EQ(bytes[1], 0x0d);
}

// Writes into the middle of a guarded buffer and checks the bytes around the reply as well as
// those in it.
TEST(IcmpReplyBuffer, RecordAndDataNeverGoPastTheReplySize) {
  struct Case {
    std::uint32_t reply_size;
    std::size_t data_size;
    long stored;  // -1: nothing written
  };
  // The record takes 28 bytes, so 27 is refused, 28 leaves no room for data, 29 leaves one byte
  // and 50 leaves 22. At 60 the 32 bytes just fit, and at 1000 the data is the limit, not the
  // room.
  const Case cases[] = {
      {0, 32, -1},  {27, 32, -1}, {28, 32, 0}, {29, 32, 1},
      {50, 32, 22}, {60, 32, 32}, {60, 0, 0},  {1000, 32, 32},
  };
  constexpr std::uint8_t GUARD = 0xa5;
  for (const Case& c : cases) {
    SCOPED_TRACE("reply size " + std::to_string(c.reply_size));
    Bytes data(c.data_size);
    // Values 1 to 32: none equals the guard or zero, and each is different, so shifted or
    // unwritten data shows.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    // One guard byte in front and 63 behind the reply area, which starts at index 1.
    Bytes buffer(c.reply_size + 64, GUARD);
    ReplyRecord record{ROUTER, IP_TTL_EXPIRED_TRANSIT, 17, 63};
    // Odd offset: the record may stand anywhere in the caller's memory.
    EXPECT_EQ(write_reply(buffer.data() + 1, c.reply_size, record, data), c.stored);
    EXPECT_EQ(buffer[0], GUARD);
    // The message gives i - 1, the offset as write_reply counts it from the start of its buffer.
    for (std::size_t i = 1 + c.reply_size; i < buffer.size(); ++i) {
      ASSERT_EQ(buffer[i], GUARD) << "byte " << i - 1 << " written";
    }
    if (c.stored < 0) {
      // A refused write must leave the whole area alone, with no partial record.
      for (std::size_t i = 1; i < 1 + c.reply_size; ++i) ASSERT_EQ(buffer[i], GUARD);
      continue;
    }
    ICMP_ECHO_REPLY reply;
    // Copied out, because a record at an odd address cannot be read through an ICMP_ECHO_REPLY
    // pointer.
    std::memcpy(&reply, buffer.data() + 1, sizeof reply);
    EXPECT_EQ(reply.Address, ROUTER);
    EXPECT_EQ(reply.Status, IP_TTL_EXPIRED_TRANSIT);
    EXPECT_EQ(reply.RoundTripTime, 17u);
    EXPECT_EQ(reply.Options.Ttl, 63);
    EXPECT_EQ(reply.DataOffset, sizeof(ICMP_ECHO_REPLY));
    EXPECT_EQ(reply.DataSize, c.stored);
    if (c.stored > 0) {
      // The data must start right behind the record, at its byte 28, and be cut at the end, not at
      // the front.
      EXPECT_EQ(std::memcmp(buffer.data() + 1 + sizeof reply, data.data(),
                            static_cast<std::size_t>(c.stored)),
                0);
    }
  }
}

}  // namespace
}  // namespace icmp
