// Runs the ICMP library in its simulated world (icmp_world.h), with the
// world scripted by the fuzz input: the socket kind and whether it opens;
// callers at once, each with its calls (time-out, data, reply buffer, a
// thread that wakes late, an allocation that fails); what each attempt to
// send gives (interrupted, refused, out of buffers, after a while); the
// answers to each request (any row of the kernel table, from any node, with
// any TTL, after a delay, noticed late by the receiver, forged, cut short,
// without a stamp, in copies); foreign packets and hard
// errors by the thousand; steps of the wall clock, of hours or milliseconds,
// for the host or for this process alone; a close at some instant; polls
// that fail; calls that already wait for every sequence number; calls
// seconds apart; a receive queue as large as the kernel grants, its
// packets charged their truesize; clock reads and reads that take time,
// and a thread preempted between its two clock reads; a receiver held off;
// a preload that moves the C++ library's clock, and waits that end for no
// reason.
//
// Any violation of the world's checks is a finding (abort). Time is
// virtual, so an input gives the same timings on every run and every
// machine; threads that run at one instant may interleave differently, and
// the checks are the ones that must hold under every interleaving, so a
// finding that needs one interleaving still is one (the target reruns an
// input that found something to say how often it does).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/icmp/testing/icmp_world.h"

namespace {

using namespace icmp::world;

template <typename T, std::size_t N>
T pick(FuzzedDataProvider& in, const T (&choices)[N]) {
  return choices[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
}

// What comes back is a row of the kernel table: the kinds of message whose
// fate in the kernel the differential test has shown.
Answer decode_answer(FuzzedDataProvider& in) {
  Answer a;
  std::span<const KernelRow> table = kernel_table();
  a.message = table[in.ConsumeIntegralInRange<std::size_t>(0, table.size() - 1)].message;
  a.from = pick(
      in, {Node::kDestination, Node::kRouter, Node::kDestination, Node::kRouter, Node::kElsewhere});
  a.ttl = pick(in, {std::uint8_t{61}, std::uint8_t{1}, std::uint8_t{255}, std::uint8_t{64}});
  a.delay = in.ConsumeIntegralInRange(0, 40);
  a.noticed_late = pick(in, {0, 0, 0, 1, 5, 30});
  a.forgery = pick(in, {Forgery::kNone, Forgery::kNone, Forgery::kNone, Forgery::kSequence,
                        Forgery::kIdentifier, Forgery::kDestination, Forgery::kChecksum});
  std::uint8_t flags = in.ConsumeIntegral<std::uint8_t>();
  a.cut = (flags & 0x07) == 0x07;
  a.stamped = (flags & 0x18) != 0x18;
  a.copies = (flags & 0x60) == 0x60 ? 2 : 1;
  return a;
}

Call decode_call(FuzzedDataProvider& in) {
  Call call;
  call.start_after = pick(in, {0, 0, 1, 2, 5, 20});
  call.timeout_ms = pick(in, {0u, 1u, 5u, 10u, 10u, 30u});
  call.ttl = in.ConsumeIntegral<std::uint8_t>();
  call.data_size = pick(in, {std::uint16_t{0}, std::uint16_t{8}, std::uint16_t{32},
                             std::uint16_t{32}, std::uint16_t{200}});
  call.reply_size = pick(in, {0u, 27u, 28u, 40u, 60u, 60u, 300u});
  call.wakes_late = pick(in, {0, 0, 0, 0, 1, 7, 40});
  call.failing_allocation = pick(in, {0, 0, 0, 0, 0, 1, 2, 3});
  int sends = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < sends; ++i) {
    Send send;
    send.outcome =
        pick(in, {SendOutcome::kGoes, SendOutcome::kInterrupted, SendOutcome::kInterrupted,
                  SendOutcome::kRefused, SendOutcome::kNoBuffers, SendOutcome::kTooLong});
    send.blocks = pick(in, {0, 0, 2, 10});
    call.sends.push_back(send);
  }
  int answers = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < answers; ++i) call.answers.push_back(decode_answer(in));
  return call;
}

// The reach beyond the first decode, from what the input holds after it:
// an input that ends before it (every older seed) decodes as it did, since
// a provider that has run dry gives 0, the first choice of each, "as it
// was". Time that passes while threads run; the receive queue's grant and
// its packets' truesize; calls spread far enough apart for a sequence
// number to be used again after its 10 s rest; long time-outs and delays,
// so that a stamp that is off is not clamped away by the read; and steps of
// the wall clock below a second, and shifts of this process's clock alone;
// last, rarely, a receiver that may not give up its capabilities.
void extend(FuzzedDataProvider& in, Scenario& s) {
  s.clock_read_ns = pick(in, {0, 1000, 20000, 0});
  s.read_ns = pick(in, {0, 2000, 50000, 1000000});
  int preemptions = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < preemptions; ++i) {
    s.preempted_ns.push_back(pick(
        in, {std::int64_t{0}, std::int64_t{200000}, std::int64_t{900000}, std::int64_t{3000000}}));
  }
  s.truesize = pick(in, {std::size_t{0}, std::size_t{0}, std::size_t{4096}, std::size_t{2048}});
  s.rmem_max = pick(in, {std::size_t{212992}, std::size_t{4096}, std::size_t{16384}});
  s.net_admin = in.ConsumeIntegralInRange(0, 3) == 3;
  // Rarely, since filling the sequence numbers takes a while: one number
  // left, used again by every call that comes after its rest.
  if (in.ConsumeIntegralInRange(0, 15) == 15) s.parked_waiters = 65535;
  for (Caller& caller : s.callers) {
    for (Call& call : caller.calls) {
      call.start_after += pick(in, {0, 10000, 10001, 9999});
      call.timeout_ms = pick(in, {call.timeout_ms, 1500u, 2000u});
      for (Answer& a : call.answers) {
        a.delay = pick(in, {a.delay, Millis{1200}, Millis{1999}, Millis{2001}});
        a.noticed_late = pick(in, {a.noticed_late, Millis{1000}});
      }
    }
  }
  int steps = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < steps; ++i) {
    ClockStep step;
    step.at = in.ConsumeIntegralInRange(0, 22000);
    step.seconds = pick(in, {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}});
    step.millis =
        pick(in, {Millis{1}, Millis{-1}, Millis{2}, Millis{300}, Millis{-300}, Millis{0}});
    step.kernel_sees_it = in.ConsumeBool();
    s.steps.push_back(step);
  }
  s.flood_before_filters = pick(in, {0, 0, 0, 300, 3000});
  if (in.ConsumeIntegralInRange(0, 15) == 15) s.drop_error = EPERM;
  // Last, so that older inputs decode as before: the receiver held off a
  // while, a C++ library whose clock a preload moved, waits that end early.
  s.receiver_held_until = pick(in, {Millis{0}, Millis{0}, Millis{0}, Millis{8}, Millis{25}});
  s.cxx_clock_shift = pick(in, {Millis{0}, Millis{0}, Millis{0}, Millis{-5000}, Millis{5000}});
  int spurious = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < spurious; ++i) s.spurious_wakeups.push_back(in.ConsumeIntegralInRange(0, 40));
}

Scenario decode(FuzzedDataProvider& in) {
  Scenario s;
  switch (in.ConsumeIntegralInRange(0, 7)) {
    case 0:
    case 1:
    case 2:
    case 3:
      break;  // the datagram socket
    case 4:
    case 5:
      s.datagram_error = EACCES;  // a raw one
      break;
    case 6:
      s.datagram_error = pick(in, {EACCES, EMFILE});
      s.raw_error = pick(in, {0, EPERM, EMFILE, ENOBUFS});
      s.eventfd_error = pick(in, {0, 0, 0, EMFILE});
      break;
    default:
      s.datagram_error = EACCES;
      s.receive_memory = 4096;
      break;
  }
  s.random_bits = in.ConsumeIntegral<std::uint32_t>();
  s.receive_memory = std::min(
      s.receive_memory,
      pick(in, {std::size_t{600}, std::size_t{4096}, std::size_t{1} << 20, std::size_t{1} << 20}));
  // Rarely, since filling every sequence number takes a while.
  switch (in.ConsumeIntegralInRange(0, 31)) {
    case 0:
      s.parked_waiters = 65536;
      break;
    case 1:
      s.parked_waiters = 65535;
      break;
    case 2:
      s.parked_waiters = 3;
      break;
    default:
      break;
  }
  int callers = in.ConsumeIntegralInRange(1, 4);
  for (int c = 0; c < callers; ++c) {
    Caller caller;
    caller.forked_child = in.ConsumeIntegralInRange(0, 15) == 0;
    int calls = in.ConsumeIntegralInRange(1, 3);
    for (int k = 0; k < calls; ++k) caller.calls.push_back(decode_call(in));
    s.callers.push_back(caller);
  }
  int noise = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < noise; ++i) {
    Noise n;
    n.at = in.ConsumeIntegralInRange(0, 40);
    n.kind = static_cast<NoiseKind>(in.ConsumeIntegralInRange(0, 2));
    n.count = pick(in, {1, 10, 500});
    s.noise.push_back(n);
  }
  int steps = in.ConsumeIntegralInRange(0, 2) == 2 ? in.ConsumeIntegralInRange(1, 2) : 0;
  for (int i = 0; i < steps; ++i) {
    ClockStep step;
    step.at = in.ConsumeIntegralInRange(0, 40);
    step.seconds =
        pick(in, {std::int64_t{1}, std::int64_t{3600}, std::int64_t{-1}, std::int64_t{-3600}});
    step.kernel_sees_it = in.ConsumeBool();
    s.steps.push_back(step);
  }
  if (in.ConsumeIntegralInRange(0, 3) == 0) s.close_at = in.ConsumeIntegralInRange(0, 60);
  s.poll_interruptions = pick(in, {0, 0, 0, 1, 2});
  s.poll_failures = pick(in, {0, 0, 0, 0, 1});
  extend(in, s);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Scenario scenario = decode(in);
  Outcome outcome = run(scenario);
  if (outcome.violations.empty()) return 0;
  int again = 0;
  for (int i = 0; i < 9; ++i) again += run(scenario).violations.empty() ? 0 : 1;
  for (const Violation& v : outcome.violations)
    std::fprintf(stderr, "violation: %s\n", v.text().c_str());
  std::fprintf(stderr, "(found again in %d of 9 more runs of the same input)\n", again);
  std::abort();
}
