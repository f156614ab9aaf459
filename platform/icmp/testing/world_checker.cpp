// The world's checker: what the library did, against what happened.
//
// The model it holds the library to, whatever the library's own rules:
//
// The send and the deadline. A call's send is the instant of the last
// monotonic clock read its thread made before the sendmsg that let its
// request go: all that the caller can know of it (the request leaves at
// that sendmsg, a little later). Its deadline is the send plus its
// time-out. An answer counts exactly when it arrived, on the monotonic
// clock, no later than the deadline.
//
// Readings of an arrival. The library cannot see the arrival; it may take
// one of these for it, and the checker accepts exactly these:
//   - the stamp: the kernel's wall-clock receive stamp less the offset
//     between the wall and the monotonic clock that the library measures
//     after the read, by a monotonic and then a wall clock read. Allowed
//     only where that is exact: where the kernel's offset when the packet
//     came equals this process's offset at that wall read, or differs by no
//     more than the library's readings leave unresolved (the gaps of the
//     brackets it read the clocks with before the send and after the read:
//     a slew moves both clocks together, so anything more is a step), the
//     reading then off by as much. It is
//     early besides by up to the time between the two reads (a thread
//     preempted between them): anything from that reading to the arrival,
//     never before the send nor after the read. Allowed too where this
//     process alone sees a wall clock shifted from the kernel's by the same
//     amount from before the send to after the read (a time shim in force
//     all along): nothing the library reads shows such a shift, so the
//     stamp, read with it, is off by it. The library sees it only where it
//     puts the stamp outside the call (before the send or after the read).
//   - the read: the instant recvmsg took the packet, up to the monotonic
//     read that followed it. Allowed where the stamp is missing or not
//     exact, and where this process's wall clock stepped between the send
//     and that wall read (the library cannot tell that steps cancelled
//     out, so the stamp stays allowed then as above). A step before the
//     send, or after the read, excuses nothing.
//
// For each call not cut short by a close (the scenario's close; the final
// one begins after every call returned):
//   - it returns no later than its deadline, or the end of its last failed
//     attempt to send, plus the time its thread was made to wake late and
//     the time that went by while threads ran (reads of clocks and
//     sockets); a time-out is never reported before the deadline;
//   - a record it gives is for an answer the world sent for that very
//     request, one allowed reading of which is in time, with the round
//     trip in whole milliseconds that such a reading gives, within the
//     time-out; and for no answer read after the first one it read that
//     surely counts (a copy of that one, say);
//   - where an answer was read before the call returned and every allowed
//     reading of it is in time, the call gives a record;
//   - an answer that arrived in time and was queued is read before the
//     call returns, else it was lost;
//   - a call that reads for itself once its time is up reads a queue no
//     further than the first packet whose stamp says, exactly as above,
//     that it came after the deadline (packets without a stamp, or with
//     one that cannot be believed, it may read on);
//   - errno after it is the cause of the failed call it names, EINVAL where
//     its buffer holds no record or the handle is not open, else 0;
//   - a request that never left is never answered and says why; one that
//     met only interruptions and pending errors was tried SEND_ATTEMPTS
//     times; a request that left fails only with a close.
// And for the run: the open gives the socket the scenario allows or names
// the call that failed; every descriptor is closed, the receiver told to
// stop, every kernel drop once the filters were in place reported on
// standard error and no other, and no reply buffer written after its call
// returned or past its size.
#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/icmp/testing/world_internal.h"

namespace icmp::world {

using namespace testing_packets;

void World::check(Outcome& outcome) {
  bool socket_opens = scenario_.datagram_error == 0 || scenario_.raw_error == 0;
  if (outcome.opened !=
      (scenario_.eventfd_error == 0 && socket_opens && scenario_.drop_error == 0)) {
    violation(outcome.opened
                  ? "opened without a socket or with a receiver that kept its capabilities"
                  : "failed to open with a socket");
  }
  if (!outcome.opened && scenario_.eventfd_error != 0 &&
      (outcome.open_error != scenario_.eventfd_error || outcome.open_failed_call != "eventfd")) {
    violation("open failed with " + outcome.open_failed_call + ", not eventfd");
  }
  if (!outcome.opened && scenario_.eventfd_error == 0 && !socket_opens) {
    int want = scenario_.datagram_error != EACCES && scenario_.datagram_error != EPERM
                   ? scenario_.datagram_error
                   : scenario_.raw_error;
    if (outcome.open_error != want || outcome.open_failed_call != "socket") {
      violation("open failed with " + outcome.open_failed_call + " " +
                std::to_string(outcome.open_error) + ", not socket " + std::to_string(want));
    }
  }
  if (!outcome.opened && scenario_.eventfd_error == 0 && socket_opens &&
      (outcome.open_error != scenario_.drop_error || outcome.open_failed_call != "capset")) {
    violation("open failed with " + outcome.open_failed_call + " " +
              std::to_string(outcome.open_error) + ", not capset " +
              std::to_string(scenario_.drop_error));
  }
  for (auto& [fd, s] : sockets_) {
    if (!s.closed) violation("a socket left open");
  }
  if (!eventfds_.empty()) violation("an eventfd left open");
  if (outcome.opened && !receiver_stopped_) violation("the receiver was never told to stop");
  // What came before the filters were in place came before any request
  // left: its loss is no answer's.
  std::uint32_t drops = socket_ != nullptr ? socket_->drops - socket_->drops_unfiltered : 0;
  std::string want_line = drops == 0 ? ""
                                     : "icmp: the kernel dropped " + std::to_string(drops) +
                                           " packets from the receive queue\n";
  if (standard_error_ != want_line) {
    violation("standard error reads '" + standard_error_ + "', not '" + want_line + "'");
  }
  for (std::size_t c = 0; c < tracks_.size(); ++c) {
    for (std::size_t k = 0; k < tracks_[c].size(); ++k) {
      check_call(static_cast<int>(c), static_cast<int>(k));
      for (std::uint8_t b : tracks_[c][k].buffer) {
        if (b != CANARY_BYTE) {
          violation("caller " + std::to_string(c) + " call " + std::to_string(k) +
                    ": its reply buffer was written after the call returned");
          break;
        }
      }
    }
  }
}

// What every check of one call looks at.
struct World::CallView {
  const Call& plan;
  const CallTrack& t;
  const CallResult& r;
  std::string name;  // "caller C call K: "
  bool closing;      // a close began before it returned
  std::int64_t send, deadline;
  bool buffer_holds_record;
};

void World::check_call(int caller, int call) {
  const Call& plan = scenario_.callers[caller].calls[call];
  const CallTrack& t = tracks_[caller][call];
  if (!t.started || scenario_.callers[caller].forked_child) return;
  std::int64_t send = t.sent_mono;
  const CallView v{plan,
                   t,
                   results_[caller][call],
                   "caller " + std::to_string(caller) + " call " + std::to_string(call) + ": ",
                   close_began_ <= t.returned,
                   send,
                   send + static_cast<std::int64_t>(plan.timeout_ms) * MS,
                   plan.reply_size >= sizeof(ICMP_ECHO_REPLY)};
  check_return_time(v);
  check_late_read(v);
  check_errno(v);
  if (!t.left) return check_unsent(v);
  if (!v.buffer_holds_record) {
    if (v.r.records != 0) violation(v.name + "answered into a buffer too small for a record");
    return;
  }
  if (v.r.records == 1) return check_record(v);
  check_no_record(v);
}

// It returns no later than its deadline, or its last failed send, plus its
// late wake and the time that went by while threads ran.
void World::check_return_time(const CallView& v) {
  const auto& [plan, t, r, name, closing, send, deadline, buffer_holds_record] = v;
  std::int64_t bound = std::max(t.last_send_end, t.left ? deadline : t.start) +
                       plan.wakes_late * MS + (t.passed_at_return - t.passed_at_start);
  if (t.returned > bound) {
    violation(name + "returned " + std::to_string((t.returned - bound) / MS) +
              " ms after its time-out");
  }
}

// A late read stops at the first packet stamped surely after the deadline.
void World::check_late_read(const CallView& v) {
  const auto& [plan, t, r, name, closing, send, deadline, buffer_holds_record] = v;
  // The late read: packets whose stamp the library surely believes (no step
  // at all since the send) and which it reads, off by half its receive
  // bracket at most (no narrower than a monotonic and a wall read), as
  // after the deadline.
  int read_past_deadline[2] = {0, 0};
  for (const CallTrack::OwnRead& read : t.own_reads) {
    bool believable =
        read.stamp_of_arrival && read.off == 0 && !clock_.process_stepped(send, read.read_at);
    std::int64_t unresolved = unresolved_step(t.sent_gap, 2 * scenario_.clock_read_ns);
    if (t.left && believable && read.arrived > deadline + unresolved) {
      ++read_past_deadline[read.queue];
    }
  }
  for (int queue = 0; queue < 2; ++queue) {
    if (read_past_deadline[queue] > 1) {
      violation(name + "read on past its deadline: " + std::to_string(read_past_deadline[queue]) +
                " packets stamped after it, from one queue");
    }
  }
}

// errno after it tells the cause of the failed call it names, and nothing else.
void World::check_errno(const CallView& v) {
  const auto& [plan, t, r, name, closing, send, deadline, buffer_holds_record] = v;
  // errno after the call (icmp_api.h): the failed call's cause, EINVAL for
  // a buffer too small or a handle closed or never opened, else 0.
  bool invalid_allowed = !buffer_holds_record || closing || handle_ == nullptr;
  if (!r.failed_call.empty()
          ? r.error == 0 || r.error == EDOM
          : !(r.error == 0 && buffer_holds_record) && !(r.error == EINVAL && invalid_allowed)) {
    violation(name + "errno " + std::to_string(r.error) + " after a call that named '" +
              r.failed_call + "' as its cause");
  }
}

// A request that never left: no answer, its cause named, every retry made.
void World::check_unsent(const CallView& v) {
  const auto& [plan, t, r, name, closing, send, deadline, buffer_holds_record] = v;
  std::uint32_t status = r.reply.Status;
  if (r.records != 0) violation(name + "answered, though its request never left");
  if (buffer_holds_record && handle_ != nullptr && !(closing && t.attempts == 0) &&
      status != IP_GENERAL_FAILURE && status != IP_NO_RESOURCES) {
    violation(name + "a request that never left gave status " + std::to_string(status));
  }
  if (t.attempts > 0 && t.only_retryable && t.attempts < SEND_ATTEMPTS && !closing) {
    violation(name + "gave up after " + std::to_string(t.attempts) +
              " attempts that met only interruptions and pending errors");
  }
  if (t.attempts > 0 && !t.only_retryable && r.failed_call != "sendmsg") {
    violation(name + "a refused send names '" + r.failed_call + "' as its cause");
  }
}

// The readings the model allows for an answer the call read.
std::vector<World::Reading> World::readings_of(const CallView& v, const AnswerRecord& a) const {
  const auto& [plan, t, r, name, closing, send, deadline, buffer_holds_record] = v;
  std::int64_t mono = a.read_mono >= 0 ? a.read_mono : a.read_at;
  std::int64_t wall = a.read_wall >= 0 ? a.read_wall : mono;
  std::vector<Reading> allowed;
  std::int64_t off = clock_.kernel_offset(a.arrived) - clock_.process_offset(wall);
  bool exact = a.stamped && off == 0;
  // What the library's readings leave unresolved: a stamp off by that much.
  std::int64_t blur = unresolved_step(t.sent_gap, a.read_gap);
  std::int64_t stamped = a.arrived - (wall - mono) + off;
  // A shift of this process's wall clock alone that was there before the
  // send and stayed through the read: nothing the library reads shows it,
  // unless it puts the stamp outside the call.
  bool unseen_shift = a.stamped && !clock_.process_stepped(send, wall) && stamped >= send - blur &&
                      stamped <= mono + a.read_gap;
  if (a.stamped && (std::abs(off) <= blur || unseen_shift)) {
    allowed.push_back({std::max(send, std::min(stamped, a.arrived)),
                       std::min(mono, std::max(stamped, a.arrived))});
  }
  if (!exact || clock_.process_stepped(send, wall)) allowed.push_back({a.read_at, mono});
  return allowed;
}

bool World::read_by_call(const CallView& v, const AnswerRecord& a) const {
  return a.valid && a.read_at >= 0 && a.read_at <= v.t.returned;
}

bool World::surely_in_time(const CallView& v, const AnswerRecord& a) const {
  std::vector<Reading> allowed = readings_of(v, a);
  return std::all_of(allowed.begin(), allowed.end(),
                     [&](const Reading& reading) { return reading.latest <= v.deadline; });
}

// A record is for an answer the world sent for this request, in time by a
// reading the model allows, with that reading's round trip, and no later
// one than the first it read that surely counts.
void World::check_record(const CallView& v) {
  const auto& [plan, t, r, name, closing, send, deadline, buffer_holds_record] = v;
  std::uint32_t status = r.reply.Status;
  // The first answer read that surely counts is the one answered with,
  // or one read before it: nothing read later (a copy the network made,
  // say) takes its place.
  std::int64_t first_sure = NEVER;
  for (int index : t.answers) {
    const AnswerRecord& a = answers_[index];
    if (read_by_call(v, a) && surely_in_time(v, a)) first_sure = std::min(first_sure, a.read_at);
  }
  bool matched = false;
  for (int index : t.answers) {
    const AnswerRecord& a = answers_[index];
    if (!read_by_call(v, a) || a.read_at > first_sure) continue;
    std::uint32_t want_address =
        a.kind == AnswerKind::kEchoReply || a.kind == AnswerKind::kPortUnreachable ? DESTINATION
                                                                                   : ROUTER;
    std::uint32_t want_status = a.kind == AnswerKind::kEchoReply         ? IP_SUCCESS
                                : a.kind == AnswerKind::kTimeExceeded    ? IP_TTL_EXPIRED_TRANSIT
                                : a.kind == AnswerKind::kPortUnreachable ? IP_DEST_PORT_UNREACHABLE
                                : a.kind == AnswerKind::kParameterProblem
                                    ? IP_PARAM_PROBLEM
                                    : IP_DEST_HOST_UNREACHABLE;
    std::size_t room = plan.reply_size - sizeof(ICMP_ECHO_REPLY);
    Bytes want_data;
    if (a.kind == AnswerKind::kEchoReply) {
      want_data.assign(t.data.begin(),
                       t.data.begin() + static_cast<long>(std::min(room, t.data.size())));
    }
    bool rtt_holds = false;
    for (const Reading& reading : readings_of(v, a)) {
      if (reading.earliest > deadline) continue;
      auto rtt = [&](std::int64_t at) { return static_cast<std::uint32_t>((at - v.send) / MS); };
      std::uint32_t got = r.reply.RoundTripTime;
      if (got >= rtt(reading.earliest) && got <= rtt(std::min(reading.latest, deadline))) {
        rtt_holds = true;
      }
    }
    if (r.reply.Address == want_address && status == want_status && rtt_holds &&
        r.data == want_data) {
      matched = true;
    }
  }
  if (!matched) {
    violation(name + "answered with " + std::to_string(status) + " from " +
              std::to_string(r.reply.Address) + " in " + std::to_string(r.reply.RoundTripTime) +
              " ms, which the world did not send in time");
  }
  if (r.reply.RoundTripTime > plan.timeout_ms) {
    violation(name + "a round trip above the time-out");
  }
}

// A call without a record: no early time-out, no failure without a close,
// and no answer it read in time or that waited in time unread.
void World::check_no_record(const CallView& v) {
  const auto& [plan, t, r, name, closing, send, deadline, buffer_holds_record] = v;
  std::uint32_t status = r.reply.Status;
  if (status == IP_GENERAL_FAILURE && !closing) {
    violation(name + "a request that left failed without a close");
  }
  if (status == IP_REQ_TIMED_OUT && t.returned < deadline) {
    violation(name + "reported a time-out " + std::to_string((deadline - t.returned) / MS) +
              " ms early");
  }
  if (closing) return;
  for (int index : t.answers) {
    const AnswerRecord& a = answers_[index];
    if (!a.valid) continue;
    if (read_by_call(v, a)) {
      if (surely_in_time(v, a)) {
        violation(name + "read an answer in time and still gave 0");
        break;
      }
    } else if (a.queued && a.arrived <= deadline) {
      violation(name + "lost an answer that arrived " + std::to_string((a.arrived - send) / MS) +
                " ms after the send, within its time-out");
      break;
    }
  }
}

}  // namespace icmp::world
