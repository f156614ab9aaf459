// The world's network: what comes back for each request that left (an echo
// reply or an ICMP error of any type and code, forged or cut short, late or
// in copies), what answers nothing (other pingers' replies and errors), and
// a reject rule's refusal from this host; and how the kernel offers each to
// the socket, as its row of the kernel table says.
#include <errno.h>
#include <linux/icmp.h>

#include <utility>

#include "platform/icmp/testing/world_internal.h"

namespace icmp::world {

using namespace testing_packets;

IPAddr address_of(Node node) {
  switch (node) {
    case Node::kDestination:
      return DESTINATION;
    case Node::kRouter:
      return ROUTER;
    case Node::kElsewhere:
      return ELSEWHERE;
  }
  return ELSEWHERE;
}

IPAddr sender_of(const Answer& answer) {
  if (answer.message.type == ICMP_TYPE_ECHO_REPLY && answer.forgery == Forgery::kDestination) {
    return ELSEWHERE;
  }
  return address_of(answer.from);
}

std::vector<std::uint8_t> request_data(std::size_t k, std::uint16_t data_size) {
  std::vector<std::uint8_t> data(data_size);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(k * 31 + i);
  return data;
}

namespace {

// The 4 bytes behind an error's checksum, as the network sends them: a
// Parameter Problem points at the quoted header's TTL, a Frag Needed names
// a next-hop MTU of 1400, a Redirect names the router itself as the better
// gateway (so that no route changes).
void rest_of(Message message, std::uint8_t (&rest)[4]) {
  rest[0] = rest[1] = rest[2] = rest[3] = 0;
  if (message.type == ICMP_PARAMETERPROB) rest[0] = 8;
  if (message.type == ICMP_DEST_UNREACH && message.code == 4) {
    rest[2] = 1400 >> 8;
    rest[3] = 1400 & 0xff;
  }
  if (message.type == ICMP_REDIRECT) std::memcpy(rest, &ROUTER, 4);
}

// The errno a Destination Unreachable of code gives a socket's error queue,
// by the kernel table.
int unreachable_errno(std::uint8_t code) {
  const KernelRow* row = kernel_row({ICMP_DEST_UNREACH, code});
  return row != nullptr ? row->error_errno : EHOSTUNREACH;
}

}  // namespace

void World::schedule_answers(int caller, int call, const SentRequestBytes& request) {
  const Call& plan = scenario_.callers[caller].calls[call];
  for (const Answer& a : plan.answers) {
    for (int copy = 0; copy < a.copies; ++copy) {
      // A copy the network made comes a millisecond after the one before.
      std::int64_t at = clock_.now() + (a.delay + copy) * MS;
      int answer = checker_.answer_sent(caller, call, a, at);
      pending_.emplace(at,
                       [this, answer, a, request, at] { answer_packet(answer, a, request, at); });
    }
  }
}

// A packet the host takes in at arrived, poll telling of it at visible.
Entry packet_at(std::int64_t arrived, std::int64_t visible, std::int64_t stamp_offset) {
  Entry entry;
  entry.arrived = arrived;
  entry.visible = visible;
  entry.stamp_wall = arrived + stamp_offset;
  return entry;
}

// A raw socket is offered every ICMP message the host takes in; its filters
// choose (raw(7) ICMP_FILTER first, then the attached program).
void World::offer_packet(Entry packet) {
  SocketState& s = *socket_;
  std::uint8_t type = 0xff;
  std::size_t header = packet.bytes.empty() ? 0 : 4u * (packet.bytes[0] & 0x0fu);
  if (header < packet.bytes.size()) type = packet.bytes[header];
  bool dropped_type = type < 32 && ((s.dropped_types >> type) & 1u) != 0;
  if (!dropped_type && (s.program.empty() || filter_keeps(s.program, packet.bytes))) {
    arrive(std::move(packet), false);
  }
}

// An ICMP error that quotes a request of this host, packet as it came (the
// whole datagram) and queued as an error queue would hold it; datagram:
// what the kernel table gives a datagram socket of it. With IP_RECVERR a
// socket that is given the error queues the entry and takes its errno as
// the pending error, also where the entry finds no room (ip(7)); without it
// an unconnected socket, raw or datagram, takes no pending error (raw(7),
// "Error handling"). A datagram socket sees the error through its error
// queue alone, a raw one also whole on its receive queue, where it counts
// as an answer.
void World::offer_icmp_error(Entry packet, const ErrorEntry& queued, DatagramGets datagram) {
  SocketState& s = *socket_;
  bool given = s.kind == SocketKind::kRaw || datagram == DatagramGets::kErrorEntry;
  if (given && s.recverr) {
    raise_pending(static_cast<int>(queued.error.ee_errno), packet.visible);
    Entry entry = packet;
    entry.bytes = queued.bytes;
    entry.peer = queued.peer;
    entry.is_error = true;
    entry.error = queued;
    if (s.kind == SocketKind::kRaw) entry.answer = -1;
    arrive(std::move(entry), true);
  }
  if (s.kind == SocketKind::kRaw) offer_packet(std::move(packet));
}

void World::answer_packet(int answer, const Answer& plan, const SentRequestBytes& request,
                          std::int64_t at) {
  if (socket_ == nullptr || socket_->closed) return;
  SocketState& s = *socket_;
  const KernelRow* row = kernel_row(plan.message);
  DatagramGets datagram = row != nullptr ? row->datagram : DatagramGets::kNothing;
  std::uint16_t id = request.identifier;
  std::uint16_t seq = request.sequence;
  if (plan.forgery == Forgery::kSequence) seq ^= 0x8000;
  if (plan.forgery == Forgery::kIdentifier) id ^= 0x8000;
  // The kernel hands a datagram socket only what carries its identifier,
  // with a checksum it has checked, and a whole ICMP header.
  if (s.kind == SocketKind::kDatagram &&
      (plan.forgery == Forgery::kIdentifier || plan.forgery == Forgery::kChecksum || plan.cut)) {
    return;
  }
  std::uint32_t answerer = sender_of(plan);
  Entry packet = packet_at(at, at + plan.noticed_late * MS, clock_.kernel_offset(at));
  packet.stamped = plan.stamped;
  packet.answer = answer;
  packet.peer = answerer;
  packet.ttl = plan.ttl;
  Bytes request_bytes = icmp_message(ICMP_TYPE_ECHO_REQUEST, 0, id, seq, request.data);
  if (plan.message.type == ICMP_TYPE_ECHO_REPLY) {
    Bytes reply = icmp_message(ICMP_TYPE_ECHO_REPLY, plan.message.code, id, seq, request.data);
    if (plan.forgery == Forgery::kChecksum) reply[2] ^= 0xff;
    if (plan.cut) reply.resize(6);
    packet.bytes = ip_datagram(answerer, SOURCE, 1, reply, 0, plan.ttl);
    packet.wire_size = packet.bytes.size();
    if (s.kind == SocketKind::kRaw) return offer_packet(std::move(packet));
    if (datagram != DatagramGets::kPacket) return;
    // From its ICMP header on.
    packet.bytes = reply;
    return arrive(std::move(packet), false);
  }
  std::uint32_t quoted_to = plan.forgery == Forgery::kDestination ? ELSEWHERE : DESTINATION;
  std::uint8_t rest[4];
  rest_of(plan.message, rest);
  Bytes icmp = error_with_rest(plan.message.type, plan.message.code, rest,
                               ip_datagram(SOURCE, quoted_to, 1, request_bytes, 0, 1));
  if (plan.forgery == Forgery::kChecksum) icmp[2] ^= 0xff;
  if (plan.cut) icmp.resize(6);
  packet.bytes = ip_datagram(answerer, SOURCE, 1, icmp, 0, plan.ttl);
  packet.wire_size = packet.bytes.size();
  ErrorEntry queued = error_entry(request_bytes, quoted_to, row != nullptr ? row->error_errno : 0,
                                  plan.message.type, plan.message.code, answerer);
  offer_icmp_error(std::move(packet), queued, datagram);
}

void World::noise_packet(NoiseKind kind, std::int64_t at) {
  if (socket_ == nullptr || socket_->closed || socket_->kind == SocketKind::kDatagram) return;
  std::uint16_t foreign = static_cast<std::uint16_t>(socket_->identifier ^ 0x8000);
  Bytes request = icmp_message(ICMP_TYPE_ECHO_REQUEST, 0, foreign, 7, Bytes(32, 0x61));
  Entry packet = packet_at(at, at, clock_.kernel_offset(at));
  packet.ttl = 61;
  if (kind == NoiseKind::kForeignEchoReply) {
    packet.bytes = ip_datagram(ELSEWHERE, SOURCE, 1,
                               icmp_message(ICMP_TYPE_ECHO_REPLY, 0, foreign, 7, Bytes(32, 0x61)));
    packet.wire_size = packet.bytes.size();
    packet.peer = ELSEWHERE;
    offer_packet(std::move(packet));
    return;
  }
  Message message = kind == NoiseKind::kForeignTimeExceeded ? TIME_EXCEEDED : PORT_UNREACHABLE;
  const KernelRow& row = *kernel_row(message);
  packet.bytes = ip_datagram(
      ROUTER, SOURCE, 1,
      error_about(message.type, message.code, ip_datagram(SOURCE, ELSEWHERE, 1, request, 0, 1)));
  packet.wire_size = packet.bytes.size();
  packet.peer = ROUTER;
  offer_icmp_error(
      std::move(packet),
      error_entry(request, ELSEWHERE, row.error_errno, message.type, message.code, ROUTER),
      row.datagram);
}

// A reject rule's Port Unreachable, from this host, quoting the refused
// request: it comes back at once. It answers nothing.
void World::local_refusal(const SentRequestBytes& refused, std::int64_t at) {
  if (socket_ == nullptr || socket_->closed) return;
  Bytes request =
      icmp_message(ICMP_TYPE_ECHO_REQUEST, 0, refused.identifier, refused.sequence, refused.data);
  // The kernel sends it inside the refused sendmsg: before anything that
  // happens once that call has returned.
  Entry packet = packet_at(at - 1, at, clock_.kernel_offset(at));
  packet.ttl = 64;
  packet.bytes = ip_datagram(SOURCE, SOURCE, 1,
                             error_about(ICMP_TYPE_DEST_UNREACHABLE, 3,
                                         ip_datagram(SOURCE, DESTINATION, 1, request, 0, 1)));
  packet.wire_size = packet.bytes.size();
  packet.peer = SOURCE;
  offer_icmp_error(std::move(packet),
                   error_entry(request, DESTINATION, unreachable_errno(3),
                               ICMP_TYPE_DEST_UNREACHABLE, 3, SOURCE),
                   kernel_row(PORT_UNREACHABLE)->datagram);
}

}  // namespace icmp::world
