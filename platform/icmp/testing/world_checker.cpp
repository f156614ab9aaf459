// The world's checker (world_checker.h): what the library did, against what
// happened, by the invariants of icmp_world.h.
//
// The model of time it holds the library to, whatever the library's own
// rules:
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
//     reading then off by as much. It is early besides by up to the time
//     between the two reads (a thread preempted between them): anything
//     from that reading to the arrival, never before the send nor after the
//     read. Allowed too where this process alone sees a wall clock shifted
//     from the kernel's by the same amount from before the send to after
//     the read (a time shim in force all along): nothing the library reads
//     shows such a shift, so the stamp, read with it, is off by it. The
//     library sees it only where it puts the stamp outside the call (before
//     the send or after the read).
//   - the read: the instant recvmsg took the packet, up to the monotonic
//     read that followed it. Allowed where the stamp is missing or not
//     exact, and where this process's wall clock stepped between the send
//     and that wall read (the library cannot tell that steps cancelled
//     out, so the stamp stays allowed then as above). A step before the
//     send, or after the read, excuses nothing.
//
// The calls that a close cut short (the scenario's close; the final one
// begins after every call returned) are held to what a close allows: to
// return at once, answered or not.
#include "platform/icmp/testing/world_checker.h"

#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/icmp/testing/icmp_test_packets.h"

namespace icmp::world {
namespace {

constexpr std::size_t GUARD = 64;
constexpr std::uint8_t GUARD_BYTE = 0xEE;
constexpr std::uint8_t CANARY_BYTE = 0xA5;

// What one thread last did with the clocks: the value its last monotonic
// read gave, the answer it read last whose time it has not yet read (-1:
// none), the narrowest bracket (a monotonic read, a wall read, a monotonic
// read) since its last send or receive, NEVER for none, and the answer
// whose receive reading those brackets are (-1: none); and how many timed
// waits for a deadline already past it made in a row.
struct ClockUse {
  std::int64_t monotonic = -1;
  int reading = -1;
  bool wall_since_monotonic = false;
  std::int64_t narrowest = NEVER;
  int gap_of = -1;
  int waits_past_deadline = 0;
};
thread_local ClockUse t_clock;

}  // namespace

// The name and statement of each invariant, in the order of their ids.
struct InvariantText {
  const char* name;
  const char* statement;
};
constexpr InvariantText INVARIANT_TEXTS[] = {
#define HOPTRACE_WORLD_INVARIANT_TEXT(id, name, statement) {name, statement},
    HOPTRACE_WORLD_INVARIANTS(HOPTRACE_WORLD_INVARIANT_TEXT)
#undef HOPTRACE_WORLD_INVARIANT_TEXT
};

const char* invariant_name(Invariant invariant) {
  return INVARIANT_TEXTS[static_cast<int>(invariant)].name;
}

const char* invariant_statement(Invariant invariant) {
  return INVARIANT_TEXTS[static_cast<int>(invariant)].statement;
}

std::string Violation::text() const {
  return std::string("[") + invariant_name(invariant) + "] " + detail;
}

Checker::Checker(const Scenario& scenario, const VirtualClock& clock)
    : scenario_(scenario), clock_(clock) {
  tracks_.resize(scenario.callers.size());
  for (std::size_t c = 0; c < scenario.callers.size(); ++c) {
    tracks_[c].resize(scenario.callers[c].calls.size());
  }
}

void Checker::violation(Invariant invariant, std::string detail) {
  if (violations_.size() < 20) violations_.push_back({invariant, std::move(detail)});
}

// ---------------------------------------------------------------------------
// The run

void Checker::close_returned(bool a_call_waits_inside) {
  closed_ = true;
  // A call may still be on its way out of IcmpSendEcho, past the point
  // where it last touched the handle; one that sleeps in the library is
  // still inside it.
  if (a_call_waits_inside) {
    violation(Invariant::kNothingAfterClose, "the close returned while a call still waited inside");
  }
}

void Checker::seam_call(const char* name, bool of_a_call) {
  // A call that comes after the close only asks for its process id, and
  // finds no handle.
  if (closed_ && of_a_call) {
    violation(Invariant::kNothingAfterClose,
              std::string("a call's ") + name + " after the close returned");
  }
  if (std::strcmp(name, "wait_until") != 0 && std::strcmp(name, "clock_gettime") != 0) {
    t_clock.waits_past_deadline = 0;
  }
}

// ---------------------------------------------------------------------------
// A call

Bytes& Checker::call_begins(int caller, int call, std::int64_t at) {
  Track& track = tracks_[caller][call];
  track.started = true;
  track.start = at;
  track.passed_at_start = passed_;
  track.buffer.assign(scenario_.callers[caller].calls[call].reply_size + GUARD, GUARD_BYTE);
  t_clock = {};
  return track.buffer;
}

void Checker::call_returned(int caller, int call, std::int64_t at, std::uint32_t records, int error,
                            const std::string& failed_call) {
  const Call& plan = scenario_.callers[caller].calls[call];
  Track& track = tracks_[caller][call];
  track.returned = at;
  track.passed_at_return = passed_;
  CallResult& result = track.result;
  result.records = records;
  result.error = error;
  result.failed_call = failed_call;
  result.attempts = track.attempts;
  result.started = (track.start - START) / MS;
  result.returned = (at - START) / MS;
  if (plan.reply_size >= sizeof(ICMP_ECHO_REPLY)) {
    std::memcpy(&result.reply, track.buffer.data(), sizeof result.reply);
    std::size_t offset = result.reply.DataOffset;
    std::size_t size = result.reply.DataSize;
    if (records != 0 && offset + size <= plan.reply_size) {
      result.data.assign(track.buffer.begin() + static_cast<long>(offset),
                         track.buffer.begin() + static_cast<long>(offset + size));
    }
  }
  bool untouched = std::all_of(track.buffer.begin(), track.buffer.end(),
                               [](std::uint8_t b) { return b == GUARD_BYTE; });
  if (scenario_.callers[caller].forked_child && (records != 0 || !untouched)) {
    violation(Invariant::kForkedChildRefused,
              "a forked child's call on its parent's handle did something");
  }
  for (std::size_t i = plan.reply_size; i < track.buffer.size(); ++i) {
    if (track.buffer[i] != GUARD_BYTE) {
      violation(Invariant::kReplyBufferBounds, "caller " + std::to_string(caller) + " call " +
                                                   std::to_string(call) +
                                                   ": a reply buffer written past its size");
      break;
    }
  }
  // Whatever touches it from now on wrote into a call that has returned.
  std::fill(track.buffer.begin(), track.buffer.end(), CANARY_BYTE);
}

void Checker::forked_child_closed(int result) {
  if (result != 0)
    violation(Invariant::kForkedChildRefused, "a forked child closed its parent's handle");
}

// ---------------------------------------------------------------------------
// The kernel

// The checker learns which clock reads a thread made after it read an
// answer: the monotonic read after it is that read's time, the wall read
// after that measures the offset between the clocks.
void Checker::clock_read(clockid_t clock, std::int64_t at) {
  ClockUse& t = t_clock;
  if (clock == CLOCK_REALTIME) {
    t.wall_since_monotonic = true;
    if (t.reading >= 0 && answers_[t.reading].read_mono >= 0) {
      answers_[t.reading].read_wall = at;
      t.reading = -1;
    }
    return;
  }
  if (t.wall_since_monotonic && t.monotonic >= 0) {
    t.narrowest = std::min(t.narrowest, at - t.monotonic);
    if (t.gap_of >= 0) answers_[t.gap_of].read_gap = t.narrowest;
  }
  t.wall_since_monotonic = false;
  t.monotonic = at;
  if (t.reading >= 0 && answers_[t.reading].read_mono < 0) answers_[t.reading].read_mono = at;
}

void Checker::timed_wait(std::int64_t deadline, std::int64_t at) {
  if (deadline == NEVER || deadline > at) {
    t_clock.waits_past_deadline = 0;
    return;
  }
  if (++t_clock.waits_past_deadline == 2) {
    violation(Invariant::kNoBusyWait, "a thread waited again for a deadline already past, " +
                                          std::to_string((at - deadline) / MS) +
                                          " ms past, with nothing in between");
  }
}

bool Checker::busy_waiting() const { return t_clock.waits_past_deadline >= 2; }

void Checker::send_attempt(int caller, int call, std::int64_t at, bool goes, bool retryable) {
  Track& track = tracks_[caller][call];
  ++track.attempts;
  track.last_send_end = at;
  track.only_retryable = track.only_retryable && (goes || retryable);
  std::int64_t narrowest = std::exchange(t_clock.narrowest, NEVER);
  t_clock.gap_of = -1;
  if (!goes) return;
  track.left = true;
  track.sent = at;
  // The send, as far as its thread can know it: its last monotonic read.
  track.sent_mono = t_clock.monotonic >= track.start ? t_clock.monotonic : track.sent;
  track.sent_gap = narrowest == NEVER ? 0 : narrowest;
}

void Checker::send_without_call() {
  violation(Invariant::kWellFormedSends, "a send from a thread that makes no call");
}

void Checker::request_left(int caller, int call, const Bytes& packet) {
  if (packet.size() < ICMP_HEADER_SIZE || packet[0] != ICMP_TYPE_ECHO_REQUEST) {
    violation(Invariant::kWellFormedSends, "a send that is no echo request");
  }
  if (kind_ == SocketKind::kRaw && internet_checksum(packet) != 0) {
    violation(Invariant::kWellFormedSends, "a raw request with a wrong checksum");
  }
  Track& track = tracks_[caller][call];
  if (packet.size() >= ICMP_HEADER_SIZE) {
    track.data.assign(packet.begin() + ICMP_HEADER_SIZE, packet.end());
  }
}

int Checker::answer_sent(int caller, int call, const Answer& plan, std::int64_t arrived) {
  AnswerRecord record;
  record.caller = caller;
  record.call = call;
  record.plan = plan;
  record.arrived = arrived;
  int index = static_cast<int>(answers_.size());
  answers_.push_back(record);
  tracks_[caller][call].answers.push_back(index);
  return index;
}

void Checker::answer_queued(int answer, int queue) {
  answers_[answer].queued = true;
  answers_[answer].queue = queue;
}

void Checker::received(int caller, int call, int queue, int answer, std::int64_t arrived,
                       std::int64_t at, std::int64_t off, bool stamp_of_arrival) {
  t_clock.narrowest = NEVER;
  // A call's own read, once its time is up: judged by the rule of the late
  // read.
  if (caller >= 0) {
    tracks_[caller][call].own_reads.push_back({queue, arrived, at, off, stamp_of_arrival});
  }
  if (answer >= 0) {
    answers_[answer].read_at = at;
    answers_[answer].read_by_caller = caller;
    answers_[answer].read_by_call = call;
    answers_[answer].read_order = ++reads_;
  }
  // The reading thread's next clock reads time the read.
  t_clock.reading = answer;
  t_clock.gap_of = answer;
}

void Checker::received_nothing() {
  t_clock.narrowest = NEVER;
  t_clock.gap_of = -1;
}

void Checker::capabilities_dropped() {
  without_capabilities_.push_back(std::this_thread::get_id());
}

void Checker::polls(unsigned count, bool socket_open, bool stop_signal_open) {
  // The receiver reads what the network sends: it must not do so with the
  // capabilities of the thread that opened the socket.
  if (std::find(without_capabilities_.begin(), without_capabilities_.end(),
                std::this_thread::get_id()) == without_capabilities_.end()) {
    violation(Invariant::kReceiverDropsCapabilities,
              "a poll from a thread that kept its capabilities");
  }
  if (count != 2) {
    violation(Invariant::kReceiverPollsRight,
              "a poll of other than the socket and the stop signal");
  }
  if (!socket_open) violation(Invariant::kReceiverPollsRight, "a poll of a socket that is closed");
  if (!stop_signal_open) {
    violation(Invariant::kReceiverPollsRight, "a poll of a stop signal that is closed");
  }
}

// A poll that reports the same pending error again found the receiver
// leaving it set: it would spin.
bool Checker::pending_error_reported() {
  bool again = raises_ == raises_told_;
  if (again) {
    violation(Invariant::kReceiverPollsRight,
              "the receiver left a pending error set that poll reported: it would poll busily");
  }
  raises_told_ = raises_;
  return again;
}

void Checker::closed_descriptor_used(const std::string& call) {
  violation(Invariant::kNothingAfterClose, call);
}

// ---------------------------------------------------------------------------
// The end

std::vector<std::vector<CallResult>> Checker::finish(const End& end) {
  opened_ = end.opened;
  check_open(end);
  if (end.sockets_left_open) violation(Invariant::kEverythingReleased, "a socket left open");
  if (end.eventfds_left_open) violation(Invariant::kEverythingReleased, "an eventfd left open");
  if (end.opened && !end.receiver_stopped) {
    violation(Invariant::kEverythingReleased, "the receiver was never told to stop");
  }
  if (end.waiters_left)
    violation(Invariant::kEverythingReleased, "a call left its waiter registered");
  // What came before the filters were in place came before any request
  // left: its loss is no answer's.
  std::uint32_t drops = end.drops_after_filters;
  std::string want_line = drops == 0 ? ""
                                     : "icmp: the kernel dropped " + std::to_string(drops) +
                                           " packets from the receive queue\n";
  if (end.standard_error != want_line) {
    violation(Invariant::kDropsReported,
              "standard error reads '" + end.standard_error + "', not '" + want_line + "'");
  }
  std::vector<std::vector<CallResult>> results(tracks_.size());
  for (std::size_t c = 0; c < tracks_.size(); ++c) {
    for (std::size_t k = 0; k < tracks_[c].size(); ++k) {
      check_call(static_cast<int>(c), static_cast<int>(k));
      for (std::uint8_t b : tracks_[c][k].buffer) {
        if (b != CANARY_BYTE) {
          violation(Invariant::kReplyBufferBounds,
                    "caller " + std::to_string(c) + " call " + std::to_string(k) +
                        ": its reply buffer was written after the call returned");
          break;
        }
      }
      results[c].push_back(tracks_[c][k].result);
    }
  }
  return results;
}

void Checker::check_open(const End& end) {
  bool socket_opens = scenario_.datagram_error == 0 || scenario_.raw_error == 0;
  if (end.opened != (scenario_.eventfd_error == 0 && socket_opens && scenario_.drop_error == 0)) {
    violation(end.opened ? Invariant::kReceiverDropsCapabilities : Invariant::kOpens,
              end.opened ? "opened without a socket or with a receiver that kept its capabilities"
                         : "failed to open with a socket");
  }
  if (!end.opened && scenario_.eventfd_error != 0 &&
      (end.open_error != scenario_.eventfd_error || end.open_failed_call != "eventfd")) {
    violation(Invariant::kOpens, "open failed with " + end.open_failed_call + ", not eventfd");
  }
  if (!end.opened && scenario_.eventfd_error == 0 && !socket_opens) {
    int want = scenario_.datagram_error != EACCES && scenario_.datagram_error != EPERM
                   ? scenario_.datagram_error
                   : scenario_.raw_error;
    if (end.open_error != want || end.open_failed_call != "socket") {
      violation(Invariant::kOpens, "open failed with " + end.open_failed_call + " " +
                                       std::to_string(end.open_error) + ", not socket " +
                                       std::to_string(want));
    }
  }
  if (!end.opened && scenario_.eventfd_error == 0 && socket_opens &&
      (end.open_error != scenario_.drop_error || end.open_failed_call != "capset")) {
    violation(Invariant::kOpens, "open failed with " + end.open_failed_call + " " +
                                     std::to_string(end.open_error) + ", not capset " +
                                     std::to_string(scenario_.drop_error));
  }
}

// What every check of one call looks at.
struct Checker::CallView {
  const Call& plan;
  const Track& t;
  const CallResult& r;
  std::string name;  // "caller C call K: "
  bool closing;      // a close began before it returned
  bool handle_open;  // the run has a handle
  std::int64_t send, deadline;
  bool buffer_holds_record;
};

void Checker::check_call(int caller, int call) {
  const Call& plan = scenario_.callers[caller].calls[call];
  const Track& t = tracks_[caller][call];
  if (!t.started || scenario_.callers[caller].forked_child) return;
  std::int64_t send = t.sent_mono;
  const CallView v{plan,
                   t,
                   t.result,
                   "caller " + std::to_string(caller) + " call " + std::to_string(call) + ": ",
                   close_began_ <= t.returned,
                   opened_,
                   send,
                   send + static_cast<std::int64_t>(plan.timeout_ms) * MS,
                   plan.reply_size >= sizeof(ICMP_ECHO_REPLY)};
  check_return_time(v);
  check_late_read(v);
  check_errno(v);
  if (!t.left) return check_unsent(v);
  if (!v.buffer_holds_record) {
    if (v.r.records != 0) {
      violation(Invariant::kReplyBufferBounds,
                v.name + "answered into a buffer too small for a record");
    }
    return;
  }
  if (v.r.records == 1) return check_record(v);
  check_no_record(v);
}

// It returns no later than its deadline, or its last failed send, plus its
// late wake and the time that went by while threads ran.
void Checker::check_return_time(const CallView& v) {
  std::int64_t bound = std::max(v.t.last_send_end, v.t.left ? v.deadline : v.t.start) +
                       v.plan.wakes_late * MS + (v.t.passed_at_return - v.t.passed_at_start);
  if (v.t.returned > bound) {
    violation(Invariant::kReturnsInTime, v.name + "returned " +
                                             std::to_string((v.t.returned - bound) / MS) +
                                             " ms after its time-out");
  }
}

// A late read stops at the first packet stamped surely after the deadline.
void Checker::check_late_read(const CallView& v) {
  // The late read: packets whose stamp the library surely believes (its
  // clocks agree at the send and at the read, and the kernel's with them)
  // and which it reads, off by half its receive bracket at most (no
  // narrower than a monotonic and a wall read), as after the deadline.
  int read_past_deadline[2] = {0, 0};
  std::int64_t unresolved = late_read_unresolved(v);
  for (const Track::OwnRead& read : v.t.own_reads) {
    bool believable = read.off == 0 && stamp_believed(v, read);
    if (v.t.left && believable && read.arrived > v.deadline + unresolved) {
      ++read_past_deadline[read.queue];
    }
  }
  for (int queue = 0; queue < 2; ++queue) {
    if (read_past_deadline[queue] > 1) {
      violation(Invariant::kLateReadStops,
                v.name + "read on past its deadline: " + std::to_string(read_past_deadline[queue]) +
                    " packets stamped after it, from one queue");
    }
  }
}

// errno after it tells the cause of the failed call it names, and nothing else.
void Checker::check_errno(const CallView& v) {
  // EINVAL for a buffer too small or a handle closed or never opened.
  bool invalid_allowed = !v.buffer_holds_record || v.closing || !v.handle_open;
  // The caller set EDOM before the call: anything but what the library sets.
  if (!v.r.failed_call.empty() ? v.r.error == 0 || v.r.error == EDOM
                               : !(v.r.error == 0 && v.buffer_holds_record) &&
                                     !(v.r.error == EINVAL && invalid_allowed)) {
    violation(Invariant::kErrno, v.name + "errno " + std::to_string(v.r.error) +
                                     " after a call that named '" + v.r.failed_call +
                                     "' as its cause");
  }
}

// A request that never left: no answer, its cause named, every retry made.
void Checker::check_unsent(const CallView& v) {
  std::uint32_t status = v.r.reply.Status;
  if (v.r.records != 0)
    violation(Invariant::kUnsentUnanswered, v.name + "answered, though its request never left");
  if (v.buffer_holds_record && v.handle_open && !(v.closing && v.t.attempts == 0) &&
      status != IP_GENERAL_FAILURE && status != IP_NO_RESOURCES) {
    violation(Invariant::kUnsentUnanswered,
              v.name + "a request that never left gave status " + std::to_string(status));
  }
  if (v.t.attempts > 0 && v.t.only_retryable && v.t.attempts < SEND_ATTEMPTS && !v.closing) {
    violation(Invariant::kSendRetried,
              v.name + "gave up after " + std::to_string(v.t.attempts) +
                  " attempts that met only interruptions and pending errors");
  }
  if (v.t.attempts > 0 && !v.t.only_retryable && v.r.failed_call != "sendmsg") {
    violation(Invariant::kSendRetried,
              v.name + "a refused send names '" + v.r.failed_call + "' as its cause");
  }
}

std::optional<std::uint32_t> Checker::true_answer_status(const AnswerRecord& a) const {
  if (a.plan.forgery != Forgery::kNone || a.plan.cut) return std::nullopt;
  // An echo reply answers only the request sent to its sender (icmp_api.h).
  if (a.plan.message.type == ICMP_TYPE_ECHO_REPLY && a.plan.from != Node::kDestination) {
    return std::nullopt;
  }
  const KernelRow* row = kernel_row(a.plan.message);
  if (row == nullptr) return std::nullopt;
  return kind_ == SocketKind::kRaw ? row->raw_status : row->datagram_status;
}

// The readings the model allows for an answer the call read.
std::vector<Checker::Reading> Checker::readings_of(const CallView& v, const AnswerRecord& a) const {
  std::int64_t mono = a.read_mono >= 0 ? a.read_mono : a.read_at;
  std::int64_t wall = a.read_wall >= 0 ? a.read_wall : mono;
  std::vector<Reading> allowed;
  std::int64_t off = clock_.kernel_offset(a.arrived) - clock_.process_offset(wall);
  bool stamped = a.plan.stamped;
  bool exact = stamped && off == 0;
  // What the library's readings leave unresolved: a stamp off by that much.
  std::int64_t blur = unresolved_step(v.t.sent_gap, a.read_gap);
  std::int64_t stamp = a.arrived - (wall - mono) + off;
  // A shift of this process's wall clock alone that was there before the
  // send and stands at the read, whatever steps came and cancelled out
  // between: the library compares its clocks at those two instants only, so
  // nothing it reads shows the shift, unless it puts the stamp outside the
  // call.
  bool unseen_shift = stamped && !clock_.process_offset_may_differ(v.send, wall) &&
                      stamp >= v.send - blur && stamp <= mono + a.read_gap;
  if (stamped && (std::abs(off) <= blur || unseen_shift)) {
    allowed.push_back(
        {std::max(v.send, std::min(stamp, a.arrived)), std::min(mono, std::max(stamp, a.arrived))});
  }
  if (!exact || clock_.process_stepped(v.send, wall)) allowed.push_back({a.read_at, mono});
  return allowed;
}

bool Checker::read_by_call(const CallView& v, const AnswerRecord& a) const {
  return true_answer_status(a).has_value() && a.read_at >= 0 && a.read_at <= v.t.returned;
}

bool Checker::surely_in_time(const CallView& v, const AnswerRecord& a) const {
  std::vector<Reading> allowed = readings_of(v, a);
  return std::all_of(allowed.begin(), allowed.end(),
                     [&](const Reading& reading) { return reading.latest <= v.deadline; });
}

// Whether the call's own read, once its time was up, stopped where it may
// have: at a packet ahead of the answer on its queue, whose stamp the
// library believes (its clocks agree at the send and at the read) and may
// take for one after the deadline, by what its readings leave unresolved
// or by a shift of this process's clock alone that stood through the call.
// Everything behind that packet on the queue came no earlier, so its stamp
// says as much, and the library rightly reads no further.
bool Checker::late_read_stopped_before(const CallView& v, const AnswerRecord& a) const {
  std::int64_t unresolved = late_read_unresolved(v);
  return std::any_of(v.t.own_reads.begin(), v.t.own_reads.end(), [&](const Track::OwnRead& read) {
    std::int64_t stamp = read.arrived + read.off;
    return read.queue == a.queue && read.arrived <= a.arrived && stamp_believed(v, read) &&
           stamp > v.deadline - unresolved && stamp <= read.read_at + unresolved;
  });
}

// A stamp the library believes: its clocks agree at the send and at the
// read, whatever the kernel's said at the arrival.
bool Checker::stamp_believed(const CallView& v, const Track::OwnRead& read) const {
  return read.stamp_of_arrival && !clock_.process_offset_may_differ(v.send, read.read_at);
}

// No narrower than a monotonic and a wall read on each side.
std::int64_t Checker::late_read_unresolved(const CallView& v) const {
  return unresolved_step(v.t.sent_gap, 2 * scenario_.clock_read_ns);
}

// A record is for an answer the world sent for this request, in time by a
// reading the model allows, with that reading's round trip; and of the
// answers the call read, none that surely counts surely arrived before it (a
// copy the network made, say, arrives after the first).
void Checker::check_record(const CallView& v) {
  const ICMP_ECHO_REPLY& reply = v.r.reply;
  auto earliest = [&](const AnswerRecord& a) {
    std::int64_t at = NEVER;
    for (const Reading& reading : readings_of(v, a)) at = std::min(at, reading.earliest);
    return at;
  };
  auto latest = [&](const AnswerRecord& a) {
    std::int64_t at = 0;
    for (const Reading& reading : readings_of(v, a)) at = std::max(at, reading.latest);
    return at;
  };
  // An answer read before the record's counts against it where the library
  // surely held it before it took the record: one the call read for itself,
  // or one its reader read before it read the record's (a thread hands a
  // packet over before it reads the next). An answer that another thread
  // read after the record's may have come after the call took its record:
  // the call returns as soon as it holds one, and nothing of the world's
  // time need pass in between.
  auto surely_held_before = [&](const AnswerRecord& b, const AnswerRecord& a) {
    bool by_call = b.read_by_caller == b.caller && b.read_by_call == b.call;
    bool same_reader = b.read_by_caller == a.read_by_caller && b.read_by_call == a.read_by_call;
    return read_by_call(v, b) && (by_call || (same_reader && b.read_order < a.read_order));
  };
  auto surely_first = [&](const AnswerRecord& a) {
    return std::none_of(v.t.answers.begin(), v.t.answers.end(), [&](int other) {
      const AnswerRecord& b = answers_[other];
      return &b != &a && surely_held_before(b, a) && surely_in_time(v, b) &&
             latest(b) < earliest(a);
    });
  };
  bool matched = false;
  for (int index : v.t.answers) {
    const AnswerRecord& a = answers_[index];
    if (!read_by_call(v, a) || !surely_first(a)) continue;
    std::size_t room = v.plan.reply_size - sizeof(ICMP_ECHO_REPLY);
    Bytes want_data;
    if (a.plan.message.type == ICMP_TYPE_ECHO_REPLY) {
      want_data.assign(v.t.data.begin(),
                       v.t.data.begin() + static_cast<long>(std::min(room, v.t.data.size())));
    }
    bool rtt_holds = false;
    for (const Reading& reading : readings_of(v, a)) {
      if (reading.earliest > v.deadline) continue;
      auto rtt = [&](std::int64_t at) { return static_cast<std::uint32_t>((at - v.send) / MS); };
      if (reply.RoundTripTime >= rtt(reading.earliest) &&
          reply.RoundTripTime <= rtt(std::min(reading.latest, v.deadline))) {
        rtt_holds = true;
      }
    }
    if (reply.Address == address_of(a.plan.from) && reply.Status == *true_answer_status(a) &&
        reply.Options.Ttl == a.plan.ttl && rtt_holds && v.r.data == want_data) {
      matched = true;
    }
  }
  if (!matched) {
    violation(Invariant::kTrueAnswer,
              v.name + "answered with status " + std::to_string(reply.Status) + " from " +
                  std::to_string(reply.Address) + ", TTL " + std::to_string(reply.Options.Ttl) +
                  ", in " + std::to_string(reply.RoundTripTime) +
                  " ms, which the world did not send in time");
  }
  if (reply.RoundTripTime > v.plan.timeout_ms) {
    violation(Invariant::kTrueAnswer, v.name + "a round trip above the time-out");
  }
}

// A call without a record: no early time-out, no failure without a close,
// and no answer it read in time or that waited in time unread.
void Checker::check_no_record(const CallView& v) {
  std::uint32_t status = v.r.reply.Status;
  if (status == IP_GENERAL_FAILURE && !v.closing) {
    violation(Invariant::kFailsOnlyOnClose, v.name + "a request that left failed without a close");
  }
  if (status == IP_REQ_TIMED_OUT && v.t.returned < v.deadline) {
    violation(Invariant::kNoEarlyTimeOut, v.name + "reported a time-out " +
                                              std::to_string((v.deadline - v.t.returned) / MS) +
                                              " ms early");
  }
  if (v.closing) return;
  for (int index : v.t.answers) {
    const AnswerRecord& a = answers_[index];
    if (!true_answer_status(a)) continue;
    if (read_by_call(v, a)) {
      if (surely_in_time(v, a)) {
        violation(Invariant::kReadAnswerCounts, v.name + "read an answer in time and still gave 0");
        break;
      }
    } else if (a.queued && a.arrived <= v.deadline && !late_read_stopped_before(v, a)) {
      violation(Invariant::kNoAnswerLost, v.name + "lost an answer that arrived " +
                                              std::to_string((a.arrived - v.send) / MS) +
                                              " ms after the send, within its time-out");
      break;
    }
  }
}

}  // namespace icmp::world
