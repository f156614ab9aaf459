// The ICMP library through its entry points (calls that already wait are
// registered directly), in the simulated world of icmp_world.h: each test
// is a scenario at the edge of time (an answer at the deadline, a receiver
// that is slow to read, a clock that steps, memory that runs out between
// two steps), and every call of every run, the last one too, is also held
// to the world's general checks.
#include "platform/icmp/testing/icmp_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <latch>
#include <string>
#include <thread>

#include "platform/icmp/icmp_socket.h"

namespace icmp::world {
namespace {

std::string kind_name(SocketKind kind) { return kind == SocketKind::kRaw ? "raw" : "datagram"; }

// A scenario over one socket kind: the datagram socket, or a raw one where
// the datagram kind is refused.
Scenario over(SocketKind kind) {
  Scenario scenario;
  if (kind == SocketKind::kRaw) scenario.datagram_error = EACCES;
  return scenario;
}

Call call_with(std::uint32_t timeout_ms, std::vector<Answer> answers) {
  Call call;
  call.timeout_ms = timeout_ms;
  call.answers = std::move(answers);
  return call;
}

// An answer from whom it comes in a lab: the destination's echo reply and
// Port Unreachable, a router's other errors.
Answer answer(Message message, Millis delay) {
  Answer a;
  a.message = message;
  a.from =
      message == ECHO_REPLY || message == PORT_UNREACHABLE ? Node::kDestination : Node::kRouter;
  a.delay = delay;
  return a;
}

// Runs scenario and fails the test on every violation the world found.
Outcome run_checked(const Scenario& scenario) {
  Outcome outcome = run(scenario);
  for (const Violation& v : outcome.violations) ADD_FAILURE() << v.text();
  return outcome;
}

// The same for a scenario of one call, whose result it gives.
CallResult run_one(Scenario scenario, const Call& call) {
  scenario.callers = {Caller{{call}}};
  Outcome outcome = run_checked(scenario);
  EXPECT_TRUE(outcome.opened);
  if (outcome.results.empty() || outcome.results[0].empty()) return {};
  return outcome.results[0][0];
}

const SocketKind BOTH_KINDS[] = {SocketKind::kDatagram, SocketKind::kRaw};

// ---------------------------------------------------------------------------
// At the time-out

TEST(IcmpWorld, AnAnswerCountsExactlyWhenItArrivedWithinTheTimeOut) {
  struct Row {
    const char* name;
    Message message;
    Millis delay;
    Millis noticed_late;  // the receiver hears of it this much later
    Millis wakes_late;    // the calling thread wakes this much after its deadline
    std::uint32_t records;
    std::uint32_t round_trip;
  } rows[] = {
      {"in time", ECHO_REPLY, 4, 0, 0, 1, 4},
      {"at the deadline itself", ECHO_REPLY, 10, 0, 0, 1, 10},
      {"a millisecond after it", ECHO_REPLY, 11, 0, 0, 0, 0},
      // The call's thread was slow to wake; the receiver read the late
      // answer meanwhile.
      {"late, while the call oversleeps", ECHO_REPLY, 50, 0, 60, 0, 0},
      {"a late Time Exceeded", TIME_EXCEEDED, 50, 0, 60, 0, 0},
      // The whole process stopped (SIGSTOP) and resumed after the deadline:
      // the answer waits in the kernel, read neither by the receiver nor by
      // the call yet.
      {"in time, read after the deadline", ECHO_REPLY, 3, 40, 30, 1, 3},
      {"a Time Exceeded in time, read after it", TIME_EXCEEDED, 3, 40, 30, 1, 3},
  };
  for (SocketKind kind : BOTH_KINDS) {
    for (const Row& row : rows) {
      SCOPED_TRACE(kind_name(kind) + ": " + row.name);
      Answer a = answer(row.message, row.delay);
      a.noticed_late = row.noticed_late;
      Call call = call_with(10, {a});
      call.wakes_late = row.wakes_late;
      CallResult result = run_one(over(kind), call);
      EXPECT_EQ(result.records, row.records);
      if (row.records == 1) {
        EXPECT_EQ(result.reply.RoundTripTime, row.round_trip);
      } else {
        EXPECT_EQ(result.reply.Status, static_cast<std::uint32_t>(IP_REQ_TIMED_OUT));
        EXPECT_EQ(result.returned, 10 + row.wakes_late);
      }
    }
  }
}

// A call whose time is up reads the queue up to the first packet that came
// after its deadline; one without a stamp, whose arrival cannot be told,
// does not end that read: here another call's late answer.
TEST(IcmpWorld, APacketWithoutAStampAheadInTheQueueHidesNoAnswerThatCameInTime) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    Answer mine = answer(ECHO_REPLY, 24);
    mine.noticed_late = 30;
    Call call = call_with(30, {mine});
    call.wakes_late = 7;
    Answer unstamped = answer(ECHO_REPLY, 10);
    unstamped.stamped = false;
    unstamped.noticed_late = 30;
    Call other = call_with(1, {unstamped});
    scenario.callers = {Caller{{call}}, Caller{{other}}};
    Outcome outcome = run_checked(scenario);
    ASSERT_EQ(outcome.results.size(), 2u);
    EXPECT_EQ(outcome.results[0][0].records, 1u);
    EXPECT_EQ(outcome.results[0][0].reply.RoundTripTime, 24u);
  }
}

// A call whose thread wakes 10 ms after its deadline, the receiver slow:
// behind the call's own answer wait three answers to another call that came
// after the deadline. The call reads up to the first of them and no
// further: under a flood it would read on and on.
TEST(IcmpWorld, ACallThatReadsForItselfStopsAtThePacketsAfterItsDeadline) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    auto slow = [](Millis delay) {
      Answer a = answer(ECHO_REPLY, delay);
      a.noticed_late = 100;
      return a;
    };
    Call call = call_with(10, {slow(2)});
    call.wakes_late = 10;
    Call other = call_with(50, {slow(12), slow(13), slow(14)});
    scenario.callers = {Caller{{call}}, Caller{{other}}};
    Outcome outcome = run_checked(scenario);
    ASSERT_EQ(outcome.results.size(), 2u);
    EXPECT_EQ(outcome.results[0][0].records, 1u);
    EXPECT_EQ(outcome.results[1][0].records, 1u);
  }
}

TEST(IcmpWorld, ASilentCallWaitsItsWholeTimeOutAndNoLonger) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    CallResult result = run_one(over(kind), call_with(3000, {}));
    EXPECT_EQ(result.records, 0u);
    EXPECT_EQ(result.reply.Status, static_cast<std::uint32_t>(IP_REQ_TIMED_OUT));
    EXPECT_EQ(result.returned, 3000);
  }
}

// ---------------------------------------------------------------------------
// The clocks

TEST(IcmpWorld, AStepOfTheWallClockNeverMakesARoundTripUp) {
  struct Row {
    const char* name;
    ClockStep step;
    std::uint32_t round_trip;
  } rows[] = {
      // Between the arrival and its read: the stamp cannot be weighed, so
      // the read counts.
      {"forward, seen by the kernel", {302, 3600, true}, 305},
      {"backward, seen by the kernel", {302, -3600, true}, 305},
      // Less than the round trip: the stamp would give a plausible time,
      // 300 ms short.
      {"forward by 300 ms, seen by the kernel", {302, 0, true, 300}, 305},
      // Before the send, and only for this process (a shim on its clock):
      // the kernel's stamps are an hour off, so again the read counts.
      {"forward, for this process only", {0, 3600, false}, 305},
      {"forward, before the send, for all", {0, 3600, true}, 300},
  };
  for (SocketKind kind : BOTH_KINDS) {
    for (const Row& row : rows) {
      SCOPED_TRACE(kind_name(kind) + ": " + row.name);
      Scenario scenario = over(kind);
      scenario.steps = {row.step};
      Answer a = answer(ECHO_REPLY, 300);
      a.noticed_late = 5;
      Call call = call_with(3000, {a});
      call.start_after = 1;
      CallResult result = run_one(scenario, call);
      EXPECT_EQ(result.records, 1u);
      EXPECT_EQ(result.reply.RoundTripTime, row.round_trip);
    }
  }
}

// A time shim moves this process's wall clock alone by a second, so every
// stamp seems a second old; with one sequence number free, the second call
// gets the number the first used 10.5 s before. Both answers count, at
// their reads.
TEST(IcmpWorld, AShiftOfThisProcessClockAloneLosesNoAnswerToAReusedSequenceNumber) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.parked_waiters = 65535;
    scenario.steps = {{0, 1, false}};
    Call first = call_with(30, {answer(ECHO_REPLY, 5)});
    first.start_after = 1;
    Call reused = first;
    reused.start_after = 10500;
    scenario.callers = {Caller{{first, reused}}};
    Outcome outcome = run_checked(scenario);
    ASSERT_EQ(outcome.results.size(), 1u);
    for (const CallResult& result : outcome.results[0]) {
      EXPECT_EQ(result.records, 1u);
      EXPECT_EQ(result.reply.RoundTripTime, 5u);
    }
  }
}

// A shim shifts this process's wall clock alone by a millisecond before the
// send, then a second back and forth again while the call waits. The
// library compares its clocks at the send and at the read only, and there
// they agree, so it believes the kernel's stamp, a millisecond early on the
// shifted clock: a round trip of 22 ms for an answer that took 23, which
// nothing the library reads could tell it.
TEST(IcmpWorld, StepsOfThisProcessClockAloneThatCancelOutLeaveTheStampBelieved) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.steps = {{0, 0, false, 1}, {13, -1, false}, {24, 1, false}};
    Call call = call_with(1500, {answer(PARAMETER_PROBLEM, 23)});
    call.start_after = 2;
    CallResult result = run_one(scenario, call);
    EXPECT_EQ(result.records, 1u);
    EXPECT_EQ(result.reply.RoundTripTime, 22u);
  }
}

// A shim has moved this process's wall clock alone a millisecond back, so
// every stamp seems a millisecond late. Two answers arrive a millisecond
// before the deadline; the receiver notices neither in time, so the call
// reads for itself. The first one's stamp, believed, says it came after
// the deadline (the send's reads took their microseconds), so the read
// stops there: what is behind it came no earlier. The call times out, and
// the answer left unread is no answer lost.
TEST(IcmpWorld, AShiftOfThisProcessClockAloneMayEndALateReadAtAnAnswerThatSeemsLate) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.clock_read_ns = 1000;
    scenario.steps = {{1000, 0, false, -1}};
    Answer first = answer(HOST_UNREACHABLE, 1999);
    first.noticed_late = 30;
    Answer second = answer(TIME_EXCEEDED, 1999);
    second.noticed_late = 5;
    Call call = call_with(2000, {first, second});
    call.start_after = 2000;
    CallResult result = run_one(scenario, call);
    EXPECT_EQ(result.records, 0u);
    EXPECT_EQ(result.reply.Status, static_cast<std::uint32_t>(IP_REQ_TIMED_OUT));
  }
}

// The offset between the wall and the monotonic clock is measured by two
// reads, and a thread may be preempted between them: here the receiver,
// after it read the answer (the send's reads, the first, are not). What it
// measures is off by as much; no step happened, so the stamp still gives
// the arrival, as early as that gap at most, and never before the send.
TEST(IcmpWorld, AThreadPreemptedBetweenItsTwoClockReadsStillTakesTheStamp) {
  struct Row {
    const char* name;
    std::int64_t preempted_ns;
    Millis delay;
    std::uint32_t timeout_ms;
  } rows[] = {
      {"for 0.2 ms", 200000, 3, 100},
      // The stamp, less the gap, seems to come before the send.
      {"for 0.2 ms, an answer with the send", 200000, 0, 100},
      // Far wider than any step the readings could hide: the bracket is
      // read again, and the narrow one kept.
      {"for 2 ms, after a wait of 2 s", 2000000, 1999, 3000},
  };
  for (SocketKind kind : BOTH_KINDS) {
    for (const Row& row : rows) {
      SCOPED_TRACE(kind_name(kind) + ": " + row.name);
      Scenario scenario = over(kind);
      scenario.clock_read_ns = 1000;
      scenario.preempted_ns = {0, row.preempted_ns};
      Answer a = answer(ECHO_REPLY, row.delay);
      a.noticed_late = 5;  // the read alone would give 5 ms more
      CallResult result = run_one(scenario, call_with(row.timeout_ms, {a}));
      EXPECT_EQ(result.records, 1u);
      EXPECT_LE(result.reply.RoundTripTime, row.delay);
    }
  }
}

// A slew moves both clocks together, so a step of the wall clock between a
// late answer's arrival and its read is a step, however small beside the
// wait: the stamp, read with the stepped offset, would put the answer
// within the time-out. The call wakes 5 ms after its deadline, the receiver
// blind, and reads the answer itself.
TEST(IcmpWorld, AStepAsSmallAsASlewWouldDriftMakesNoLateAnswerTimely) {
  struct Row {
    const char* name;
    std::uint32_t timeout_ms;
    Millis delay, step_at, step_ms;
  } rows[] = {
      {"+1 ms, 11 ms after the send, a 10 ms time-out", 10, 11, 12, 1},
      {"+4 ms, 3004 ms after the send, a 3 s time-out", 3000, 3004, 3005, 4},
  };
  for (SocketKind kind : BOTH_KINDS) {
    for (const Row& row : rows) {
      SCOPED_TRACE(kind_name(kind) + ": " + row.name);
      Scenario scenario = over(kind);
      ClockStep step;
      step.at = row.step_at;
      step.millis = row.step_ms;
      scenario.steps = {step};
      scenario.poll_failures = 1000;
      Answer late = answer(ECHO_REPLY, row.delay);
      late.noticed_late = 100;
      Call call = call_with(row.timeout_ms, {late});
      call.wakes_late = 5;
      CallResult result = run_one(scenario, call);
      EXPECT_EQ(result.records, 0u);
      EXPECT_EQ(result.reply.Status, static_cast<std::uint32_t>(IP_REQ_TIMED_OUT));
    }
  }
}

// The receiver cannot poll for a while. Another call's late answer, which
// came before the wall clock stepped back an hour, waits in the queue ahead
// of this call's answer, which came in time after the step; the call wakes
// 5 ms after its deadline and reads for itself. The stamp of the packet
// ahead, read on the stepped clock, lies an hour after the read: it cannot
// say that the packet came after the deadline, so the read goes on.
TEST(IcmpWorld, AStepOfTheWallClockDoesNotStopALateReadBeforeAnAnswerInTime) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.poll_failures = 20;
    scenario.steps = {{3, -3600, true}};
    Call other = call_with(1, {answer(ECHO_REPLY, 2)});
    Call mine = call_with(30, {answer(ECHO_REPLY, 6)});
    mine.start_after = 4;
    mine.wakes_late = 5;
    scenario.callers = {Caller{{other}}, Caller{{mine}}};
    Outcome outcome = run_checked(scenario);
    ASSERT_EQ(outcome.results.size(), 2u);
    EXPECT_EQ(outcome.results[1][0].records, 1u);
    EXPECT_EQ(outcome.results[1][0].reply.RoundTripTime, 6u);
  }
}

// A thread preempted for 3 ms between its two clock reads, after a short
// wait: no step happened, so the stamp gives the arrival, not the read 5 ms
// later; the library reads the clocks again rather than take the pause for
// a step.
TEST(IcmpWorld, ALongPreemptionBetweenTwoClockReadsIsNoStepOfTheClock) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.clock_read_ns = 1000;
    scenario.preempted_ns = {0, 3000000};
    Answer a = answer(ECHO_REPLY, 3);
    a.noticed_late = 5;
    Call call = call_with(2000, {a});
    call.start_after = 1;
    CallResult result = run_one(scenario, call);
    EXPECT_EQ(result.records, 1u);
    EXPECT_EQ(result.reply.RoundTripTime, 3u);
  }
}

TEST(IcmpWorld, TheRoundTripStartsWhenTheRequestLeaves) {
  // The first attempts fail after a while (interrupted while the kernel
  // waited for memory); the round trip starts at the one that went.
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Call call = call_with(100, {answer(ECHO_REPLY, 20)});
    call.sends = {{SendOutcome::kInterrupted, 5}, {SendOutcome::kInterrupted, 7}};
    CallResult result = run_one(over(kind), call);
    EXPECT_EQ(result.records, 1u);
    EXPECT_EQ(result.reply.RoundTripTime, 20u);
    EXPECT_EQ(result.returned, 32);
  }
}

// A preload moves the C library's monotonic clock, from which the C++
// library reads its verdict on a timed wait: moved back, every wait that
// ends at its deadline says "not yet"; moved forward, one that ends for no
// reason before it says "time out". Neither ends a wait or makes it spin:
// the library's own clock decides.
TEST(IcmpWorld, AMovedClockOfTheCLibraryNeitherEndsAWaitEarlyNorMakesItSpin) {
  struct Row {
    const char* name;
    Millis shift;
    std::vector<Millis> spurious_wakeups;
  } rows[] = {
      {"moved back 5 s", -5000, {}},
      {"moved back 5 s, a wait ending early", -5000, {3}},
      {"moved forward 5 s, a wait ending early", 5000, {3}},
  };
  for (SocketKind kind : BOTH_KINDS) {
    for (const Row& row : rows) {
      SCOPED_TRACE(kind_name(kind) + ": " + row.name);
      Scenario scenario = over(kind);
      scenario.cxx_clock_shift = row.shift;
      scenario.spurious_wakeups = row.spurious_wakeups;
      CallResult result = run_one(scenario, call_with(10, {answer(ECHO_REPLY, 30)}));
      EXPECT_EQ(result.records, 0u);
      EXPECT_EQ(result.reply.Status, static_cast<std::uint32_t>(IP_REQ_TIMED_OUT));
      EXPECT_EQ(result.returned, 10);
    }
  }
}

// ---------------------------------------------------------------------------
// What a record says

// The record's TTL is that of the datagram that brought the answer, which a
// datagram socket gives beside the packet (IP_TTL) on either queue, and a
// raw one in the packet itself.
TEST(IcmpWorld, TheRecordsTtlIsThatOfTheAnsweringDatagramOnEitherQueue) {
  struct Row {
    Message message;
    std::uint8_t ttl;
  } rows[] = {{ECHO_REPLY, 200}, {TIME_EXCEEDED, 37}, {PORT_UNREACHABLE, 9}};
  for (SocketKind kind : BOTH_KINDS) {
    for (const Row& row : rows) {
      SCOPED_TRACE(kind_name(kind) + ": TTL " + std::to_string(row.ttl));
      Answer a = answer(row.message, 4);
      a.ttl = row.ttl;
      CallResult result = run_one(over(kind), call_with(10, {a}));
      ASSERT_EQ(result.records, 1u);
      EXPECT_EQ(result.reply.Options.Ttl, row.ttl);
    }
  }
}

// Two answers to one request, a Time Exceeded and an echo reply, which a
// datagram socket queues apart (the error queue and the normal one); the
// receiver held off, the call reads both itself once its time is up. The
// one that arrived first is the answer, whichever queue it is read from.
TEST(IcmpWorld, TheAnswerThatArrivedFirstIsTheRecordWhicheverQueueHeldIt) {
  struct Row {
    const char* name;
    Millis reply_at, time_exceeded_at;
    std::uint32_t status;
  } rows[] = {
      {"the echo reply first", 3, 5, IP_SUCCESS},
      {"the Time Exceeded first", 5, 3, IP_TTL_EXPIRED_TRANSIT},
  };
  for (SocketKind kind : BOTH_KINDS) {
    for (const Row& row : rows) {
      SCOPED_TRACE(kind_name(kind) + ": " + row.name);
      Scenario scenario = over(kind);
      scenario.receiver_held_until = 100;
      Call call = call_with(
          30, {answer(ECHO_REPLY, row.reply_at), answer(TIME_EXCEEDED, row.time_exceeded_at)});
      CallResult result = run_one(scenario, call);
      ASSERT_EQ(result.records, 1u);
      EXPECT_EQ(result.reply.Status, row.status);
      EXPECT_EQ(result.reply.RoundTripTime, 3u);
    }
  }
}

// ---------------------------------------------------------------------------
// Floods and pending errors

TEST(IcmpWorld, ForeignErrorsFloodingTheHostLeaveARawSocketsAnswersAlone) {
  // Other pingers' Time Exceeded and Port Unreachable messages, thousands
  // at a time, beside a small receive queue: the raw socket is offered every
  // one of them.
  Scenario scenario = over(SocketKind::kRaw);
  scenario.receive_memory = 64 << 10;
  for (Millis at : {0, 2, 4, 6}) {
    scenario.noise.push_back({at, NoiseKind::kForeignTimeExceeded, 2000});
    scenario.noise.push_back({at + 1, NoiseKind::kForeignHardError, 50});
  }
  Caller caller;
  for (int i = 0; i < 4; ++i) {
    Call call = call_with(50, {answer(TIME_EXCEEDED, 1 + i)});
    call.start_after = 1;
    caller.calls.push_back(call);
  }
  scenario.callers = {caller};
  Outcome outcome = run_checked(scenario);
  for (const CallResult& result : outcome.results[0]) EXPECT_EQ(result.records, 1u);
  EXPECT_EQ(outcome.standard_error, "");
}

// A raw socket takes in every ICMP packet of the host until its filters are
// in place: beside a flood, its queue is full before the first request
// leaves, and the kernel drops the rest. None of that was an answer, and
// the library says nothing of it; an answer dropped later it reports, and
// only that one.
TEST(IcmpWorld, AFloodBeforeTheFiltersIsNoLossOfAnswersButALaterDropIs) {
  struct Row {
    const char* name;
    std::size_t receive_memory;
    const char* standard_error;
  } rows[] = {
      {"room for every answer", 1 << 20, ""},
      {"room for one packet", 600, "icmp: the kernel dropped 1 packets from the receive queue\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Scenario scenario = over(SocketKind::kRaw);
    scenario.flood_before_filters = 2000;
    scenario.receive_memory = row.receive_memory;
    Answer first = answer(ECHO_REPLY, 1);
    first.noticed_late = 100;  // holds the queue until the call reads it
    Call call = call_with(5, {first, answer(ECHO_REPLY, 2)});
    call.start_after = 1;
    scenario.callers = {Caller{{call}}};
    Outcome outcome = run_checked(scenario);
    EXPECT_EQ(outcome.standard_error, row.standard_error);
  }
}

TEST(IcmpWorld, AKernelDropIsReportedEvenWithoutALaterPacket) {
  // The queue is full when the answers come, and nothing is queued after
  // them that could carry the drop count.
  Scenario scenario = over(SocketKind::kRaw);
  scenario.receive_memory = 600;
  Answer first = answer(ECHO_REPLY, 1);
  first.noticed_late = 100;  // holds the queue until the call reads it
  Call call = call_with(5, {first, answer(ECHO_REPLY, 2)});
  scenario.callers = {Caller{{call}}};
  Outcome outcome = run_checked(scenario);
  EXPECT_EQ(outcome.standard_error, "icmp: the kernel dropped 1 packets from the receive queue\n");
}

// The socket's buffer is what the kernel grants the library's request for
// 4 MiB (socket(7)): twice rmem_max without CAP_NET_ADMIN, and each packet
// is charged its truesize (768 bytes for one of 60 from a driver with small
// buffers, a page from one that gives each packet one), not its length. A
// burst that the receiver is slow to take fits, or is partly dropped.
TEST(IcmpWorld, TheReceiveQueueHoldsWhatTheKernelGrantsAtTheTruesizeOfEachPacket) {
  struct Row {
    const char* name;
    std::size_t rmem_max;
    bool net_admin;
    std::size_t truesize;
    bool drops;
  } rows[] = {
      {"rmem_max of 16 KiB, small buffers", 16 << 10, false, 0, false},
      {"rmem_max of 16 KiB, a page a packet", 16 << 10, false, 4096, true},
      {"rmem_max of 4 KiB", 4 << 10, false, 0, true},
      {"rmem_max of 4 KiB, but CAP_NET_ADMIN", 4 << 10, true, 4096, false},
  };
  for (SocketKind kind : BOTH_KINDS) {
    for (const Row& row : rows) {
      SCOPED_TRACE(kind_name(kind) + ": " + row.name);
      Scenario scenario = over(kind);
      scenario.rmem_max = row.rmem_max;
      scenario.net_admin = row.net_admin;
      scenario.truesize = row.truesize;
      // Four calls at once, each answered three times over, twice: 24
      // packets of 60 bytes.
      Answer twice = answer(ECHO_REPLY, 1);
      twice.copies = 2;
      twice.noticed_late = 50;
      for (int c = 0; c < 4; ++c)
        scenario.callers.push_back({{call_with(100, {twice, twice, twice})}});
      Outcome outcome = run_checked(scenario);
      EXPECT_EQ(outcome.standard_error.empty(), !row.drops) << outcome.standard_error;
    }
  }
}

TEST(IcmpWorld, PendingErrorsOfOtherRequestsNeitherFailNorDelayASend) {
  // Router answers for one caller raise pending errors that the receiver is
  // slow to read, while the other caller sends; and a raw socket's hard
  // errors come and go.
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    Caller routers, pinger;
    for (int i = 0; i < 3; ++i) {
      Answer te = answer(TIME_EXCEEDED, 1);
      te.noticed_late = 6;
      Answer unreachable = answer(PORT_UNREACHABLE, 2);
      unreachable.noticed_late = 4;
      routers.calls.push_back(call_with(20, {te, unreachable}));
      Call call = call_with(20, {answer(ECHO_REPLY, 3)});
      call.start_after = 2;
      pinger.calls.push_back(call);
    }
    scenario.callers = {routers, pinger};
    Outcome outcome = run_checked(scenario);
    for (const auto& results : outcome.results) {
      for (const CallResult& result : results) EXPECT_EQ(result.records, 1u);
    }
  }
}

// Another call's answer arrives at the very deadline of this one, ahead of
// this call's own, which arrives then too: both are in time, so this call,
// reading for itself after its deadline, the receiver blind, reads on past
// the first and takes its own.
TEST(IcmpWorld, ALateReadGoesOnPastAPacketThatCameAtTheDeadlineItself) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.poll_failures = 1000;
    Answer ahead = answer(ECHO_REPLY, 11);
    ahead.noticed_late = 100;
    Call other = call_with(30, {ahead});
    Answer mine = answer(ECHO_REPLY, 10);
    mine.noticed_late = 100;
    Call call = call_with(10, {mine});
    call.start_after = 1;
    call.wakes_late = 2;
    scenario.callers = {Caller{{other}}, Caller{{call}}};
    Outcome outcome = run_checked(scenario);
    ASSERT_EQ(outcome.results.size(), 2u);
    EXPECT_EQ(outcome.results[1][0].records, 1u);
    EXPECT_EQ(outcome.results[1][0].reply.RoundTripTime, 10u);
  }
}

// The network duplicates the answer; the call, reading for itself after its
// deadline, the receiver blind, reads both copies. The first one answers,
// and the copy changes nothing.
TEST(IcmpWorld, ACopyOfAnAnswerChangesNothingOfTheFirstOnesRecord) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.poll_failures = 1000;
    Answer twice = answer(ECHO_REPLY, 3);
    twice.noticed_late = 100;
    twice.copies = 2;
    Call call = call_with(10, {twice});
    call.wakes_late = 1;
    CallResult result = run_one(scenario, call);
    EXPECT_EQ(result.records, 1u);
    EXPECT_EQ(result.reply.RoundTripTime, 3u);
  }
}

// A call wakes a millisecond after its deadline and reads for itself, the
// receiver blind; each read takes a millisecond, and another call's Time
// Exceeded arrives during each, every one of which raises the pending
// error again. The call's own answer, in time, waits behind them all.
TEST(IcmpWorld, PendingErrorsRaisedDuringALateReadHideNoAnswerThatCameInTime) {
  Scenario scenario;
  scenario.read_ns = 1000000;
  scenario.poll_failures = 20;
  Answer mine = answer(ECHO_REPLY, 3);
  mine.noticed_late = 100;
  Call call = call_with(10, {mine});
  call.wakes_late = 1;
  Call other = call_with(
      30, {answer(TIME_EXCEEDED, 12), answer(TIME_EXCEEDED, 13), answer(TIME_EXCEEDED, 14)});
  scenario.callers = {Caller{{call}}, Caller{{other}}};
  Outcome outcome = run_checked(scenario);
  ASSERT_EQ(outcome.results.size(), 2u);
  EXPECT_EQ(outcome.results[0][0].records, 1u);
  EXPECT_EQ(outcome.results[0][0].reply.RoundTripTime, 3u);
}

// Another call's first send is too long: the kernel queues an entry of its
// own ahead of this call's Time Exceeded, and stamps it when it is read, after
// the deadline. That stamp tells nothing of when anything arrived, so the
// late read goes on to the Time Exceeded that came in time.
TEST(IcmpWorld, AnEntryTheKernelMadeForAFailedSendEndsNoLateRead) {
  Scenario scenario;
  scenario.poll_failures = 20;
  Answer mine = answer(TIME_EXCEEDED, 3);
  mine.noticed_late = 100;
  Call call = call_with(10, {mine});
  call.wakes_late = 1;
  Call too_long = call_with(10, {});
  too_long.start_after = 1;
  too_long.sends = {{SendOutcome::kTooLong, 0}};
  scenario.callers = {Caller{{call}}, Caller{{too_long}}};
  Outcome outcome = run_checked(scenario);
  ASSERT_EQ(outcome.results.size(), 2u);
  EXPECT_EQ(outcome.results[0][0].records, 1u);
  EXPECT_EQ(outcome.results[0][0].reply.Status, static_cast<std::uint32_t>(IP_TTL_EXPIRED_TRANSIT));
  EXPECT_EQ(outcome.results[0][0].reply.RoundTripTime, 3u);
}

TEST(IcmpWorld, APendingErrorWhoseEntryTheKernelCouldNotKeepStillLetsTheNextSendGo) {
  // The error queue holds one entry (some 768 bytes of truesize); the
  // second Time Exceeded finds no room, but the kernel sets the pending
  // error all the same, and the other caller's send meets it.
  Scenario scenario;
  scenario.receive_memory = 1000;
  Answer te = answer(TIME_EXCEEDED, 1);
  te.noticed_late = 20;
  te.copies = 2;
  Call raising = call_with(30, {te});
  Call call = call_with(30, {answer(ECHO_REPLY, 25)});
  call.start_after = 2;
  scenario.callers = {Caller{{raising}}, Caller{{call}}};
  Outcome outcome = run_checked(scenario);
  EXPECT_EQ(outcome.results[0][0].records, 1u);
  EXPECT_EQ(outcome.results[1][0].records, 1u);
  EXPECT_EQ(outcome.results[1][0].reply.RoundTripTime, 25u);
}

// The host has no memory for even one error-queue entry: the Time Exceeded
// sets the pending error alone, which no send follows to clear and no read
// of the error queue can. Poll reports it until the receiver clears it.
TEST(IcmpWorld, APendingErrorThatNoEntryExplainsIsClearedByTheReceiver) {
  Scenario scenario;
  scenario.receive_memory = 500;
  Answer te = answer(TIME_EXCEEDED, 1);
  te.noticed_late = 2;
  CallResult result = run_one(scenario, call_with(30, {te}));
  EXPECT_EQ(result.records, 0u);
  EXPECT_EQ(result.reply.Status, static_cast<std::uint32_t>(IP_REQ_TIMED_OUT));
}

TEST(IcmpWorld, AParameterProblemQuotingTheRequestAnswersItFromItsRouter) {
  // The router found the request's header wrong; its message raises a hard
  // error (EPROTO) beside it, which the receiver is slow to read while
  // another call sends.
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    Answer problem = answer(PARAMETER_PROBLEM, 3);
    problem.noticed_late = 4;
    Call other = call_with(20, {answer(ECHO_REPLY, 2)});
    other.start_after = 5;
    scenario.callers = {Caller{{call_with(20, {problem})}}, Caller{{other}}};
    Outcome outcome = run_checked(scenario);
    ASSERT_EQ(outcome.results.size(), 2u);
    const CallResult& answered = outcome.results[0][0];
    EXPECT_EQ(answered.records, 1u);
    EXPECT_EQ(answered.reply.Status, static_cast<std::uint32_t>(IP_PARAM_PROBLEM));
    EXPECT_EQ(answered.reply.Address, router_address());
    EXPECT_EQ(answered.reply.RoundTripTime, 3u);
    EXPECT_EQ(outcome.results[1][0].records, 1u);
  }
}

// ---------------------------------------------------------------------------
// Failures

TEST(IcmpWorld, ARefusedSendIsNeverAnsweredAndSaysWhy) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Call call = call_with(50, {answer(ECHO_REPLY, 1)});
    call.sends = {{SendOutcome::kRefused, 0}};
    CallResult result = run_one(over(kind), call);
    EXPECT_EQ(result.records, 0u);
    EXPECT_EQ(result.reply.Status, static_cast<std::uint32_t>(IP_GENERAL_FAILURE));
    EXPECT_EQ(result.error, EPERM);
    EXPECT_EQ(result.failed_call, "sendmsg");
    EXPECT_EQ(result.returned, 0);
  }
}

TEST(IcmpWorld, MemoryThatRunsOutFailsOneCallAndLeavesNothingBehind) {
  // The first allocation of a call is its request's bytes; none may come
  // after the call is registered. The call meets a pending error first, so
  // that it goes through the retry too.
  for (SocketKind kind : BOTH_KINDS) {
    for (int failing = 1; failing <= 4; ++failing) {
      SCOPED_TRACE(kind_name(kind) + ": allocation " + std::to_string(failing));
      Scenario scenario = over(kind);
      Answer te = answer(TIME_EXCEEDED, 1);
      te.noticed_late = 20;
      Call raising = call_with(30, {te});
      Call call = call_with(30, {answer(ECHO_REPLY, 3)});
      call.start_after = 2;
      call.failing_allocation = failing;
      Call after = call_with(30, {answer(ECHO_REPLY, 3)});
      scenario.callers = {Caller{{raising}}, Caller{{call, after}}};
      Outcome outcome = run_checked(scenario);
      const CallResult& failed = outcome.results[1][0];
      if (failing == 1) {
        EXPECT_EQ(failed.records, 0u);
        EXPECT_EQ(failed.reply.Status, static_cast<std::uint32_t>(IP_NO_RESOURCES));
        EXPECT_EQ(failed.error, ENOMEM);
      } else {
        EXPECT_EQ(failed.records, 1u) << "an allocation after the request's bytes";
      }
      EXPECT_EQ(outcome.results[1][1].records, 1u);
    }
  }
}

TEST(IcmpWorld, EverySequenceNumberTakenFailsTheCallAtOnce) {
  for (std::size_t parked : {std::size_t{65536}, std::size_t{65535}}) {
    SCOPED_TRACE(std::to_string(parked) + " calls waiting already");
    Scenario scenario;
    scenario.parked_waiters = parked;
    CallResult result = run_one(scenario, call_with(20, {answer(ECHO_REPLY, 2)}));
    if (parked == 65536) {
      EXPECT_EQ(result.records, 0u);
      EXPECT_EQ(result.reply.Status, static_cast<std::uint32_t>(IP_NO_RESOURCES));
      EXPECT_EQ(result.returned, 0);
    } else {
      EXPECT_EQ(result.records, 1u);
    }
  }
}

// A handle makes at most 65536 calls in any 10 s: with one number free, a
// call right after the first finds it resting and fails at once, as does
// one a moment before the rest ends; the one after it goes.
TEST(IcmpWorld, ACallFindingEveryNumberRestingFailsAtOnceUntilTheOldestHasRested) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.parked_waiters = 65535;
    Call first = call_with(20, {answer(ECHO_REPLY, 2)});
    Call at_once = call_with(20, {answer(ECHO_REPLY, 2)});
    Call before_the_rest = at_once;
    before_the_rest.start_after = 9999;  // at 10001 ms; the first returned at 2
    Call after_the_rest = at_once;
    after_the_rest.start_after = 1;
    scenario.callers = {Caller{{first, at_once, before_the_rest, after_the_rest}}};
    Outcome outcome = run_checked(scenario);
    ASSERT_EQ(outcome.results.size(), 1u);
    const std::vector<CallResult>& results = outcome.results[0];
    EXPECT_EQ(results[0].records, 1u);
    for (int refused : {1, 2}) {
      EXPECT_EQ(results[refused].records, 0u) << refused;
      EXPECT_EQ(results[refused].reply.Status, static_cast<std::uint32_t>(IP_NO_RESOURCES));
      EXPECT_EQ(results[refused].returned, results[refused].started) << refused;
    }
    EXPECT_EQ(results[3].started, 10002);
    EXPECT_EQ(results[3].records, 1u);
  }
}

// With one sequence number free, every call would take the same one. A late
// answer to one call looks on the wire like an answer to the next call with
// its sequence number: that number rests for 10 s after its call returned.
// And a packet that came for the earlier request but waited unread (a
// receiver that could not read for a while) is no answer to the next call
// either, which takes it before its own request leaves: here a reject
// rule's Port Unreachable.
TEST(IcmpWorld, AnAnswerToAnEarlierRequestWithTheSameSequenceNumberAnswersNoLaterCall) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario resting = over(kind);
    resting.parked_waiters = 65535;
    Call answered_late = call_with(10, {answer(ECHO_REPLY, 30)});
    Call next = call_with(50, {});
    resting.callers = {Caller{{answered_late, next}}};
    Outcome outcome = run_checked(resting);
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(outcome.results[0][0].reply.Status, static_cast<std::uint32_t>(IP_REQ_TIMED_OUT));
    EXPECT_EQ(outcome.results[0][1].reply.Status, static_cast<std::uint32_t>(IP_NO_RESOURCES));

    Scenario unread = over(kind);
    unread.parked_waiters = 65535;
    unread.poll_failures = 1100;  // the receiver rests 10 ms after each
    Call refused = call_with(10, {});
    refused.sends = {{SendOutcome::kRefused, 0}};
    Call after_rest = call_with(10, {});
    after_rest.start_after = 10500;
    unread.callers = {Caller{{refused, after_rest}}};
    outcome = run_checked(unread);
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(outcome.results[0][1].records, 0u);
    EXPECT_EQ(outcome.results[0][1].reply.Status, static_cast<std::uint32_t>(IP_REQ_TIMED_OUT));
  }
}

// Two answers that arrived in time, which the world checks as it checks
// every call, the last call of a run as much as any other.
//
// A sequence number used again after its rest, with this process's wall
// clock alone shifted by a second meanwhile: the kernel's stamp, read on
// the shifted clock, seems to predate the send, and cannot be believed; the
// read, within the time-out, counts.
TEST(IcmpWorld, AReusedSequenceNumberKeepsAnInTimeAnswerUnderAShiftOfThisProcessAlone) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.parked_waiters = 65535;
    scenario.steps = {{5000, 1, false}};
    Call first = call_with(10, {answer(ECHO_REPLY, 1)});
    Call again = call_with(10, {answer(ECHO_REPLY, 2)});
    again.start_after = 10001;
    scenario.callers = {Caller{{first, again}}};
    Outcome outcome = run_checked(scenario);
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(outcome.results[0][1].records, 1u);
  }
}

// The wall clock steps an hour back, for the whole host, while a lone call
// waits and the receiver is slow; at its deadline (its thread a
// millisecond late) the call reads what arrived: first an answer forged
// with another sequence number, whose stamp, read on the stepped clock,
// says it came an hour later, then its own answer. It still reads its own.
TEST(IcmpWorld, AStepBackLeavesNoInTimeAnswerUnreadBehindAForeignPacket) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.steps = {{5, -3600, true}};
    Answer forged = answer(ECHO_REPLY, 1);
    forged.forgery = Forgery::kSequence;
    forged.noticed_late = 100;
    Answer mine = answer(ECHO_REPLY, 2);
    mine.noticed_late = 100;
    Call call = call_with(10, {forged, mine});
    call.wakes_late = 1;
    scenario.callers = {Caller{{call}}};
    Outcome outcome = run_checked(scenario);
  }
}

// A late answer without a stamp to the last request with the one free
// sequence number waits, unread (the receiver's polls fail for 11 s), until
// the next call with that number has begun to send: its first attempt
// blocks 2 s and is interrupted. A packet read before any request left
// answers none.
TEST(IcmpWorld, APacketReadWhileTheFirstAttemptBlocksAnswersNoRequestThatHasNotLeft) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.parked_waiters = 65535;
    scenario.poll_failures = 1100;  // the receiver rests 10 ms after each
    Answer late = answer(ECHO_REPLY, 30);
    late.stamped = false;
    Call first = call_with(10, {late});
    Call next = call_with(3000, {});
    next.start_after = 10001;
    next.sends = {{SendOutcome::kInterrupted, 2000}};
    scenario.callers = {Caller{{first, next}}};
    Outcome outcome = run_checked(scenario);
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(outcome.results[0][1].records, 0u);
  }
}

TEST(IcmpWorld, OpeningNamesTheCauseOfItsFailure) {
  struct Row {
    int datagram_error, raw_error, eventfd_error, drop_error;
    int error;
    const char* call;
  } rows[] = {
      {EACCES, EPERM, 0, 0, EPERM, "socket"},    // neither kind allowed
      {EMFILE, EPERM, 0, 0, EMFILE, "socket"},   // out of descriptors, unprivileged
      {EMFILE, EMFILE, 0, 0, EMFILE, "socket"},  // out of descriptors, as root
      {EACCES, ENOBUFS, 0, 0, ENOBUFS, "socket"},
      {0, 0, EMFILE, 0, EMFILE, "eventfd"},
      // The receiver may not give up its capabilities (a seccomp filter
      // refuses capset): it must not read the network with them.
      {0, 0, 0, EPERM, EPERM, "capset"},
      {EACCES, 0, 0, EPERM, EPERM, "capset"},
      // The datagram kind out of descriptors, the raw one opened: the
      // receiver's refusal is the cause, not the socket that did not open.
      {EMFILE, 0, 0, EPERM, EPERM, "capset"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " " + std::to_string(row.error));
    Scenario scenario;
    scenario.datagram_error = row.datagram_error;
    scenario.raw_error = row.raw_error;
    scenario.eventfd_error = row.eventfd_error;
    scenario.drop_error = row.drop_error;
    Outcome outcome = run_checked(scenario);
    EXPECT_FALSE(outcome.opened);
    EXPECT_EQ(outcome.open_error, row.error);
    EXPECT_EQ(outcome.open_failed_call, row.call);
  }
}

// ---------------------------------------------------------------------------
// Closing

TEST(IcmpWorld, ACloseCutsAWaitingCallShortAndNothingTouchesTheHandleAfterIt) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    scenario.close_at = 5;
    Call waiting = call_with(60000, {answer(ECHO_REPLY, 7)});
    Call after = call_with(10, {});
    after.start_after = 1;
    scenario.callers = {Caller{{waiting, after}}};
    Outcome outcome = run_checked(scenario);
    EXPECT_EQ(outcome.results[0][0].records, 0u);
    EXPECT_EQ(outcome.results[0][0].reply.Status, static_cast<std::uint32_t>(IP_GENERAL_FAILURE));
    EXPECT_EQ(outcome.results[0][0].returned, 5);
    EXPECT_EQ(outcome.results[0][1].records, 0u);
  }
}

TEST(IcmpWorld, AForkedChildCanNeitherCloseNorUseItsParentsHandle) {
  for (SocketKind kind : BOTH_KINDS) {
    SCOPED_TRACE(kind_name(kind));
    Scenario scenario = over(kind);
    Caller child{{call_with(10, {answer(ECHO_REPLY, 1)})}, true};
    Call later = call_with(10, {answer(ECHO_REPLY, 1)});
    later.start_after = 5;
    scenario.callers = {child, Caller{{later}}};
    Outcome outcome = run_checked(scenario);
    EXPECT_EQ(outcome.results[0][0].records, 0u);
    EXPECT_EQ(outcome.results[1][0].records, 1u) << "the parent's handle stopped";
  }
}

// ---------------------------------------------------------------------------
// The checker itself

// One way of breaking the library: the real call, made with a time-out of
// timeout_percent of the one asked for, and then what after does to its
// record, its result and the reply buffer of reply_size bytes.
struct Breakage {
  const char* name;
  Invariant invariant;
  bool answered;  // the call's request is answered in time, else nothing comes
  bool refused;   // the call's send is refused
  std::uint32_t timeout_percent;
  void (*after)(ICMP_ECHO_REPLY& record, std::uint32_t& records, HANDLE handle,
                unsigned char* reply, std::uint32_t reply_size);
};
const Breakage* g_breakage = nullptr;

std::uint32_t broken_send_echo(HANDLE handle, IPAddr to, void* data, std::uint16_t size,
                               IP_OPTION_INFORMATION* options, void* reply,
                               std::uint32_t reply_size, std::uint32_t timeout) {
  std::uint32_t records = IcmpSendEcho(handle, to, data, size, options, reply, reply_size,
                                       timeout * g_breakage->timeout_percent / 100);
  if (g_breakage->after == nullptr) return records;
  int error = errno;
  ICMP_ECHO_REPLY record;
  std::memcpy(&record, reply, sizeof record);
  g_breakage->after(record, records, handle, static_cast<unsigned char*>(reply), reply_size);
  if (errno == 0) errno = error;
  std::memcpy(reply, &record, sizeof record);
  return records;
}

using Record = ICMP_ECHO_REPLY;

// A library broken on purpose, one way at a time, through the entry points
// the world calls: the checker reports the invariant that each breaks, and
// none where the library is as it is.
TEST(IcmpWorld, TheCheckerNamesTheInvariantThatABrokenLibraryBreaks) {
  static Waiter stray;
  const Breakage rows[] = {
      {"a record with another TTL", Invariant::kTrueAnswer, true, false, 100,
       [](Record& r, std::uint32_t&, HANDLE, unsigned char*, std::uint32_t) { ++r.Options.Ttl; }},
      {"a round trip 5 ms longer", Invariant::kTrueAnswer, true, false, 100,
       [](Record& r, std::uint32_t&, HANDLE, unsigned char*, std::uint32_t) {
         r.RoundTripTime += 5;
       }},
      {"an answer in time given up", Invariant::kReadAnswerCounts, true, false, 100,
       [](Record&, std::uint32_t& records, HANDLE, unsigned char*, std::uint32_t) { records = 0; }},
      {"a failure where a request left and no close came", Invariant::kFailsOnlyOnClose, false,
       false, 100,
       [](Record& r, std::uint32_t&, HANDLE, unsigned char*, std::uint32_t) {
         r.Status = IP_GENERAL_FAILURE;
       }},
      {"a time-out after half the time", Invariant::kNoEarlyTimeOut, false, false, 50, nullptr},
      {"a wait three times as long", Invariant::kReturnsInTime, false, false, 300, nullptr},
      {"errno set after an answer", Invariant::kErrno, true, false, 100,
       [](Record&, std::uint32_t&, HANDLE, unsigned char*, std::uint32_t) { errno = EIO; }},
      {"a byte written past the reply buffer", Invariant::kReplyBufferBounds, true, false, 100,
       [](Record&, std::uint32_t&, HANDLE, unsigned char* reply, std::uint32_t size) {
         reply[size] = 0;
       }},
      {"a refused request answered", Invariant::kUnsentUnanswered, false, true, 100,
       [](Record& r, std::uint32_t& records, HANDLE, unsigned char*, std::uint32_t) {
         r.Status = IP_SUCCESS;
         records = 1;
       }},
      {"a waiter left registered", Invariant::kEverythingReleased, true, false, 100,
       [](Record&, std::uint32_t&, HANDLE handle, unsigned char*, std::uint32_t) {
         register_waiter(*static_cast<Handle*>(handle), stray);
       }},
  };
  for (SocketKind kind : BOTH_KINDS) {
    for (const Breakage& row : rows) {
      SCOPED_TRACE(kind_name(kind) + ": " + row.name);
      Scenario scenario = over(kind);
      Call call = call_with(10, {});
      if (row.answered) call.answers = {answer(ECHO_REPLY, 3)};
      if (row.refused) call.sends = {{SendOutcome::kRefused, 0}};
      scenario.callers = {Caller{{call}}};
      // The library as it is breaks nothing here.
      EXPECT_TRUE(run(scenario).violations.empty());
      g_breakage = &row;
      Library broken;
      broken.send_echo = broken_send_echo;
      Outcome outcome = run(scenario, broken);
      bool named = std::any_of(outcome.violations.begin(), outcome.violations.end(),
                               [&](const Violation& v) { return v.invariant == row.invariant; });
      EXPECT_TRUE(named) << "no violation of " << invariant_name(row.invariant) << " among "
                         << outcome.violations.size();
      for (const Violation& v : outcome.violations) {
        EXPECT_STRNE(invariant_statement(v.invariant), "") << v.text();
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Worlds side by side

// Each handle takes its calls when it opens, so worlds on threads of their
// own run at once in one process, each with its own handle, clock and
// kernel; more of them than there are slots wait for one. Every run gives
// what the same scenario gives alone.
TEST(IcmpWorld, WorldsOnThreadsOfTheirOwnRunAtOnceAndGiveWhatEachGivesAlone) {
  Scenario answered = over(SocketKind::kDatagram);
  answered.callers = {Caller{{call_with(30, {answer(TIME_EXCEEDED, 7)})}},
                      Caller{{call_with(30, {answer(ECHO_REPLY, 12)})}}};
  Scenario closed = over(SocketKind::kRaw);
  closed.close_at = 5;
  closed.callers = {Caller{{call_with(60000, {answer(ECHO_REPLY, 7)})}}};
  const Scenario* scenarios[] = {&answered, &closed};
  auto summary = [](const Outcome& outcome) {
    std::string text = outcome.opened ? "opened" : "not opened";
    for (const auto& results : outcome.results) {
      for (const CallResult& r : results) {
        text += " | " + std::to_string(r.records) + " " + std::to_string(r.reply.Status) + " " +
                std::to_string(r.reply.Address) + " " + std::to_string(r.reply.RoundTripTime) +
                " at " + std::to_string(r.returned);
      }
    }
    for (const Violation& v : outcome.violations) text += " | " + v.text();
    return text;
  };
  std::string alone[2] = {summary(run_checked(answered)), summary(run_checked(closed))};
  constexpr int THREADS = WORLD_SLOTS + 2, ROUNDS = 5;
  std::vector<std::string> got(THREADS * ROUNDS);
  std::vector<std::thread> threads;
  std::latch start(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < ROUNDS; ++round) {
        got[t * ROUNDS + round] = summary(run(*scenarios[t % 2]));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < THREADS; ++t) {
    for (int round = 0; round < ROUNDS; ++round) {
      EXPECT_EQ(got[t * ROUNDS + round], alone[t % 2]) << "thread " << t << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace icmp::world
