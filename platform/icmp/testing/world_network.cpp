// The world's network: what comes back for each request that left (answers,
// forged or cut short, late or twice), what answers nothing (other pingers'
// replies and errors), and a reject rule's refusal from this host; and how
// the kernel offers each to the socket.
#include <errno.h>
#include <linux/icmp.h>

#include <utility>

#include "platform/icmp/testing/world_internal.h"

namespace icmp::world {

using namespace testing_packets;

void World::schedule_answers(int caller, int call) {
  const Call& plan = scenario_.callers[caller].calls[call];
  CallTrack& track = tracks_[caller][call];
  for (const Answer& a : plan.answers) {
    for (int copy = 0; copy < (a.duplicate ? 2 : 1); ++copy) {
      AnswerRecord record;
      record.caller = caller;
      record.call = call;
      record.kind = a.kind;
      // A copy the network made comes a millisecond after the first.
      record.arrived = clock_.now() + (a.delay + copy) * MS;
      record.valid = a.forgery == Forgery::kNone && !a.cut;
      record.stamped = a.stamped;
      int index = static_cast<int>(answers_.size());
      answers_.push_back(record);
      track.answers.push_back(index);
      std::int64_t at = record.arrived;
      pending_.emplace(at, [this, index, a, caller, call, at] {
        answer_packet(index, a, tracks_[caller][call], at);
      });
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
void World::offer_packet(Entry packet, AnswerRecord* record) {
  SocketState& s = *socket_;
  std::uint8_t type = 0xff;
  std::size_t header = packet.bytes.empty() ? 0 : 4u * (packet.bytes[0] & 0x0fu);
  if (header < packet.bytes.size()) type = packet.bytes[header];
  bool dropped_type = type < 32 && ((s.dropped_types >> type) & 1u) != 0;
  if (!dropped_type && (s.program.empty() || filter_keeps(s.program, packet.bytes))) {
    arrive(std::move(packet), false, record);
  }
}

// An ICMP error that quotes a request of this host, packet as it came (the
// whole datagram) and queued as an error queue would hold it. With
// IP_RECVERR the socket queues the entry and takes its errno as the
// pending error, also where the entry finds no room (ip(7)); without it an
// unconnected socket, raw or datagram, takes no pending error (raw(7),
// "Error handling"). A datagram socket sees the error through its error
// queue alone, a raw one also whole on its receive queue. record is the
// answer the error is, if any: it counts on the queue the library reads.
void World::offer_icmp_error(Entry packet, const ErrorEntry& queued, AnswerRecord* record) {
  SocketState& s = *socket_;
  if (s.recverr) raise_pending(static_cast<int>(queued.error.ee_errno), packet.visible);
  if (s.kind == SocketKind::kDatagram && !s.recverr) return;
  if (s.recverr) {
    Entry entry = packet;
    entry.bytes = queued.bytes;
    entry.peer = queued.peer;
    entry.is_error = true;
    entry.error = queued;
    if (s.kind == SocketKind::kRaw) entry.answer = -1;
    arrive(std::move(entry), true, s.kind == SocketKind::kDatagram ? record : nullptr);
  }
  if (s.kind == SocketKind::kRaw) offer_packet(std::move(packet), record);
}

void World::answer_packet(int index, const Answer& plan, CallTrack& track, std::int64_t at) {
  if (socket_ == nullptr || socket_->closed) return;
  SocketState& s = *socket_;
  AnswerRecord& record = answers_[index];
  std::uint16_t id = track.identifier;
  std::uint16_t seq = track.sequence;
  if (plan.forgery == Forgery::kSequence) seq ^= 0x8000;
  if (plan.forgery == Forgery::kIdentifier) id ^= 0x8000;
  // The kernel hands a datagram socket only what carries its identifier,
  // with a checksum it has checked.
  if (s.kind == SocketKind::kDatagram &&
      (plan.forgery == Forgery::kIdentifier || plan.forgery == Forgery::kChecksum)) {
    return;
  }
  bool elsewhere = plan.forgery == Forgery::kDestination;
  bool error = record.kind != AnswerKind::kEchoReply;
  std::uint32_t answerer =
      record.kind == AnswerKind::kEchoReply || record.kind == AnswerKind::kPortUnreachable
          ? (elsewhere && !error ? ELSEWHERE : DESTINATION)
          : ROUTER;
  Entry packet = packet_at(at, at + plan.noticed_late * MS, clock_.kernel_offset(at));
  packet.stamped = plan.stamped;
  packet.answer = index;
  packet.peer = answerer;
  Bytes request = icmp_message(ICMP_TYPE_ECHO_REQUEST, 0, id, seq, track.data);
  if (!error) {
    Bytes reply = icmp_message(ICMP_TYPE_ECHO_REPLY, 0, id, seq, track.data);
    if (plan.forgery == Forgery::kChecksum) reply[2] ^= 0xff;
    packet.bytes = ip_datagram(answerer, SOURCE, 1, reply, 0, ANSWER_TTL);
    packet.wire_size = packet.bytes.size();
    if (s.kind == SocketKind::kDatagram) packet.bytes = reply;  // from its ICMP header on
    if (plan.cut) packet.bytes.resize(6);
    arrive(std::move(packet), false, &record);
    return;
  }
  std::uint8_t type = record.kind == AnswerKind::kTimeExceeded       ? ICMP_TYPE_TIME_EXCEEDED
                      : record.kind == AnswerKind::kParameterProblem ? ICMP_PARAMETERPROB
                                                                     : ICMP_TYPE_DEST_UNREACHABLE;
  std::uint8_t code = record.kind == AnswerKind::kPortUnreachable   ? 3
                      : record.kind == AnswerKind::kHostUnreachable ? 1
                                                                    : 0;
  // The errno the kernel gives each (its icmp_err_convert table; EPROTO for
  // a Parameter Problem).
  int error_errno = record.kind == AnswerKind::kPortUnreachable    ? ECONNREFUSED
                    : record.kind == AnswerKind::kParameterProblem ? EPROTO
                                                                   : EHOSTUNREACH;
  std::uint32_t quoted_to = elsewhere ? ELSEWHERE : DESTINATION;
  Bytes icmp = error_about(type, code, ip_datagram(SOURCE, quoted_to, 1, request, 0, 1));
  if (plan.forgery == Forgery::kChecksum) icmp[2] ^= 0xff;
  packet.bytes = ip_datagram(answerer, SOURCE, 1, icmp, 0, ANSWER_TTL);
  packet.wire_size = packet.bytes.size();
  ErrorEntry queued = error_entry(request, quoted_to, error_errno, type, code, answerer);
  if (plan.cut) {
    packet.bytes.resize(6);
    queued.bytes.resize(6);
  }
  offer_icmp_error(std::move(packet), queued, &record);
}

void World::noise_packet(NoiseKind kind, std::int64_t at) {
  if (socket_ == nullptr || socket_->closed || socket_->kind == SocketKind::kDatagram) return;
  std::uint16_t foreign = static_cast<std::uint16_t>(socket_->identifier ^ 0x8000);
  Bytes request = icmp_message(ICMP_TYPE_ECHO_REQUEST, 0, foreign, 7, Bytes(32, 0x61));
  Entry packet = packet_at(at, at, clock_.kernel_offset(at));
  if (kind == NoiseKind::kForeignEchoReply) {
    packet.bytes = ip_datagram(ELSEWHERE, SOURCE, 1,
                               icmp_message(ICMP_TYPE_ECHO_REPLY, 0, foreign, 7, Bytes(32, 0x61)));
    packet.wire_size = packet.bytes.size();
    packet.peer = ELSEWHERE;
    offer_packet(std::move(packet), nullptr);
    return;
  }
  bool time_exceeded = kind == NoiseKind::kForeignTimeExceeded;
  std::uint8_t type = time_exceeded ? ICMP_TYPE_TIME_EXCEEDED : ICMP_TYPE_DEST_UNREACHABLE;
  std::uint8_t code = time_exceeded ? 0 : 3;
  packet.bytes = ip_datagram(
      ROUTER, SOURCE, 1, error_about(type, code, ip_datagram(SOURCE, ELSEWHERE, 1, request, 0, 1)));
  packet.wire_size = packet.bytes.size();
  packet.peer = ROUTER;
  offer_icmp_error(std::move(packet),
                   error_entry(request, ELSEWHERE, time_exceeded ? EHOSTUNREACH : ECONNREFUSED,
                               type, code, ROUTER),
                   nullptr);
}

// A reject rule's Port Unreachable, from this host, quoting the refused
// request: it comes back at once. It answers nothing.
void World::local_refusal(CallTrack& track, std::int64_t at) {
  if (socket_ == nullptr || socket_->closed) return;
  Bytes request = icmp_message(ICMP_TYPE_ECHO_REQUEST, 0, track.identifier, track.sequence,
                               Bytes(track.data.size(), 0x30));
  // The kernel sends it inside the refused sendmsg: before anything that
  // happens once that call has returned.
  Entry packet = packet_at(at - 1, at, clock_.kernel_offset(at));
  packet.bytes = ip_datagram(SOURCE, SOURCE, 1,
                             error_about(ICMP_TYPE_DEST_UNREACHABLE, 3,
                                         ip_datagram(SOURCE, DESTINATION, 1, request, 0, 1)));
  packet.wire_size = packet.bytes.size();
  packet.peer = SOURCE;
  offer_icmp_error(
      std::move(packet),
      error_entry(request, DESTINATION, ECONNREFUSED, ICMP_TYPE_DEST_UNREACHABLE, 3, SOURCE),
      nullptr);
}

}  // namespace icmp::world
