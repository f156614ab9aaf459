// The rules about time on their own: each row is a send, an arrival and a
// read on the monotonic clock, with the wall clock stepped (for the kernel's
// stamps and this process alike, or for this process alone); the row's clock
// readings and stamp are worked out from those events as the kernel and the
// process would see them. A slew moves both clocks together and so leaves no
// trace in a row.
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
// one and steps as steps say.
struct Clocks {
  std::vector<Step> steps;

  Micros kernel_wall(Micros t) const {
    Micros wall = t + 24 * HOUR;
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

// Each reading's two monotonic reads lie GAP apart, the wall read between
// them at t: the offsets of two readings may differ by GAP with no step.
constexpr Micros GAP = 4;

ClockReading reading(const Clocks& clocks, Micros t) {
  Clock::time_point before = at(t - GAP / 2), after = at(t + GAP / 2);
  return {at(t), bracketed_offset(before, timespec_of(clocks.process_wall(t)), after),
          after - before};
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
      // that shows beside the readings' gaps cannot be told from one
      // between the arrival and the read.
      {"3 us forward after the send", {{{102 * MS, 3, ALL}}}, S, A, R, Stamp::kStamped, A},
      {"5 us forward after the send", {{{102 * MS, 5, ALL}}}, S, A, R, Stamp::kStamped, R},
      {"1 ms forward after the send", {{{102 * MS, MS, ALL}}}, S, A, R, Stamp::kStamped, R},
      {"100 ms forward after the send", {{{102 * MS, 100 * MS, ALL}}}, S, A, R, Stamp::kStamped, R},
      {"1 s back after the send", {{{102 * MS, -SECOND, ALL}}}, S, A, R, Stamp::kStamped, R},
      {"1 h forward after the send", {{{102 * MS, HOUR, ALL}}}, S, A, R, Stamp::kStamped, R},
      // Between the arrival and the read: within what the readings leave
      // unresolved the stamp is off by the step; beyond it the read counts,
      // however small the step (a millisecond is no slew: a slew never
      // moves the clocks apart).
      {"3 us forward before the read", {{{107 * MS, 3, ALL}}}, S, A, R, Stamp::kStamped, A - 3},
      {"3 us back before the read", {{{107 * MS, -3, ALL}}}, S, A, R, Stamp::kStamped, A + 3},
      {"1 ms forward before the read", {{{107 * MS, MS, ALL}}}, S, A, R, Stamp::kStamped, R},
      {"1 ms back before the read", {{{107 * MS, -MS, ALL}}}, S, A, R, Stamp::kStamped, R},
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
      // Within what the readings leave unresolved before the send, the
      // packet came with the send.
      {"came with the send", {{{0, 3, US}}}, S, S + 1, R, Stamp::kStamped, S},
      // Steps as small as what a slew of 1000 ppm would drift over the
      // wait: a late answer read timely, were they taken for a slew.
      {"+1 ms over a 10 ms wait",
       {{{115 * MS, MS, ALL}}},
       S,
       S + 11 * MS,
       S + 20 * MS,
       Stamp::kStamped,
       S + 20 * MS},
      {"+4 ms over a 3 s wait",
       {{{S + 3005 * MS, 4 * MS, ALL}}},
       S,
       S + 3004 * MS,
       S + 3010 * MS,
       Stamp::kStamped,
       S + 3010 * MS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Arrival a = arrival(row.clocks, row.arrived, row.read, row.stamp);
    ClockReading sent = reading(row.clocks, row.sent);
    // Within a microsecond: the midpoint of a reading rounds.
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

// Clocks read by the list: each monotonic read takes the next of mono, each
// wall read gives the monotonic time of the last read less a day's offset.
std::vector<Micros> g_mono;
std::size_t g_next = 0;
Micros g_last = 0;
int scripted_clock_gettime(clockid_t clock, timespec* now) {
  if (clock == CLOCK_MONOTONIC) {
    g_last = g_next < g_mono.size() ? g_mono[g_next++] : g_mono.back();
    *now = timespec_of(g_last);
  } else {
    *now = timespec_of(g_last + 1 + 24 * HOUR);
  }
  return 0;
}

// A send's reading stands at its last monotonic read, a receive's at its
// first; a bracket wider than BRACKET_GAP is read again, up to BRACKET_TRIES
// times, and the narrowest kept with its gap.
TEST(IcmpTiming, ClocksAreReadAgainWhileTheBracketIsWideAndTheNarrowestKept) {
  struct Row {
    const char* name;
    std::vector<Micros> mono;
    ReadingFor event;
    Micros want_at, want_gap;
    std::size_t want_reads;
  } rows[] = {
      {"narrow at once, for a send", {100, 102}, ReadingFor::kSend, 102, 2, 2},
      {"narrow at once, for a receive", {100, 102}, ReadingFor::kReceive, 100, 2, 2},
      {"preempted once", {100, 3100, 3102}, ReadingFor::kSend, 3102, 2, 3},
      {"preempted once, for a receive", {100, 3100, 3102}, ReadingFor::kReceive, 100, 2, 3},
      {"wide every time: the narrowest of the tries",
       {0, 1000, 1500, 2500, 3500, 4500, 5500, 6500, 7500},
       ReadingFor::kSend,
       7500,
       500,
       static_cast<std::size_t>(BRACKET_TRIES) + 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    g_mono = row.mono;
    g_next = 0;
    ClockReading got = read_clocks(row.event, scripted_clock_gettime);
    EXPECT_EQ(micros(got.at), row.want_at);
    EXPECT_EQ(got.gap, std::chrono::microseconds(row.want_gap));
    EXPECT_EQ(g_next, row.want_reads);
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
  // The wait for it ends there, by the library's clock, and not before.
  EXPECT_FALSE(time_is_up(at(130 * MS - 1), deadline(sent, timeout)));
  EXPECT_TRUE(time_is_up(at(130 * MS), deadline(sent, timeout)));
}

// Of two answers in time, the earlier arrival is the answer, whichever was
// read first; one that arrived at the same moment takes no one's place.
TEST(IcmpTiming, AnAnswerTakesThePlaceOfAnotherOnlyWhereItArrivedEarlier) {
  EXPECT_TRUE(arrived_first(at(3 * MS), at(5 * MS)));
  EXPECT_FALSE(arrived_first(at(5 * MS), at(3 * MS)));
  EXPECT_FALSE(arrived_first(at(3 * MS), at(3 * MS)));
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
      {"came at the deadline itself", {}, 130 * MS, 135 * MS, Stamp::kStamped, false},
      {"came a microsecond after it", {}, 130 * MS + 1, 135 * MS, Stamp::kStamped, true},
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
