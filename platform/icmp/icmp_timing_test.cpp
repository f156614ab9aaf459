// The rules about time on their own: each row is a send, an arrival and a
// read on the monotonic clock, with the wall clock stepped (for the kernel's
// stamps and this process alike, or for this process alone, as a time shim
// does) or slewed; the row's clock readings and stamp are worked out from
// those events as the kernel and the process would see them.
#include "platform/icmp/icmp_timing.h"

#include <gtest/gtest.h>

#include <vector>

namespace icmp::timing {
namespace {

using Micros = std::int64_t;
constexpr Micros MS = 1000;
constexpr Micros SECOND = 1000 * MS;
constexpr Micros HOUR = 3600 * SECOND;

enum class Seen { kByAll, kByThisProcess };
struct Step {
  Micros at;
  Micros by;
  Seen seen;
};

// The world of one row: the wall clock starts a day after the monotonic
// one, runs slew_ppm fast, and steps as steps say.
struct Clocks {
  std::vector<Step> steps;
  int slew_ppm = 0;

  Micros kernel_wall(Micros t) const {
    Micros wall = t + 24 * HOUR + t * slew_ppm / 1000000;
    for (const Step& s : steps) {
      if (s.seen == Seen::kByAll && s.at <= t) wall += s.by;
    }
    return wall;
  }
  Micros process_wall(Micros t) const {
    Micros wall = kernel_wall(t);
    for (const Step& s : steps) {
      if (s.seen == Seen::kByThisProcess && s.at <= t) wall += s.by;
    }
    return wall;
  }
};

Clock::time_point at(Micros t) { return Clock::time_point(std::chrono::microseconds(t)); }

timespec timespec_of(Micros t) { return {static_cast<time_t>(t / SECOND), (t % SECOND) * 1000}; }

ClockReading reading(const Clocks& clocks, Micros t) {
  return clock_reading(at(t), timespec_of(clocks.process_wall(t)));
}

enum class Stamp { kStamped, kMissing };

Arrival arrival(const Clocks& clocks, Micros arrived, Micros read, Stamp stamp) {
  Arrival a;
  if (stamp == Stamp::kStamped) a.stamp = timespec_of(clocks.kernel_wall(arrived));
  a.received = reading(clocks, read);
  return a;
}

Micros micros(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// When a packet arrived

TEST(IcmpTiming, AStampIsBelievedOnlyWhereNothingSaysTheClocksParted) {
  struct Row {
    const char* name;
    Clocks clocks;
    Micros sent, arrived, read;
    Stamp stamp;
    Micros want;  // the arrival taken
  };
  constexpr Micros S = 100 * MS, A = 105 * MS, R = 110 * MS;
  constexpr Seen ALL = Seen::kByAll, US = Seen::kByThisProcess;
  const Row rows[] = {
      {"no step", {}, S, A, R, Stamp::kStamped, A},
      {"a missing stamp: the read", {}, S, A, R, Stamp::kMissing, R},
      // Steps that the kernel sees too, before the send: the stamps follow.
      {"1 ms forward before the send", {{{50 * MS, MS, ALL}}}, S, A, R, Stamp::kStamped, A},
      {"1 h back before the send", {{{50 * MS, -HOUR, ALL}}}, S, A, R, Stamp::kStamped, A},
      // Between the send and the arrival: the stamp is right, but a step
      // beyond the tolerance cannot be told from one between the arrival
      // and the read.
      {"1 ms forward after the send", {{{102 * MS, MS, ALL}}}, S, A, R, Stamp::kStamped, A},
      {"100 ms forward after the send", {{{102 * MS, 100 * MS, ALL}}}, S, A, R, Stamp::kStamped, R},
      {"1 s back after the send", {{{102 * MS, -SECOND, ALL}}}, S, A, R, Stamp::kStamped, R},
      {"1 h forward after the send", {{{102 * MS, HOUR, ALL}}}, S, A, R, Stamp::kStamped, R},
      // Between the arrival and the read: within the tolerance the stamp is
      // off by the step; beyond it the read counts.
      {"1 ms forward before the read", {{{107 * MS, MS, ALL}}}, S, A, R, Stamp::kStamped, A - MS},
      {"1 ms back before the read", {{{107 * MS, -MS, ALL}}}, S, A, R, Stamp::kStamped, A + MS},
      {"100 ms back before the read", {{{107 * MS, -100 * MS, ALL}}}, S, A, R, Stamp::kStamped, R},
      {"1 h back before the read", {{{107 * MS, -HOUR, ALL}}}, S, A, R, Stamp::kStamped, R},
      // The dangerous one: a late answer whose stamp, read on the stepped
      // clock, would still lie after the send and so seem in time.
      {"100 ms forward before a late read",
       {{{250 * MS, 100 * MS, ALL}}},
       S,
       205 * MS,
       300 * MS,
       Stamp::kStamped,
       300 * MS},
      // Steps this process alone sees, before the send: every stamp is off
      // by the step, which shows beyond the tolerance as a stamp before the
      // send or after the read.
      {"1 ms forward, this process only", {{{0, MS, US}}}, S, A, R, Stamp::kStamped, A - MS},
      {"100 ms forward, this process only", {{{0, 100 * MS, US}}}, S, A, R, Stamp::kStamped, R},
      {"1 s forward, this process only", {{{0, SECOND, US}}}, S, A, R, Stamp::kStamped, R},
      {"1 s back, this process only", {{{0, -SECOND, US}}}, S, A, R, Stamp::kStamped, R},
      {"1 h forward, this process only", {{{0, HOUR, US}}}, S, A, R, Stamp::kStamped, R},
      {"1 h back, this process only", {{{0, -HOUR, US}}}, S, A, R, Stamp::kStamped, R},
      {"100 ms back, this process only, after the send",
       {{{102 * MS, -100 * MS, US}}},
       S,
       A,
       R,
       Stamp::kStamped,
       R},
      // Within the tolerance before the send, the packet came with it.
      {"came with the send", {{{0, MS, US}}}, S, S + 500, R, Stamp::kStamped, S},
      // Slews: what adjtime moves the clocks apart by over a long wait is
      // allowed; a faster drift is a step.
      {"a 500 ppm slew over 5 s",
       {{}, 500},
       S,
       S + 5 * SECOND,
       S + 5 * SECOND + MS,
       Stamp::kStamped,
       S + 5 * SECOND},
      {"a 3000 ppm drift over 5 s",
       {{}, 3000},
       S,
       S + 5 * SECOND,
       S + 5 * SECOND + MS,
       Stamp::kStamped,
       S + 5 * SECOND + MS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Arrival a = arrival(row.clocks, row.arrived, row.read, row.stamp);
    ClockReading sent = reading(row.clocks, row.sent);
    // Within a microsecond: the slew moves the stamp by less.
    EXPECT_NEAR(micros(arrival_time(a, sent)), row.want, 1);
    EXPECT_LE(micros(arrival_time(a, sent)), row.read);
  }
}

// A time shim moves this process's wall clock by a second: an answer at
// 5 ms of a 30 ms time-out, to a request whose sequence number went out
// 10.5 s before, still counts, at its read.
TEST(IcmpTiming, AShiftOfThisProcessClockAloneLosesNoAnswer) {
  Clocks shim{{{0, SECOND, Seen::kByThisProcess}}};
  Micros sent = 10500 * MS;
  Arrival a = arrival(shim, sent + 5 * MS, sent + 6 * MS, Stamp::kStamped);
  ClockReading send = reading(shim, sent);
  Clock::time_point arrived = arrival_time(a, send);
  EXPECT_TRUE(answered_in_time(arrived, send, std::chrono::milliseconds(30)));
  EXPECT_EQ(round_trip_ms(arrived, send), 6u);
}

// The wall clock read between two monotonic reads gives the offset at their
// midpoint: off by half their gap at most, however long the thread was away
// between them, and exactly where the wall read lay in the middle.
TEST(IcmpTiming, ABracketedReadingIsOffByHalfItsGapAtMost) {
  struct Row {
    const char* name;
    Micros before, wall_read, after;
  } rows[] = {
      {"reads a microsecond apart", 100, 101, 102},
      {"preempted before the wall read", 100, 3100, 3102},
      {"preempted after the wall read", 100, 102, 3102},
  };
  Clocks clocks;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::chrono::nanoseconds offset = bracketed_offset(
        at(row.before), timespec_of(clocks.process_wall(row.wall_read)), at(row.after));
    std::chrono::nanoseconds truth = std::chrono::microseconds(24 * HOUR);
    std::chrono::nanoseconds error = offset > truth ? offset - truth : truth - offset;
    EXPECT_LE(error, std::chrono::microseconds(row.after - row.before) / 2);
  }
}

TEST(IcmpTiming, AnAnswerCountsUpToTheDeadlineItself) {
  ClockReading sent{at(100 * MS), {}};
  auto timeout = std::chrono::milliseconds(30);
  EXPECT_EQ(deadline(sent, timeout), at(130 * MS));
  EXPECT_TRUE(answered_in_time(at(130 * MS), sent, timeout));
  EXPECT_FALSE(answered_in_time(at(130 * MS + 1), sent, timeout));
  EXPECT_EQ(round_trip_ms(at(129 * MS + 999), sent), 29u);
  EXPECT_EQ(round_trip_ms(at(99 * MS), sent), 0u);
}

// ---------------------------------------------------------------------------
// Where a late read stops

TEST(IcmpTiming, ALateReadStopsOnlyAtAPacketThatSurelyCameAfterTheDeadline) {
  struct Row {
    const char* name;
    Clocks clocks;
    Micros arrived, read;
    Stamp stamp;
    bool ends;
  };
  // Sent at 100 ms with a 30 ms time-out: the deadline is 130 ms.
  constexpr Seen ALL = Seen::kByAll, US = Seen::kByThisProcess;
  const Row rows[] = {
      {"came in time", {}, 120 * MS, 135 * MS, Stamp::kStamped, false},
      {"came after the deadline", {}, 131 * MS, 135 * MS, Stamp::kStamped, true},
      {"no stamp", {}, 131 * MS, 135 * MS, Stamp::kMissing, false},
      // A step between the send and the read throws doubt on every stamp.
      {"1 h back after the arrival",
       {{{125 * MS, -HOUR, ALL}}},
       120 * MS,
       135 * MS,
       Stamp::kStamped,
       false},
      {"1 h forward after the arrival",
       {{{125 * MS, HOUR, ALL}}},
       120 * MS,
       135 * MS,
       Stamp::kStamped,
       false},
      // Before the send: a packet that came before the step ahead in the
      // queue has a stamp far from the read.
      {"1 h back before the send, a packet from before it",
       {{{50 * MS, -HOUR, ALL}}},
       40 * MS,
       135 * MS,
       Stamp::kStamped,
       false},
      {"100 ms back, this process only",
       {{{0, -100 * MS, US}}},
       120 * MS,
       135 * MS,
       Stamp::kStamped,
       false},
      // Read long after the deadline, foreign packets ahead of the answer.
      {"read 10 s late, a packet in time", {}, 125 * MS, 10 * SECOND, Stamp::kStamped, false},
      {"read 10 s late, a packet after the deadline",
       {},
       131 * MS,
       10 * SECOND,
       Stamp::kStamped,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ClockReading sent = reading(row.clocks, 100 * MS);
    Arrival a = arrival(row.clocks, row.arrived, row.read, row.stamp);
    EXPECT_EQ(ends_late_receive(a, sent, deadline(sent, std::chrono::milliseconds(30))), row.ends);
  }
}

// ---------------------------------------------------------------------------
// Sequence numbers

TEST(IcmpTiming, APacketReadBeforeTheRequestLeftIsTheEarlierRequests) {
  std::optional<ClockReading> sent = ClockReading{at(100 * MS), {}};
  EXPECT_TRUE(earlier_requests(at(100 * MS), std::nullopt)) << "not sent yet";
  EXPECT_TRUE(earlier_requests(at(100 * MS - 1), sent));
  EXPECT_FALSE(earlier_requests(at(100 * MS), sent));
  EXPECT_FALSE(earlier_requests(at(200 * MS), sent));
}

TEST(IcmpTiming, ASequenceNumberRestsTenSecondsAfterItsCallReturned) {
  Clock::time_point released = at(5 * SECOND);
  EXPECT_TRUE(sequence_rested(Clock::time_point(), at(0))) << "never used";
  EXPECT_FALSE(sequence_rested(released, released));
  EXPECT_FALSE(sequence_rested(released, at(15 * SECOND - 1)));
  EXPECT_TRUE(sequence_rested(released, at(15 * SECOND)));
}

}  // namespace
}  // namespace icmp::timing
