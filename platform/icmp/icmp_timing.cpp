/*
 * Turns clock readings and kernel stamps into decisions about arrivals, deadlines and reuse of
 * sequence numbers. A ClockReading from read_clocks at the send and another in the Arrival meet in
 * believed_stamp, which returns a monotonic time or nothing. arrival_time substitutes the receive
 * for a missing result, and its time point feeds the deadline and round-trip checks. No state is
 * kept between calls.
 */
#include "platform/icmp/icmp_timing.h"

#include <algorithm>

namespace icmp::timing {
namespace {

std::chrono::nanoseconds to_duration(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

Clock::time_point monotonic_now(ClockSource source) {
  timespec t{};
  source(CLOCK_MONOTONIC, &t);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(to_duration(t)));
}

timespec wall_now(ClockSource source) {
  timespec t{};
  source(CLOCK_REALTIME, &t);
  return t;
}

std::chrono::nanoseconds bracketed_offset(Clock::time_point before, const timespec& wall,
                                          Clock::time_point after) {
  Clock::time_point middle = before + (after - before) / 2;
  // With monotonic reads at 100 and 3102 us and the wall read at 3100, the midpoint is 1601, so
  // the offset comes out 1499 us too large, within half the gap, 1501.
  return to_duration(wall) - middle.time_since_epoch();
}

ClockReading read_clocks(ReadingFor event, ClockSource source) {
  Clock::time_point first = monotonic_now(source);
  Clock::time_point before = first;
  timespec wall_read = wall_now(source);
  Clock::time_point after = monotonic_now(source);
  ClockReading reading{after, bracketed_offset(before, wall_read, after), after - before};
  for (int tries = 1; tries < BRACKET_TRIES && reading.gap > BRACKET_GAP; ++tries) {
    // The last read opens the next bracket, so a retry costs one monotonic read. Reads of 100,
    // 3100 and 3102 us give gaps of 3000, then 2; a receive still stands at 100, a send at 3102.
    before = after;
    wall_read = wall_now(source);
    after = monotonic_now(source);
    if (after - before < reading.gap) {
      reading.gap = after - before;
      reading.wall_offset = bracketed_offset(before, wall_read, after);
    }
  }
  reading.at = event == ReadingFor::kReceive ? first : after;
  return reading;
}

std::chrono::nanoseconds unresolved(const ClockReading& a, const ClockReading& b) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(a.gap + b.gap) / 2 +
         std::chrono::nanoseconds(2);
}

std::optional<Clock::time_point> believed_stamp(const Arrival& arrival, const ClockReading& sent) {
  if (!arrival.stamp) return std::nullopt;
  std::chrono::nanoseconds allowed = unresolved(sent, arrival.received);
  std::chrono::nanoseconds drift = arrival.received.wall_offset - sent.wall_offset;
  if (drift > allowed || -drift > allowed) return std::nullopt;
  auto stamped = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      to_duration(*arrival.stamp) - arrival.received.wall_offset));
  // A wall clock shifted equally at both readings leaves drift at zero, so only this range can
  // expose it.
  if (stamped < sent.at - allowed ||
      stamped > arrival.received.at + arrival.received.gap / 2 + std::chrono::nanoseconds(1)) {
    return std::nullopt;
  }
  // The upper bound admits stamps slightly past the receive; the clamp keeps them from outrunning
  // it.
  return std::min(stamped, arrival.received.at);
}

Clock::time_point arrival_time(const Arrival& arrival, const ClockReading& sent) {
  std::optional<Clock::time_point> stamped = believed_stamp(arrival, sent);
  if (!stamped) return arrival.received.at;
  // Within what the clocks may disagree by, the packet came with the send.
  return std::max(*stamped, sent.at);
}

Clock::time_point deadline(const ClockReading& sent, std::chrono::milliseconds timeout) {
  return sent.at + timeout;
}

bool time_is_up(Clock::time_point now, Clock::time_point deadline) { return now >= deadline; }

bool answered_in_time(Clock::time_point arrived, const ClockReading& sent,
                      std::chrono::milliseconds timeout) {
  return arrived <= deadline(sent, timeout);
}

bool arrived_first(Clock::time_point arrived, Clock::time_point answered_at) {
  return arrived < answered_at;
}

std::uint32_t round_trip_ms(Clock::time_point arrived, const ClockReading& sent) {
  // Clamped before the unsigned cast, where a negative wait would become a huge count.
  auto waited = std::max(arrived - sent.at, Clock::duration::zero());
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(waited).count());
}

bool ends_late_receive(const Arrival& arrival, const ClockReading& sent,
                       Clock::time_point deadline) {
  std::optional<Clock::time_point> stamped = believed_stamp(arrival, sent);
  // Uses the stamp alone: arrival_time's fallback, the receive, would itself lie past the
  // deadline.
  return stamped && *stamped > deadline;
}

bool earlier_requests(Clock::time_point received_at, const std::optional<ClockReading>& sent) {
  return !sent || received_at < sent->at;
}

bool sequence_rested(Clock::time_point released, Clock::time_point now) {
  return released == Clock::time_point() || now - released >= SEQUENCE_REST;
}

}  // namespace icmp::timing
