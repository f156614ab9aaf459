// Packets for the ICMP library's unit tests: echo messages, IPv4 datagrams
// around them and ICMP errors that quote them, with correct checksums.
#ifndef HOPTRACE_PLATFORM_ICMP_ICMP_TEST_PACKETS_H_
#define HOPTRACE_PLATFORM_ICMP_ICMP_TEST_PACKETS_H_

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/icmp/icmp_packet.h"

namespace icmp::testing_packets {

using Bytes = std::vector<std::uint8_t>;

inline const std::uint32_t SOURCE = inet_addr("198.18.1.2");
inline const std::uint32_t ROUTER = inet_addr("198.18.1.1");
inline const std::uint32_t DESTINATION = inet_addr("198.18.3.2");
inline const std::uint32_t ELSEWHERE = inet_addr("198.18.4.2");
inline constexpr std::uint16_t OUR_ID = 0x1234;
inline constexpr std::uint16_t OUR_SEQ = 0x0107;
inline const SentRequest OUR_REQUEST{OUR_ID, OUR_SEQ, DESTINATION};

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v & 0xff);
}

// An ICMP message with a correct checksum.
inline Bytes icmp_message(std::uint8_t type, std::uint8_t code, std::uint16_t id, std::uint16_t seq,
                          const Bytes& body) {
  // Sized whole and copied into, not grown by insert: GCC 12 warns falsely
  // (-Warray-bounds, GCC PR 107852) on a vector's insert at its end.
  Bytes b(ICMP_HEADER_SIZE + body.size());
  b[0] = type;
  b[1] = code;
  put16(b, 4, id);
  put16(b, 6, seq);
  std::copy(body.begin(), body.end(), b.begin() + ICMP_HEADER_SIZE);
  std::uint16_t sum = internet_checksum(b);
  std::memcpy(&b[2], &sum, 2);
  return b;
}

inline Bytes echo(std::uint8_t type, std::uint16_t id = OUR_ID, std::uint16_t seq = OUR_SEQ) {
  return icmp_message(type, 0, id, seq, Bytes(32, 0x30));
}

// An IPv4 datagram around payload; option_words 32-bit words of options
// (RFC 791 no-operation bytes, then an end of list).
inline Bytes ip_datagram(std::uint32_t from, std::uint32_t to, std::uint8_t protocol,
                         const Bytes& payload, int option_words = 0, std::uint8_t ttl = 61) {
  std::size_t header = IP_HEADER_MIN_SIZE + 4 * static_cast<std::size_t>(option_words);
  Bytes b(header + payload.size(), 0);  // sized whole, as in icmp_message
  b[0] = static_cast<std::uint8_t>(0x40 | (header / 4));
  put16(b, 2, static_cast<std::uint16_t>(header + payload.size()));
  b[8] = ttl;
  b[9] = protocol;
  std::memcpy(&b[12], &from, 4);
  std::memcpy(&b[16], &to, 4);
  for (std::size_t i = IP_HEADER_MIN_SIZE; i < header; ++i) b[i] = 1;
  if (option_words > 0) b[header - 1] = 0;
  std::copy(payload.begin(), payload.end(), b.begin() + static_cast<long>(header));
  return b;
}

// Our echo request as it left, seen by a router: what the router quotes.
inline Bytes our_request(int option_words = 0, std::uint32_t to = DESTINATION,
                         std::uint8_t protocol = 1, std::uint16_t id = OUR_ID) {
  return ip_datagram(SOURCE, to, protocol, echo(ICMP_TYPE_ECHO_REQUEST, id), option_words, 1);
}

// An ICMP error quoting the IP header and the first 8 data bytes, as RFC
// 792 asks at least.
inline Bytes error_about(std::uint8_t type, std::uint8_t code, const Bytes& request,
                         std::size_t quoted_data = ICMP_HEADER_SIZE) {
  std::size_t header = static_cast<std::size_t>(request[0] & 0x0f) * 4;
  Bytes quote(request.begin(),
              request.begin() + static_cast<long>(std::min(request.size(), header + quoted_data)));
  return icmp_message(type, code, 0, 0, quote);
}

// An ICMP error quoting request as error_about does, with rest in the 4
// bytes behind its checksum (a Parameter Problem's pointer, a Frag Needed's
// next-hop MTU, a Redirect's gateway; zero for the rest).
inline Bytes error_with_rest(std::uint8_t type, std::uint8_t code, const std::uint8_t (&rest)[4],
                             const Bytes& request) {
  Bytes b = error_about(type, code, request);
  std::copy(std::begin(rest), std::end(rest), b.begin() + 4);
  b[2] = b[3] = 0;
  std::uint16_t sum = internet_checksum(b);
  std::memcpy(&b[2], &sum, 2);
  return b;
}

// A Parameter Problem about request: its pointer (RFC 792: the quoted
// header's byte that was wrong) stands where other errors leave 4 bytes
// unused.
inline Bytes parameter_problem(std::uint8_t code, std::uint8_t pointer, const Bytes& request) {
  Bytes b = error_about(ICMP_TYPE_PARAMETER_PROBLEM, code, request);
  b[4] = pointer;
  b[2] = b[3] = 0;
  std::uint16_t sum = internet_checksum(b);
  std::memcpy(&b[2], &sum, 2);
  return b;
}

inline Bytes to_us(std::uint32_t from, const Bytes& icmp, int option_words = 0) {
  return ip_datagram(from, SOURCE, 1, icmp, option_words);
}

}  // namespace icmp::testing_packets

#endif  // HOPTRACE_PLATFORM_ICMP_ICMP_TEST_PACKETS_H_
