// What the kernel does with each kind of ICMP message that comes back for a
// request of the library, one row per type and code, on both socket kinds
// (icmp_world.h, kernel_table). The world's network gives a socket what its
// row says, its checker holds every call to the row's status, and the fuzz
// target draws its answers from the rows. Every row is run on the real
// kernel too, on both kinds, by the differential test
// (tests/lab/icmp_world_matches_kernel.sh): a row that is not what the
// kernel does fails it.
//
// A raw socket is given every ICMP message whole (raw(7)); the library's
// filters keep echo replies and the three errors that can answer a probe.
// A datagram socket with IP_RECVERR is given an echo reply with its
// identifier on its normal queue, and an error quoting one of its requests
// as an entry of its error queue with the errno of the kernel's ping_err
// (icmp_err_convert for Destination Unreachable), which also becomes the
// socket's pending error; but the kernel's ICMP input passes some errors to
// no socket at all.
#include <errno.h>

#include <algorithm>

#include "platform/icmp/icmp_api.h"
#include "platform/icmp/testing/icmp_world.h"

namespace icmp::world {
namespace {

using D = DatagramGets;

// An error both kinds answer with, with status.
constexpr KernelRow both(Message message, int error, std::uint32_t status, const char* note = "") {
  return {message, D::kErrorEntry, error, status, status, note};
}

const KernelRow TABLE[] = {
    {ECHO_REPLY, D::kPacket, 0, IP_SUCCESS, IP_SUCCESS, ""},
    // An echo reply with a code other than 0 is no reply (RFC 792).
    {{0, 1}, D::kPacket, 0, std::nullopt, std::nullopt, "the library takes code 0 alone"},

    // Destination Unreachable: codes of RFC 792, RFC 1122 and RFC 1812.
    both({3, 0}, ENETUNREACH, IP_DEST_NET_UNREACHABLE),
    both({3, 1}, EHOSTUNREACH, IP_DEST_HOST_UNREACHABLE),
    both({3, 2}, ENOPROTOOPT, IP_DEST_PROT_UNREACHABLE),
    both({3, 3}, ECONNREFUSED, IP_DEST_PORT_UNREACHABLE),
    // The next-hop MTU the network sends (1400) goes into the route's cache.
    both({3, 4}, EMSGSIZE, IP_PACKET_TOO_BIG),
    both({3, 5}, EOPNOTSUPP, IP_BAD_ROUTE),
    both({3, 6}, ENETUNREACH, IP_DEST_NET_UNREACHABLE),
    both({3, 7}, EHOSTDOWN, IP_DEST_HOST_UNREACHABLE),
    both({3, 8}, ENONET, IP_DEST_HOST_UNREACHABLE),
    both({3, 9}, ENETUNREACH, IP_DEST_NET_UNREACHABLE),
    both({3, 10}, EHOSTUNREACH, IP_DEST_HOST_UNREACHABLE),
    both({3, 11}, ENETUNREACH, IP_DEST_NET_UNREACHABLE),
    both({3, 12}, EHOSTUNREACH, IP_DEST_HOST_UNREACHABLE),
    both({3, 13}, EHOSTUNREACH, IP_DEST_HOST_UNREACHABLE),
    both({3, 14}, EHOSTUNREACH, IP_DEST_HOST_UNREACHABLE),
    both({3, 15}, EHOSTUNREACH, IP_DEST_HOST_UNREACHABLE),
    // Codes that no RFC assigns: the kernel's ICMP input passes them to no
    // socket (icmp_unreach, code above NR_ICMP_UNREACH); a raw socket has
    // the packet itself.
    {{3, 16}, D::kNothing, 0, std::nullopt, IP_DEST_HOST_UNREACHABLE, "unassigned code"},
    {{3, 20}, D::kNothing, 0, std::nullopt, IP_DEST_HOST_UNREACHABLE, "unassigned code"},
    {{3, 255}, D::kNothing, 0, std::nullopt, IP_DEST_HOST_UNREACHABLE, "unassigned code"},

    // Source Quench and Redirect reach a datagram socket as EREMOTEIO
    // entries (the kernel's ping_err), which answer nothing; the raw
    // socket's filter drops them.
    {{4, 0}, D::kErrorEntry, EREMOTEIO, std::nullopt, std::nullopt, "Source Quench"},
    {{5, 0}, D::kErrorEntry, EREMOTEIO, std::nullopt, std::nullopt, "Redirect for the network"},
    {{5, 1}, D::kErrorEntry, EREMOTEIO, std::nullopt, std::nullopt, "Redirect for the host"},
    {{5, 2}, D::kErrorEntry, EREMOTEIO, std::nullopt, std::nullopt, "Redirect, network and TOS"},
    {{5, 3}, D::kErrorEntry, EREMOTEIO, std::nullopt, std::nullopt, "Redirect, host and TOS"},

    // Time Exceeded in transit; and in reassembly, which the kernel's ICMP
    // input passes to no socket: only a raw socket has it.
    both(TIME_EXCEEDED, EHOSTUNREACH, IP_TTL_EXPIRED_TRANSIT),
    {{11, 1}, D::kNothing, 0, std::nullopt, IP_TTL_EXPIRED_REASSEM, "fragment reassembly"},

    // Parameter Problem: the pointer (RFC 792), a missing option (RFC 1108),
    // a bad length (RFC 1812).
    both(PARAMETER_PROBLEM, EPROTO, IP_PARAM_PROBLEM),
    both({12, 1}, EPROTO, IP_PARAM_PROBLEM),
    both({12, 2}, EPROTO, IP_PARAM_PROBLEM),

    // A type no RFC assigns, quoting the request: the kernel's ICMP input
    // drops it, and the raw socket's filter too.
    {{42, 0}, D::kNothing, 0, std::nullopt, std::nullopt, "unassigned type"},
};

}  // namespace

std::span<const KernelRow> kernel_table() { return TABLE; }

const KernelRow* kernel_row(Message message) {
  const KernelRow* row = std::find_if(std::begin(TABLE), std::end(TABLE),
                                      [&](const KernelRow& r) { return r.message == message; });
  return row != std::end(TABLE) ? row : nullptr;
}

}  // namespace icmp::world
