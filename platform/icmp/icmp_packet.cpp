#include "platform/icmp/icmp_packet.h"

#include <algorithm>
#include <cstring>

#include "platform/icmp/icmp_api.h"

namespace icmp {
namespace {

constexpr std::uint8_t IP_PROTOCOL_ICMP = 1;
// sock_extended_err.ee_origin of an entry made from an ICMP message
// (linux/errqueue.h); kept here so that the reader needs no kernel header.
constexpr std::uint8_t ERROR_ORIGIN_ICMP = 2;

std::uint16_t be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// Addresses stay in network byte order: the four bytes as they stand.
std::uint32_t address_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t address;
  std::memcpy(&address, bytes.data() + at, sizeof address);
  return address;
}

// The IPv4 header at the start of bytes (RFC 791), checked so that every
// later read stays inside it and its payload.
struct IpHeader {
  std::size_t header_size = 0;
  std::size_t datagram_size = 0;  // header and payload as far as the bytes hold them
  std::uint8_t ttl = 0;
  std::uint8_t protocol = 0;
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
};

enum class Truncation { kWholeDatagram, kQuoted };

bool read_ip_header(std::span<const std::uint8_t> bytes, Truncation truncation, IpHeader& ip) {
  if (bytes.size() < IP_HEADER_MIN_SIZE) return false;
  if ((bytes[0] >> 4) != 4) return false;
  std::size_t header_size = static_cast<std::size_t>(bytes[0] & 0x0f) * 4;
  if (header_size < IP_HEADER_MIN_SIZE || header_size > bytes.size()) return false;
  std::size_t total_length = be16(bytes, 2);
  if (total_length < header_size) return false;
  // A later fragment carries no ICMP header at its start.
  if ((be16(bytes, 6) & 0x1fff) != 0) return false;
  // A received datagram must be whole; a quoted one is cut short by the
  // router as RFC 792 allows (its header and 64 bits of data at least).
  if (truncation == Truncation::kWholeDatagram && total_length > bytes.size()) return false;
  ip.header_size = header_size;
  ip.datagram_size = std::min(total_length, bytes.size());
  ip.ttl = bytes[8];
  ip.protocol = bytes[9];
  ip.source = address_at(bytes, 12);
  ip.destination = address_at(bytes, 16);
  return true;
}

std::uint32_t unreachable_status(std::uint8_t code) {
  // Codes of RFC 792, RFC 1122 (3.2.2.1) and RFC 1812 (5.2.7.1).
  switch (code) {
    case 0:   // net unreachable
    case 6:   // destination network unknown
    case 9:   // network administratively prohibited
    case 11:  // network unreachable for type of service
      return IP_DEST_NET_UNREACHABLE;
    case 2:
      return IP_DEST_PROT_UNREACHABLE;
    case 3:
      return IP_DEST_PORT_UNREACHABLE;
    case 4:
      return IP_PACKET_TOO_BIG;
    case 5:
      return IP_BAD_ROUTE;
    default:  // host unreachable, unknown, isolated, prohibited, precedence
      return IP_DEST_HOST_UNREACHABLE;
  }
}

// Kind and status of an ICMP error message that can answer an echo request.
bool classify_error(std::uint8_t type, std::uint8_t code, PacketReading& reading) {
  if (type == ICMP_TYPE_TIME_EXCEEDED) {
    reading.kind = PacketKind::kTimeExceeded;
    reading.status = code == 1 ? IP_TTL_EXPIRED_REASSEM : IP_TTL_EXPIRED_TRANSIT;
    return true;
  }
  if (type == ICMP_TYPE_DEST_UNREACHABLE) {
    reading.kind = PacketKind::kDestinationUnreachable;
    reading.status = unreachable_status(code);
    return true;
  }
  // Whatever its code (RFC 792's pointer, RFC 1108's missing option, RFC
  // 1812's bad length), a router that found our request's header wrong
  // quotes it the same way, and the status does not tell the codes apart.
  if (type == ICMP_TYPE_PARAMETER_PROBLEM) {
    reading.kind = PacketKind::kParameterProblem;
    reading.status = IP_PARAM_PROBLEM;
    return true;
  }
  return false;
}

// The ICMP header of the quoted echo request: its identifier and sequence.
bool read_quoted_echo_request(std::span<const std::uint8_t> icmp, PacketReading& reading) {
  if (icmp.size() < ICMP_HEADER_SIZE) return false;
  if (icmp[0] != ICMP_TYPE_ECHO_REQUEST || icmp[1] != 0) return false;
  reading.identifier = be16(icmp, 4);
  reading.sequence = be16(icmp, 6);
  return true;
}

// An ICMP message, from its header on. data_base is where the message starts
// within the bytes first handed in, for the offset of the echoed data.
PacketReading read_icmp_message(std::span<const std::uint8_t> icmp, std::size_t data_base,
                                std::uint32_t sender) {
  PacketReading reading;
  if (icmp.size() < ICMP_HEADER_SIZE) return {};
  std::uint8_t type = icmp[0];
  std::uint8_t code = icmp[1];
  if (type == ICMP_TYPE_ECHO_REPLY) {
    if (code != 0) return {};
    reading.kind = PacketKind::kEchoReply;
    reading.status = IP_SUCCESS;
    reading.answerer = sender;
    reading.destination = sender;
    reading.identifier = be16(icmp, 4);
    reading.sequence = be16(icmp, 6);
    reading.data_offset = data_base + ICMP_HEADER_SIZE;
    reading.data_size = icmp.size() - ICMP_HEADER_SIZE;
    return reading;
  }
  if (!classify_error(type, code, reading)) return {};  // echo requests land here too
  // RFC 792: the error quotes the original IP header and at least the first
  // 64 bits of its data, which for an echo request is its ICMP header.
  IpHeader quoted;
  if (!read_ip_header(icmp.subspan(ICMP_HEADER_SIZE), Truncation::kQuoted, quoted)) return {};
  if (quoted.protocol != IP_PROTOCOL_ICMP) return {};
  std::span<const std::uint8_t> quoted_icmp = icmp.subspan(
      ICMP_HEADER_SIZE + quoted.header_size, quoted.datagram_size - quoted.header_size);
  if (!read_quoted_echo_request(quoted_icmp, reading)) return {};
  reading.answerer = sender;
  reading.destination = quoted.destination;
  return reading;
}

}  // namespace

PacketReading read_packet(std::span<const std::uint8_t> bytes, PacketStart start,
                          std::uint32_t peer) {
  if (start == PacketStart::kIcmpHeader) return read_icmp_message(bytes, 0, peer);
  IpHeader ip;
  if (!read_ip_header(bytes, Truncation::kWholeDatagram, ip)) return {};
  if (ip.protocol != IP_PROTOCOL_ICMP) return {};
  std::span<const std::uint8_t> icmp =
      bytes.subspan(ip.header_size, ip.datagram_size - ip.header_size);
  // A raw socket gets ICMP before the kernel has checked it (raw(7)), so the
  // checksum is ours to test; a datagram socket only sees checked messages.
  if (icmp.size() < ICMP_HEADER_SIZE || internet_checksum(icmp) != 0) return {};
  PacketReading reading = read_icmp_message(icmp, ip.header_size, ip.source);
  if (reading.kind != PacketKind::kNotAnAnswer) reading.ttl = ip.ttl;
  return reading;
}

PacketReading read_queued_error(std::span<const std::uint8_t> quoted, const QueuedError& error) {
  // Local errors (a send that could not leave) answer nothing; neither does
  // an ICMP error whose sender the kernel did not give.
  if (error.origin != ERROR_ORIGIN_ICMP || !error.offender_known) return {};
  PacketReading reading;
  if (!classify_error(error.type, error.code, reading)) return {};
  if (!read_quoted_echo_request(quoted, reading)) return {};
  reading.answerer = error.offender;
  reading.destination = error.destination;
  return reading;
}

bool answers(const PacketReading& reading, const SentRequest& request) {
  return reading.kind != PacketKind::kNotAnAnswer && reading.identifier == request.identifier &&
         reading.sequence == request.sequence && reading.destination == request.destination;
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>(be16(bytes, i));
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  auto folded = static_cast<std::uint16_t>(~sum & 0xffff);
  // Stored big-endian: hand back the value whose memory bytes are right.
  std::uint8_t wire[2] = {static_cast<std::uint8_t>(folded >> 8),
                          static_cast<std::uint8_t>(folded & 0xff)};
  std::uint16_t stored;
  std::memcpy(&stored, wire, sizeof stored);
  return stored;
}

long write_reply(void* buffer, std::uint32_t buffer_size, const ReplyRecord& record,
                 std::span<const std::uint8_t> data) {
  if (buffer == nullptr || buffer_size < sizeof(ICMP_ECHO_REPLY)) return -1;
  std::size_t room = buffer_size - sizeof(ICMP_ECHO_REPLY);
  std::size_t stored = std::min({data.size(), room, std::size_t{0xffff}});
  ICMP_ECHO_REPLY reply{};
  reply.Address = record.address;
  reply.Status = record.status;
  reply.RoundTripTime = record.round_trip_ms;
  reply.DataSize = static_cast<std::uint16_t>(stored);
  reply.DataOffset = sizeof(ICMP_ECHO_REPLY);
  reply.Options.Ttl = record.ttl;
  auto* out = static_cast<unsigned char*>(buffer);
  std::memcpy(out, &reply, sizeof reply);
  if (stored > 0) std::memcpy(out + sizeof reply, data.data(), stored);
  return static_cast<long>(stored);
}

}  // namespace icmp
