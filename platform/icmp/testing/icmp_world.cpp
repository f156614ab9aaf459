// The world's run: the callers' threads and their calls, the close, and
// time moving on when every thread waits.
#include "platform/icmp/testing/icmp_world.h"

#include <errno.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/icmp/testing/world_internal.h"

namespace icmp::world {

using namespace testing_packets;

IPAddr source_address() { return SOURCE; }
IPAddr router_address() { return ROUTER; }
IPAddr destination_address() { return DESTINATION; }
IPAddr elsewhere_address() { return ELSEWHERE; }

std::int64_t World::next_event() const {
  std::int64_t next = NEVER;
  for (const Sleeper* s : asleep_) next = std::min(next, s->deadline);
  if (!pending_.empty()) next = std::min(next, pending_.begin()->first);
  if (next_noise_ < noise_.size()) next = std::min(next, START + noise_[next_noise_].at * MS);
  if (next_step_ < steps_.size()) next = std::min(next, START + steps_[next_step_].at * MS);
  if (scenario_.close_at && !close_begun_) {
    next = std::min(next, START + std::max<Millis>(0, *scenario_.close_at) * MS);
  }
  if (socket_ != nullptr && receiver_polling_ && !receiver_stopped_) {
    for (const auto* queue : {&socket_->normal, &socket_->errors}) {
      for (const Entry& e : *queue) {
        if (e.visible > clock_.now()) next = std::min(next, e.visible);
      }
    }
    if (socket_->pending != 0 && socket_->pending_visible > clock_.now()) {
      next = std::min(next, socket_->pending_visible);
    }
  }
  return next;
}

void World::run_caller(int caller) {
  const Caller& plan = scenario_.callers[caller];
  std::int64_t previous;
  {
    Lock world(mutex_);
    previous = clock_.now();
  }
  t_in_child = plan.forked_child;
  if (plan.forked_child) {
    int closed = IcmpCloseHandle(handle_);
    Lock world(mutex_);
    if (closed != 0) violation("a forked child closed its parent's handle");
  }
  for (std::size_t k = 0; k < plan.calls.size(); ++k) {
    const Call& call = plan.calls[k];
    CallTrack& track = tracks_[caller][k];
    {
      Lock world(mutex_);
      if (call.start_after > 0) {
        fall_asleep(&t_sleeper, previous + call.start_after * MS);
        sleep_registered(world);
      }
      track.started = true;
      track.start = clock_.now();
      track.passed_at_start = passed_;
      track.buffer.assign(call.reply_size + GUARD, GUARD_BYTE);
    }
    t_role = {caller, static_cast<int>(k)};
    Bytes data(call.data_size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(k * 31 + i);
    IP_OPTION_INFORMATION options{call.ttl, 0, 0, 0, nullptr};
    failing_allocation() = call.failing_allocation;
    // Anything but what the library sets: the checker sees whether it did.
    errno = EDOM;
    std::uint32_t records =
        IcmpSendEcho(handle_, DESTINATION, data.data(), call.data_size, &options,
                     track.buffer.data(), call.reply_size, call.timeout_ms);
    int error = errno;
    failing_allocation() = 0;
    std::string failed_call = IcmpLastFailedCall();
    t_role = {};
    Lock world(mutex_);
    track.returned = clock_.now();
    track.passed_at_return = passed_;
    previous = clock_.now();
    CallResult& result = results_[caller][k];
    result.records = records;
    result.error = error;
    result.failed_call = failed_call;
    result.started = (track.start - START) / MS;
    result.returned = (clock_.now() - START) / MS;
    if (call.reply_size >= sizeof(ICMP_ECHO_REPLY)) {
      std::memcpy(&result.reply, track.buffer.data(), sizeof result.reply);
      std::size_t offset = result.reply.DataOffset;
      std::size_t size = result.reply.DataSize;
      if (records != 0 && offset + size <= call.reply_size) {
        result.data.assign(track.buffer.begin() + static_cast<long>(offset),
                           track.buffer.begin() + static_cast<long>(offset + size));
      }
    }
    bool untouched = std::all_of(track.buffer.begin(), track.buffer.end(),
                                 [](std::uint8_t b) { return b == GUARD_BYTE; });
    if (plan.forked_child && (records != 0 || !untouched)) {
      violation("a forked child's call on its parent's handle did something");
    }
    for (std::size_t i = call.reply_size; i < track.buffer.size(); ++i) {
      if (track.buffer[i] != GUARD_BYTE) {
        violation("a reply buffer written past its size");
        break;
      }
    }
    // Whatever touches it from now on wrote into a call that has returned.
    std::fill(track.buffer.begin(), track.buffer.end(), CANARY_BYTE);
  }
  Lock world(mutex_);
  ++callers_done_;
  --running_;
  quiet_.notify_all();
}

void World::run_close() {
  IcmpCloseHandle(handle_);
  Lock world(mutex_);
  closed_ = true;
  // A call may still be on its way out of IcmpSendEcho, past the point
  // where it last touched the handle; one that sleeps in the library is
  // still inside it.
  for (const Sleeper* s : asleep_) {
    if (s->caller >= 0) violation("the close returned while a call still waited inside");
  }
  --running_;
  quiet_.notify_all();
}

// What happens by itself up to target, each at its instant, in order: at one
// instant the clock steps first, then packets arrive. The clock ends at
// target.
void World::happen_until(std::int64_t target) {
  for (;;) {
    std::int64_t step_at = next_step_ < steps_.size() ? START + steps_[next_step_].at * MS : NEVER;
    std::int64_t packet_at = pending_.empty() ? NEVER : pending_.begin()->first;
    std::int64_t noise_at =
        next_noise_ < noise_.size() ? START + noise_[next_noise_].at * MS : NEVER;
    std::int64_t next = std::min({step_at, packet_at, noise_at});
    if (next > target) break;
    clock_.move_to(next);
    if (step_at <= clock_.now()) {
      const ClockStep& step = steps_[next_step_++];
      clock_.step((step.seconds * 1000 + step.millis) * MS, step.kernel_sees_it);
    } else if (packet_at <= clock_.now()) {
      auto happen = std::move(pending_.begin()->second);
      pending_.erase(pending_.begin());
      happen();
    } else {
      const Noise& noise = noise_[next_noise_++];
      for (int i = 0; i < noise.count; ++i) noise_packet(noise.kind, clock_.now());
    }
  }
  clock_.move_to(target);
}

// Time that goes by while a thread runs, under mutex_: what comes meanwhile
// wakes the receiver at once; deadlines that fell due fire at the next
// advance, late, as for a thread that was busy.
void World::pass(std::int64_t nanoseconds) {
  if (nanoseconds <= 0) return;
  passed_ += nanoseconds;
  happen_until(clock_.now() + nanoseconds);
  wake_poll_if_ready();
}

void World::advance(Lock& lock) {
  std::int64_t at = next_event();
  if (at == NEVER) {
    violation("every thread waits and nothing is left to wake one");
    return;
  }
  happen_until(std::max(clock_.now(), at));
  // Deadlines fire, and what they woke runs.
  std::vector<Sleeper*> due;
  for (Sleeper* s : asleep_) {
    if (s->deadline <= clock_.now()) due.push_back(s);
  }
  for (Sleeper* s : due) wake(s, Sleeper::State::kTimedOut);
  if (!wait_quiet(lock)) return;
  // Only now does the receiver learn of what came.
  wake_poll_if_ready();
  if (!wait_quiet(lock)) return;
  if (scenario_.close_at && !close_begun_ && START + *scenario_.close_at * MS <= clock_.now()) {
    close_begun_ = true;
    close_began_ = clock_.now();
    ++running_;
    closer_ = std::thread(&World::run_close, this);
  }
}

// A thread that never returns cannot be joined, nor the world ended under
// it: a hang ends the process, with what was found.
[[noreturn]] void end_on_hang(const std::vector<std::string>& violations) {
  for (const std::string& v : violations) std::fprintf(stderr, "icmp world: %s\n", v.c_str());
  std::abort();
}

Outcome World::run() {
  Outcome outcome;
  noise_ = scenario_.noise;
  std::stable_sort(noise_.begin(), noise_.end(),
                   [](const Noise& a, const Noise& b) { return a.at < b.at; });
  steps_ = scenario_.steps;
  std::stable_sort(steps_.begin(), steps_.end(),
                   [](const ClockStep& a, const ClockStep& b) { return a.at < b.at; });
  tracks_.resize(scenario_.callers.size());
  results_.resize(scenario_.callers.size());
  for (std::size_t c = 0; c < scenario_.callers.size(); ++c) {
    tracks_[c].resize(scenario_.callers[c].calls.size());
    results_[c].resize(scenario_.callers[c].calls.size());
  }
  slot_ = take_slot(this);
  // The handle opened below takes the slot's calls, and this thread's later
  // handles the C library's again.
  set_system_calls(&world_calls(slot_));

  handle_ = static_cast<Handle*>(IcmpCreateFile());
  set_system_calls(nullptr);
  outcome.opened = handle_ != INVALID_HANDLE_VALUE;
  if (!outcome.opened) {
    outcome.open_error = errno;
    outcome.open_failed_call = IcmpLastFailedCall();
    handle_ = nullptr;
  }
  {
    Lock world(mutex_);
    for (auto& [fd, s] : sockets_) {
      if (!s.closed) socket_ = &s;
    }
    if (outcome.opened && !quiet_.wait_for(world, HANG_LIMIT, [&] { return receiver_polling_; })) {
      violation("the receiver never polled");
      end_on_hang(violations_);
    }
  }
  // Calls that already wait, as far as registering them goes: registered
  // straight through register_waiter, not through an entry point, since
  // they never send.
  for (std::size_t i = 0; handle_ != nullptr && i < scenario_.parked_waiters; ++i) {
    auto waiter = std::make_unique<Waiter>();
    parked_buffers_.emplace_back(60);
    waiter->destination = DESTINATION;
    waiter->reply_buffer = parked_buffers_.back().data();
    waiter->reply_size = 60;
    waiter->timeout = std::chrono::hours(1);
    if (!register_waiter(*handle_, *waiter)) break;
    parked_.push_back(std::move(waiter));
  }
  std::vector<std::thread> callers;
  {
    Lock world(mutex_);
    running_ += static_cast<int>(scenario_.callers.size());
  }
  for (std::size_t c = 0; c < scenario_.callers.size(); ++c) {
    callers.emplace_back(&World::run_caller, this, static_cast<int>(c));
  }
  Lock world(mutex_);
  // Until every call has returned and a close that began has ended.
  for (;;) {
    if (!wait_quiet(world)) end_on_hang(violations_);
    if (callers_done_ == callers.size() && (!close_begun_ || closed_)) break;
    std::size_t before = violations_.size();
    advance(world);
    if (violations_.size() != before) end_on_hang(violations_);
  }
  world.unlock();
  for (std::thread& t : callers) t.join();
  if (handle_ != nullptr && !close_begun_) {
    std::size_t registered;
    {
      std::lock_guard<std::mutex> handle_lock(handle_->mutex);
      registered = handle_->waiter_count;
      for (auto& waiter : parked_) unregister_waiter(*handle_, *waiter);
    }
    world.lock();
    if (registered != parked_.size()) violation("a call left its waiter registered");
    // The final close: it begins after every call returned, so that no call
    // counts as closing (close_began_ stays NEVER) and each is checked.
    close_begun_ = true;
    ++running_;
    closer_ = std::thread(&World::run_close, this);
    while (!closed_) {
      if (!wait_quiet(world)) end_on_hang(violations_);
      if (!closed_) advance(world);
    }
    world.unlock();
  }
  if (closer_.joinable()) closer_.join();
  give_back_slot(slot_);
  check(outcome);
  outcome.results = results_;
  outcome.standard_error = standard_error_;
  outcome.violations = violations_;
  return outcome;
}

Outcome run(const Scenario& scenario) {
  World world(scenario);
  return world.run();
}

}  // namespace icmp::world
