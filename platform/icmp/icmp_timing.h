// When a packet arrived, and whether it answers a call in time: every rule of
// the ICMP library about time, as pure functions of the clock readings the
// library took (no system calls, no locks, no state; the clocks themselves
// are read through the clock_gettime that the caller hands in: the kernel's,
// or a simulated world's).
//
// The model. The monotonic clock orders what the library does itself: a
// send, a receive, a deadline. Nothing steps it. The library reads it from
// the kernel (see below), and that reading alone says when a call's time is
// up: never a timed wait's verdict, which the C++ library reads from the C
// library's clock, where a preload may move it either way. The kernel stamps a packet
// it receives on the wall clock instead (SO_TIMESTAMPNS, socket(7)); an
// error-queue entry that it makes itself, for a send that failed, it stamps
// when the entry is read, so that only the stamp of a packet it received
// tells an arrival. Both clocks are the one timekeeper's: a slew (adjtime(3),
// NTP) changes the rate of both together and never moves them apart, so
// that the wall clock's offset from the monotonic one changes only at a step
// (clock_settime, a leap second, a resume from suspend), which may come at
// any moment. The library reads the clocks from the kernel itself, past
// anything preloaded into the process, so that its wall clock is the one the
// stamps are on.
//
// So the library reads both clocks right before each send and right after
// each receive (read_clocks): a ClockReading, whose offset is the wall
// clock's distance from the monotonic one, taken with the wall clock read
// between two reads of the monotonic one. The offset is off by half the gap
// between those two reads at most, however long the thread was preempted
// between them; a gap wider than BRACKET_GAP is read again, up to
// BRACKET_TRIES times, and the narrowest kept. The send's reading stands at
// the last monotonic read, nearest the send; the receive's at the first,
// nearest the receive. Two readings' offsets then differ by no more than
// half the sum of their gaps unless the wall clock stepped between them
// (unresolved): anything more is a step.
//
// A stamp turned into monotonic time with the offset of its receive is
// believed only where nothing says the clocks parted:
//   - the offsets at the send and at the receive differ by no more than
//     the readings themselves leave unresolved;
//   - the stamp lies no earlier than the send, less that (within it the
//     packet came with the send), and no later than the receive, plus half
//     the receive reading's gap.
// Otherwise the packet arrived when it was received: never earlier than the
// truth, so a doubtful stamp can make an answer late, never a late one timely.
// A step too small to show beside what the readings leave unresolved (up to
// the sum of their gaps: microseconds where the thread ran on) can shift a
// believed stamp by as much.
//
// Of several answers to one request that arrived in time, the first to
// arrive is the answer, by the times above: one read later takes the place
// of one read before it only where it arrived earlier, which a doubtful
// stamp, taken for the moment of the read, can never make it.
//
// A packet received before a request left is no answer to it: it came for the
// request that had the sequence number before, whose answers look alike on
// the wire. A call whose number was used before therefore receives what
// has arrived before it sends, and a number rests SEQUENCE_REST after the call
// that had it returned, so that a late answer to that call, delayed by less
// than the rest, cannot come after the next one's send; one delayed longer
// than that looks like an answer to the next call. Neither rule needs a
// stamp.
#ifndef HOPTRACE_PLATFORM_ICMP_ICMP_TIMING_H_
#define HOPTRACE_PLATFORM_ICMP_ICMP_TIMING_H_

#include <time.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace icmp::timing {

// The monotonic clock (the same as icmp_system.h's Clock).
using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds SEQUENCE_REST{10};

// The widest gap between the two monotonic reads of a bracketed reading
// that the library takes as it is; a wider one is read again, up to
// BRACKET_TRIES times, and the narrowest kept.
inline constexpr std::chrono::microseconds BRACKET_GAP{100};
inline constexpr int BRACKET_TRIES = 8;

// Both clocks read at one moment: the monotonic time, the wall clock minus
// the monotonic clock then, and the gap between the two monotonic reads that
// bracketed the wall read (the offset is off by half of it at most).
struct ClockReading {
  Clock::time_point at;
  std::chrono::nanoseconds wall_offset{0};
  Clock::duration gap{0};
};

// The wall clock's offset from the monotonic one, from a wall clock read
// between two monotonic reads, before and after: taken at their midpoint,
// so it is off by half their gap at most, and a thread preempted between
// the reads shows as a wide gap rather than as a step.
std::chrono::nanoseconds bracketed_offset(Clock::time_point before, const timespec& wall,
                                          Clock::time_point after);

// Where the clocks are read: a clock_gettime(2).
using ClockSource = int (*)(clockid_t clock, timespec* now);

// The monotonic clock as a time point (steady_clock counts CLOCK_MONOTONIC
// in libstdc++, so the points compare with the deadlines a condition
// variable waits for), and the wall clock, read from source.
Clock::time_point monotonic_now(ClockSource source);
timespec wall_now(ClockSource source);

// Which event a reading is for: right before a send, or right after a
// receive.
enum class ReadingFor { kSend, kReceive };

// Reads both clocks from source as the model says: bracketed, read again
// while the gap is wider than BRACKET_GAP, the narrowest kept; at the last
// monotonic read for a send, the first for a receive.
ClockReading read_clocks(ReadingFor event, ClockSource source);

// How far the offsets of readings a and b may differ with no step between
// them: half the sum of their gaps, and a nanosecond each for the midpoint's
// rounding.
std::chrono::nanoseconds unresolved(const ClockReading& a, const ClockReading& b);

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

// Whether a call whose deadline is deadline has run out of time at now (the
// library's own clock).
bool time_is_up(Clock::time_point now, Clock::time_point deadline);

// Whether an answer that arrived at arrived counts for a request sent at
// sent with timeout.
bool answered_in_time(Clock::time_point arrived, const ClockReading& sent,
                      std::chrono::milliseconds timeout);

// Whether an answer that arrived at arrived takes the place of the one that
// arrived at answered_at as the answer of their request: the earlier one is.
bool arrived_first(Clock::time_point arrived, Clock::time_point answered_at);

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
