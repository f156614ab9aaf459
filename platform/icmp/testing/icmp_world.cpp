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
  if (next_spurious_ < spurious_.size()) {
    next = std::min(next, START + spurious_[next_spurious_] * MS);
  }
  if (scenario_.close_at && !close_begun_) {
    next = std::min(next, START + std::max<Millis>(0, *scenario_.close_at) * MS);
  }
  if (socket_ != nullptr && receiver_polling_ && !receiver_stopped_) {
    std::int64_t held_until = START + scenario_.receiver_held_until * MS;
    if (held_until > clock_.now()) next = std::min(next, held_until);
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
    int closed = library_.close_handle(handle_);
    Lock world(mutex_);
    checker_.forked_child_closed(closed);
  }
  for (std::size_t k = 0; k < plan.calls.size(); ++k) {
    const Call& call = plan.calls[k];
    Bytes* buffer;
    {
      Lock world(mutex_);
      if (call.start_after > 0) {
        fall_asleep(&t_sleeper, previous + call.start_after * MS);
        sleep_registered(world);
      }
      buffer = &checker_.call_begins(caller, static_cast<int>(k), clock_.now());
    }
    t_role = {caller, static_cast<int>(k)};
    Bytes data = request_data(k, call.data_size);
    IP_OPTION_INFORMATION options{call.ttl, 0, 0, 0, nullptr};
    failing_allocation() = call.failing_allocation;
    // Anything but what the library sets: the checker sees whether it did.
    errno = EDOM;
    std::uint32_t records =
        library_.send_echo(handle_, DESTINATION, data.data(), call.data_size, &options,
                           buffer->data(), call.reply_size, call.timeout_ms);
    int error = errno;
    failing_allocation() = 0;
    std::string failed_call = library_.last_failed_call();
    t_role = {};
    Lock world(mutex_);
    previous = clock_.now();
    checker_.call_returned(caller, static_cast<int>(k), clock_.now(), records, error, failed_call);
  }
  Lock world(mutex_);
  ++callers_done_;
  --running_;
  quiet_.notify_all();
}

void World::run_close() {
  library_.close_handle(handle_);
  Lock world(mutex_);
  closed_ = true;
  checker_.close_returned(
      std::any_of(asleep_.begin(), asleep_.end(), [](const Sleeper* s) { return s->caller >= 0; }));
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
  checker_.time_passed(nanoseconds);
  happen_until(clock_.now() + nanoseconds);
  wake_poll_if_ready();
}

// Moves time to the next thing that happens and lets what it woke run.
// False where the run cannot go on: every thread waits with nothing left to
// wake one, or one never yields.
bool World::advance(Lock& lock) {
  std::int64_t at = next_event();
  if (at == NEVER) {
    checker_.violation(Invariant::kNoHang, "every thread waits and nothing is left to wake one");
    return false;
  }
  happen_until(std::max(clock_.now(), at));
  // Deadlines fire, and what they woke runs.
  std::vector<Sleeper*> due;
  for (Sleeper* s : asleep_) {
    if (s->deadline <= clock_.now()) due.push_back(s);
  }
  // A moment at which every timed wait of a call returns for no reason.
  while (next_spurious_ < spurious_.size() &&
         START + spurious_[next_spurious_] * MS <= clock_.now()) {
    ++next_spurious_;
    for (Sleeper* s : asleep_) {
      if (s->caller >= 0 && s->key != static_cast<const void*>(s) && s->deadline != NEVER &&
          std::find(due.begin(), due.end(), s) == due.end()) {
        due.push_back(s);
      }
    }
  }
  for (Sleeper* s : due) wake(s, Sleeper::State::kTimedOut);
  if (!wait_quiet(lock)) return false;
  // Only now does the receiver learn of what came.
  wake_poll_if_ready();
  if (!wait_quiet(lock)) return false;
  if (scenario_.close_at && !close_begun_ && START + *scenario_.close_at * MS <= clock_.now()) {
    close_begun_ = true;
    checker_.close_begins(clock_.now());
    ++running_;
    closer_ = std::thread(&World::run_close, this);
  }
  return true;
}

// A thread that never returns cannot be joined, nor the world ended under
// it: a hang, and only a hang, ends the process, with what was found.
[[noreturn]] void end_on_hang(const std::vector<Violation>& violations) {
  for (const Violation& v : violations) std::fprintf(stderr, "icmp world: %s\n", v.text().c_str());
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
  spurious_ = scenario_.spurious_wakeups;
  std::sort(spurious_.begin(), spurious_.end());
  attempts_.resize(scenario_.callers.size());
  for (std::size_t c = 0; c < scenario_.callers.size(); ++c) {
    attempts_[c].assign(scenario_.callers[c].calls.size(), 0);
  }
  slot_ = take_slot(this);
  // The handle opened below takes the slot's calls, and this thread's later
  // handles the C library's again.
  set_system_calls(&world_calls(slot_));
  handle_ = static_cast<Handle*>(library_.create_file());
  set_system_calls(nullptr);
  outcome.opened = handle_ != INVALID_HANDLE_VALUE;
  if (!outcome.opened) {
    outcome.open_error = errno;
    outcome.open_failed_call = library_.last_failed_call();
    handle_ = nullptr;
  }
  {
    Lock world(mutex_);
    for (auto& [fd, s] : sockets_) {
      if (!s.closed) socket_ = &s;
    }
    if (outcome.opened && !quiet_.wait_for(world, HANG_LIMIT, [&] { return receiver_polling_; })) {
      checker_.violation(Invariant::kNoHang, "the receiver never polled");
      end_on_hang(checker_.violations());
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
    if (!wait_quiet(world)) end_on_hang(checker_.violations());
    if (callers_done_ == callers.size() && (!close_begun_ || closed_)) break;
    if (!advance(world)) end_on_hang(checker_.violations());
  }
  world.unlock();
  for (std::thread& t : callers) t.join();
  bool waiters_left = false;
  if (handle_ != nullptr && !close_begun_) {
    {
      std::lock_guard<std::mutex> handle_lock(handle_->mutex);
      waiters_left = handle_->waiter_count != parked_.size();
      for (auto& waiter : parked_) unregister_waiter(*handle_, *waiter);
    }
    world.lock();
    // The final close: it begins after every call returned, so that no call
    // counts as closing and each is checked.
    close_begun_ = true;
    ++running_;
    closer_ = std::thread(&World::run_close, this);
    while (!closed_) {
      if (!wait_quiet(world)) end_on_hang(checker_.violations());
      if (!closed_ && !advance(world)) end_on_hang(checker_.violations());
    }
    world.unlock();
  }
  if (closer_.joinable()) closer_.join();
  give_back_slot(slot_);
  Checker::End end;
  end.opened = outcome.opened;
  end.open_error = outcome.open_error;
  end.open_failed_call = outcome.open_failed_call;
  for (auto& [fd, s] : sockets_) end.sockets_left_open = end.sockets_left_open || !s.closed;
  end.eventfds_left_open = !eventfds_.empty();
  end.receiver_stopped = receiver_stopped_;
  end.waiters_left = waiters_left;
  end.drops_after_filters = socket_ != nullptr ? socket_->drops - socket_->drops_unfiltered : 0;
  end.standard_error = standard_error_;
  outcome.results = checker_.finish(end);
  outcome.standard_error = standard_error_;
  outcome.violations = checker_.violations();
  return outcome;
}

Outcome run(const Scenario& scenario, const Library& library) {
  World world(scenario, library);
  return world.run();
}

}  // namespace icmp::world
