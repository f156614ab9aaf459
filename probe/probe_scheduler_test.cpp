#include "probe/probe_scheduler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/network.h"
#include "probe/hop_table.h"
#include "probe/probe_task.h"

namespace {

// A probe that holds its thread until every probe has started.
struct BlockingProbes {
  std::mutex lock;
  std::condition_variable all_started;
  std::vector<ProbeRequest> started;
  int alive = 0;
  int most_alive = 0;
  int ended = 0;
};

BlockingProbes* probes;

void blocking_probe(void* raw) {
  auto* request = static_cast<ProbeRequest*>(raw);
  std::unique_lock<std::mutex> hold(probes->lock);
  probes->started.push_back(*request);
  probes->most_alive = std::max(probes->most_alive, ++probes->alive);
  probes->all_started.notify_all();
  probes->all_started.wait(hold, [] {
    return probes->started.size() == static_cast<std::size_t>(MAX_HOPS * PROBES_PER_HOP);
  });
  --probes->alive;
  ++probes->ended;
  delete request;
}

TEST(ProbeScheduler, StartsNinetyProbesInOrderAndWaitsForAllOfThem) {
  BlockingProbes state;
  probes = &state;
  DestinationAddress destination{platform::inet_addr("198.18.0.99"), "198.18.0.99"};

  run_probes(destination, blocking_probe);

  // Every probe had ended when the wait returned, and all were alive at once.
  EXPECT_EQ(state.ended, 90);
  EXPECT_EQ(state.alive, 0);
  EXPECT_EQ(state.most_alive, 90);
  ASSERT_EQ(state.started.size(), 90u);
  for (int k = 0; k < 90; ++k) {
    EXPECT_EQ(state.started[k].ttl, k / 3 + 1) << k;
    EXPECT_EQ(state.started[k].probe_index, k % 3) << k;
    EXPECT_EQ(state.started[k].address, destination.address) << k;
  }
  probes = nullptr;
}

}  // namespace
