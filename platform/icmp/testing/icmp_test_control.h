// What recvmsg hands over beside a packet, for the ICMP library's tests and
// its simulated world: control messages laid out as the kernel lays them,
// and an ICMP error as a socket's error queue holds it (ip(7), IP_RECVERR).
#ifndef HOPTRACE_PLATFORM_ICMP_TESTING_ICMP_TEST_CONTROL_H_
#define HOPTRACE_PLATFORM_ICMP_TESTING_ICMP_TEST_CONTROL_H_

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/icmp/linux_errqueue.h"

namespace icmp::testing_packets {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
Bytes bytes_of(const T& value) {
  Bytes b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

// One control message as recvmsg would hand it over.
struct ControlPiece {
  int level;
  int type;
  Bytes data;
};

// Lays the pieces out in message's control buffer as the kernel does and
// sets msg_controllen to what was used; a piece that does not fit is cut
// off with MSG_CTRUNC, as recvmsg(2) says.
inline void put_control(msghdr* message, const std::vector<ControlPiece>& pieces) {
  auto* control = static_cast<unsigned char*>(message->msg_control);
  std::size_t used = 0;
  for (const ControlPiece& piece : pieces) {
    if (used + CMSG_SPACE(piece.data.size()) > message->msg_controllen) {
      message->msg_flags |= MSG_CTRUNC;
      break;
    }
    cmsghdr c{};
    c.cmsg_len = CMSG_LEN(piece.data.size());
    c.cmsg_level = piece.level;
    c.cmsg_type = piece.type;
    std::memcpy(control + used, &c, sizeof c);
    std::memcpy(control + used + CMSG_LEN(0), piece.data.data(), piece.data.size());
    used += CMSG_SPACE(piece.data.size());
  }
  message->msg_controllen = used;
}

// An entry of an error queue: the quoted datagram from its ICMP header on
// as the packet, the quoted request's destination as the peer, and the
// extended error with the address of the node that sent it behind it
// (SO_EE_OFFENDER).
struct ErrorEntry {
  Bytes bytes;
  std::uint32_t peer = 0;
  sock_extended_err error{};
  std::uint32_t offender = 0;

  ControlPiece control() const {
    sockaddr_in from{};
    // The kernel names an offender only for an ICMP error (ip_recv_error).
    from.sin_family = error.ee_origin == SO_EE_ORIGIN_ICMP ? AF_INET : AF_UNSPEC;
    from.sin_addr.s_addr = offender;
    Bytes data = bytes_of(error);
    Bytes address = bytes_of(from);
    data.insert(data.end(), address.begin(), address.end());
    return {IPPROTO_IP, IP_RECVERR, data};
  }
};

// The entry an ICMP error of type and code from offender makes of quoted,
// a request to destination; error is the errno the kernel gives it.
inline ErrorEntry error_entry(Bytes quoted, std::uint32_t destination, int error, std::uint8_t type,
                              std::uint8_t code, std::uint32_t offender,
                              std::uint8_t origin = SO_EE_ORIGIN_ICMP) {
  ErrorEntry entry;
  entry.bytes = std::move(quoted);
  entry.peer = destination;
  entry.error.ee_errno = static_cast<std::uint32_t>(error);
  entry.error.ee_origin = origin;
  entry.error.ee_type = type;
  entry.error.ee_code = code;
  entry.offender = offender;
  return entry;
}

}  // namespace icmp::testing_packets

#endif  // HOPTRACE_PLATFORM_ICMP_TESTING_ICMP_TEST_CONTROL_H_
