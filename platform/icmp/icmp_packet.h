// Reading ICMP packets as the ICMP library receives them, and writing an
// answer into a caller's reply buffer. Pure functions: no socket, no clock,
// no state; every byte read lies within the span given, whatever the bytes
// say, so that anything arriving from the network can be handed in as it is.
#ifndef HOPTRACE_PLATFORM_ICMP_ICMP_PACKET_H_
#define HOPTRACE_PLATFORM_ICMP_ICMP_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace icmp {

// ICMP message types used here (RFC 792).
inline constexpr std::uint8_t ICMP_TYPE_ECHO_REPLY = 0;
inline constexpr std::uint8_t ICMP_TYPE_DEST_UNREACHABLE = 3;
inline constexpr std::uint8_t ICMP_TYPE_ECHO_REQUEST = 8;
inline constexpr std::uint8_t ICMP_TYPE_TIME_EXCEEDED = 11;
inline constexpr std::uint8_t ICMP_TYPE_PARAMETER_PROBLEM = 12;

inline constexpr std::size_t IP_HEADER_MIN_SIZE = 20;
inline constexpr std::size_t ICMP_HEADER_SIZE = 8;

// Where the received bytes begin: a raw ICMP socket hands over the whole IP
// datagram, the normal queue of a datagram ICMP socket the ICMP message only.
enum class PacketStart { kIpHeader, kIcmpHeader };

enum class PacketKind {
  kNotAnAnswer,  // broken, truncated, foreign to echo, or an echo request
  kEchoReply,
  kTimeExceeded,
  kDestinationUnreachable,
  kParameterProblem,
};

// What one packet is and which echo request it answers. Addresses are in
// network byte order, identifier and sequence in host order. Only kind is
// meaningful when kind is kNotAnAnswer.
struct PacketReading {
  PacketKind kind = PacketKind::kNotAnAnswer;
  std::uint32_t status = 0;       // the reply record's Status for this answer
  std::uint32_t answerer = 0;     // who sent the answer
  std::uint32_t destination = 0;  // where the answered request was sent
  std::uint16_t identifier = 0;   // of the answered request
  std::uint16_t sequence = 0;     // of the answered request
  std::uint8_t ttl = 0;           // TTL of the answering datagram, 0 when not in the bytes
  std::size_t data_offset = 0;    // echoed data of an echo reply: offset into the bytes
  std::size_t data_size = 0;      // and its length; 0 for an error
};

// Reads one packet from a raw socket (kIpHeader) or from the normal queue of
// a datagram ICMP socket (kIcmpHeader). peer is the sender's address as the
// socket reported it; it is used only for kIcmpHeader, where the bytes carry
// no IP header. An echo reply answers the request sent to its sender; a Time
// Exceeded, Destination Unreachable or Parameter Problem answers the echo
// request it quotes.
PacketReading read_packet(std::span<const std::uint8_t> bytes, PacketStart start,
                          std::uint32_t peer);

// The fields of one entry of a datagram ICMP socket's error queue: the
// sock_extended_err of ip(7) IP_RECVERR, its SO_EE_OFFENDER address, and the
// address that recvmsg gave (the quoted request's destination).
struct QueuedError {
  std::uint8_t origin = 0;  // SO_EE_ORIGIN_*; only SO_EE_ORIGIN_ICMP is an answer
  std::uint8_t type = 0;    // ICMP type of the error message
  std::uint8_t code = 0;    // its code
  bool offender_known = false;
  std::uint32_t offender = 0;     // the router that sent the error
  std::uint32_t destination = 0;  // the quoted request's destination
};

// Reads one error-queue entry of a datagram ICMP socket: quoted holds the
// quoted echo request from its ICMP header on, as recvmsg(MSG_ERRQUEUE)
// gives it.
PacketReading read_queued_error(std::span<const std::uint8_t> quoted, const QueuedError& error);

// One echo request in flight, as the library sent it.
struct SentRequest {
  std::uint16_t identifier = 0;   // host order
  std::uint16_t sequence = 0;     // host order
  std::uint32_t destination = 0;  // network byte order
};

// True when reading is an answer to request: same identifier, sequence and
// destination (an echo reply must come from the destination itself).
bool answers(const PacketReading& reading, const SentRequest& request);

// The Internet checksum (RFC 1071) of the bytes, in network byte order as it
// is stored in the header; a packet with a correct checksum field sums to 0.
std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes);

// What the library puts into a reply record.
struct ReplyRecord {
  std::uint32_t address = 0;
  std::uint32_t status = 0;
  std::uint32_t round_trip_ms = 0;
  std::uint8_t ttl = 0;
};

// Writes the reply record at the start of buffer and as much of data behind
// it as fits into buffer_size; never writes past buffer_size. Returns the
// number of data bytes stored, or -1 (writing nothing) when buffer_size is
// below the record's own size. buffer need not be aligned.
long write_reply(void* buffer, std::uint32_t buffer_size, const ReplyRecord& record,
                 std::span<const std::uint8_t> data);

}  // namespace icmp

#endif  // HOPTRACE_PLATFORM_ICMP_ICMP_PACKET_H_
