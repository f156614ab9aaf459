#include "probe/probe_scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/network.h"
#include "platform/threads.h"
#include "probe/hop_table.h"
#include "probe/probe_task.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t PROBES = MAX_HOPS * PROBES_PER_HOP;
// A scheduler that starts all 90 probes with its 20 ms pauses is done in
// about 1.8 s. These limits only make a broken one fail instead of hang.
constexpr auto PROBE_PATIENCE = std::chrono::seconds(20);
constexpr auto SCHEDULER_PATIENCE = std::chrono::seconds(40);

// Probes that hold their threads until every probe has begun to run (or
// until the deadline), then end one after the other in the order they began,
// 5 ms apart: a scheduler that does not wait for the later ones returns while
// they live. The starts are recorded where the scheduler makes them, in
// the order it makes them: a busy machine may run a thread that was
// started later before one started earlier.
struct BlockingProbes {
  std::mutex lock;
  std::condition_variable changed;
  Clock::time_point deadline;
  Clock::time_point all_running;
  std::vector<ProbeRequest> started;
  std::vector<Clock::time_point> started_at;
  // When run_probes was called.
  Clock::time_point called;
  std::size_t running = 0;
  int alive = 0;
  int most_alive = 0;
  int ended = 0;
  // Taken the moment run_probes returned.
  bool returned = false;
  int ended_at_return = 0;
};

BlockingProbes* probes;

// The scheduler's thread start: notes the request it hands over, then
// starts the thread as a run does.
std::uintptr_t recording_start(void (*routine)(void*), unsigned stack_size, void* argument) {
  {
    std::lock_guard<std::mutex> hold(probes->lock);
    probes->started.push_back(*static_cast<ProbeRequest*>(argument));
    probes->started_at.push_back(Clock::now());
  }
  return platform::_beginthread(routine, stack_size, argument);
}

void blocking_probe(void* raw) {
  auto* request = static_cast<ProbeRequest*>(raw);
  std::unique_lock<std::mutex> hold(probes->lock);
  std::size_t place = probes->running;
  if (++probes->running == PROBES) probes->all_running = Clock::now();
  probes->most_alive = std::max(probes->most_alive, ++probes->alive);
  probes->changed.notify_all();
  bool released =
      probes->changed.wait_until(hold, probes->deadline, [] { return probes->running >= PROBES; });
  Clock::time_point end =
      (released ? probes->all_running : Clock::now()) + place * std::chrono::milliseconds(5);
  hold.unlock();
  std::this_thread::sleep_until(end);
  hold.lock();
  --probes->alive;
  ++probes->ended;
  probes->changed.notify_all();
  delete request;
}

TEST(ProbeScheduler, StartsNinetyProbesInOrderAndWaitsForAllOfThem) {
  // Left allocated should the scheduler never return: its threads may still
  // use it.
  auto* state = new BlockingProbes;
  state->deadline = Clock::now() + PROBE_PATIENCE;
  probes = state;
  DestinationAddress destination{platform::inet_addr("198.18.0.99"), "198.18.0.99"};

  std::thread scheduler([state, destination] {
    state->called = Clock::now();
    run_probes(destination, blocking_probe, recording_start);
    std::lock_guard<std::mutex> hold(state->lock);
    state->returned = true;
    state->ended_at_return = state->ended;
    state->changed.notify_all();
  });
  std::unique_lock<std::mutex> hold(state->lock);
  if (!state->changed.wait_until(hold, Clock::now() + SCHEDULER_PATIENCE,
                                 [state] { return state->returned; })) {
    hold.unlock();
    scheduler.detach();
    FAIL() << "run_probes did not return; " << state->started.size() << " probes started, "
           << state->ended << " ended";
  }
  hold.unlock();
  scheduler.join();

  // Every probe had ended when the wait returned, and all were alive at once.
  EXPECT_EQ(state->ended_at_return, 90);
  EXPECT_EQ(state->most_alive, 90);
  ASSERT_EQ(state->started.size(), 90u);
  for (int k = 0; k < 90; ++k) {
    EXPECT_EQ(state->started[k].ttl, k / 3 + 1) << k;
    EXPECT_EQ(state->started[k].probe_index, k % 3) << k;
    EXPECT_EQ(state->started[k].address, destination.address) << k;
  }
  // A pause never ends early, so this bound cannot flake: probe k (from 0)
  // is started after k pauses of 20 ms, and the 90 starts span at least 89
  // of them.
  for (int k = 0; k < 90; ++k) {
    EXPECT_GE(state->started_at[k] - state->called, k * std::chrono::milliseconds(20)) << k;
  }
  // A scheduler that returned too early leaves probes behind that still use
  // the state: it is freed only once they are gone.
  hold.lock();
  if (state->changed.wait_until(hold, state->deadline + std::chrono::seconds(5),
                                [state] { return state->alive == 0; })) {
    hold.unlock();
    probes = nullptr;
    delete state;
  }
}

}  // namespace
