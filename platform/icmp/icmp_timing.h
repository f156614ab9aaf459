// When a packet arrived, and whether it answers a call in time: every rule of
// the ICMP library about time, as pure functions of the clock readings the
// library took (no system calls, no locks, no state).
//
// The model. The monotonic clock orders what the library does itself: a
// send, a receive, a deadline. Nothing steps it, though NTP may slew it like the
// wall clock (adjtime(3)). The kernel stamps a received packet on the wall
// clock instead (SO_TIMESTAMPNS, socket(7)), and the wall clock can be
// stepped at any moment; a process may even see a wall clock of its own (a
// time shim preloaded into it) that the kernel's stamps do not follow. So the
// library reads both clocks right before each send and right after each
// receive (a ClockReading, whose offset is the wall clock's distance from the
// monotonic one; the wall clock read between two reads of the monotonic
// one, again where the thread was preempted between them, so that a pause
// of the thread is not taken for a step), and turns a stamp into monotonic time with the offset of
// its receive. It believes that time only where nothing says the clocks parted:
//   - the offset at the receive lies within the allowance of the offset at the
//     send: STEP_TOLERANCE, the gap that two clock reads a moment apart leave
//     between them, plus what a slew of SLEW_PPM can move the clocks apart by
//     over the wait;
//   - the stamp lies no earlier than the send, less that allowance (within it
//     the packet came with the send), and no later than the receive, plus the
//     tolerance.
// Otherwise the packet arrived when it was received: never earlier than the
// truth, so a doubtful stamp can make an answer late, never a late one timely.
//
// A packet received before a request left is no answer to it: it came for the
// request that had the sequence number before, whose answers look alike on
// the wire. A call whose number was used before therefore receives what
// has arrived before it sends, and a number rests SEQUENCE_REST after the call
// that had it returned, so that a late answer to that call cannot come
// after the next one's send. Neither rule needs a stamp.
#ifndef HOPTRACE_PLATFORM_ICMP_ICMP_TIMING_H_
#define HOPTRACE_PLATFORM_ICMP_ICMP_TIMING_H_

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace icmp::timing {

// The monotonic clock (the same as icmp_system.h's Clock).
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::nanoseconds STEP_TOLERANCE = std::chrono::milliseconds(1);
inline constexpr int SLEW_PPM = 1000;
inline constexpr std::chrono::seconds SEQUENCE_REST{10};

// Both clocks read at one moment: the monotonic time, and the wall clock
// minus the monotonic clock then.
struct ClockReading {
  Clock::time_point at;
  std::chrono::nanoseconds wall_offset{0};
};
ClockReading clock_reading(Clock::time_point monotonic, const timespec& wall);

// The wall clock's offset from the monotonic one, from a wall clock read
// between two monotonic reads, before and after: taken at their midpoint,
// so it is off by half their gap at most, and a thread preempted between
// the reads shows as a wide gap rather than as a step.
std::chrono::nanoseconds bracketed_offset(Clock::time_point before, const timespec& wall,
                                          Clock::time_point after);

// The widest gap between the two monotonic reads of a bracketed reading
// that the library takes as it is; a wider one is read again, up to
// BRACKET_TRIES times, and the narrowest kept.
inline constexpr std::chrono::microseconds BRACKET_GAP{100};
inline constexpr int BRACKET_TRIES = 8;

// One packet received from the socket: the kernel's stamp, if it came, and
// the clocks right after the receive.
struct Arrival {
  std::optional<timespec> stamp;
  ClockReading received;
};

// The stamp of arrival in monotonic time, where it is believed for a request
// sent at sent (see the model); nothing where it is missing or doubtful.
// Never later than the receive.
std::optional<Clock::time_point> believed_stamp(const Arrival& arrival, const ClockReading& sent);

// When the packet of arrival came, for a request sent at sent: its believed
// stamp, the send itself where that lies before it, else the receive.
Clock::time_point arrival_time(const Arrival& arrival, const ClockReading& sent);

// The last moment at which an answer to a request sent at sent counts.
Clock::time_point deadline(const ClockReading& sent, std::chrono::milliseconds timeout);

// Whether an answer that arrived at arrived counts for a request sent at
// sent with timeout.
bool answered_in_time(Clock::time_point arrived, const ClockReading& sent,
                      std::chrono::milliseconds timeout);

// The round trip in whole milliseconds, from the send to arrived.
std::uint32_t round_trip_ms(Clock::time_point arrived, const ClockReading& sent);

// Whether a receive that a call makes after its deadline, for a request sent at
// sent, stops after the packet of arrival: only where its believed stamp says
// it came after the deadline, so that everything behind it did too. A packet
// whose time is in doubt ends no receive.
bool ends_late_receive(const Arrival& arrival, const ClockReading& sent,
                       Clock::time_point deadline);

// Whether a packet received at received_at came for the request that had the
// sequence number before: where the request of this call has not left yet
// (sent empty) or left after it.
bool earlier_requests(Clock::time_point received_at, const std::optional<ClockReading>& sent);

// Whether a sequence number whose last call returned at released (the
// clock's epoch for one never used) may go to a new call at now.
bool sequence_rested(Clock::time_point released, Clock::time_point now);

}  // namespace icmp::timing

#endif  // HOPTRACE_PLATFORM_ICMP_ICMP_TIMING_H_
