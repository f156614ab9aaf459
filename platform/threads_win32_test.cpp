#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/threads.h"
#include "platform/windows_sdk.h"

namespace {

constexpr int STARTS = 90;

// What each started thread does with its own slot: counts its run, waits
// for the gate to open unless it is the one that ends at once, and ends by
// returning or through _endthread.
struct Slot {
  int index = 0;
  std::atomic<int> runs{0};
  std::atomic<bool> done{false};
};
std::atomic<bool> gate_open{false};

void gated_thread(void* raw) {
  Slot& slot = *static_cast<Slot*>(raw);
  slot.runs.fetch_add(1);
  if (slot.index != 0) {
    while (!gate_open.load()) platform::Sleep(1);
  }
  slot.done.store(true);
  if (slot.index % 2 == 1) platform::_endthread();
}

bool has_ended(std::uintptr_t handle) {
  DWORD code = 0;
  return ::GetExitCodeThread(reinterpret_cast<::HANDLE>(handle), &code) != 0 &&
         code != STILL_ACTIVE;
}

TEST(ThreadsWin32, WaitsForNinetyThreadsOneOfThemEndedBeforeTheWait) {
  static Slot slots[STARTS];
  // One entry more than there are threads: a start that failed, which the
  // wait passes over.
  std::uintptr_t handles[STARTS + 1];
  handles[STARTS / 2] = platform::THREAD_START_FAILED;
  gate_open.store(false);
  for (int k = 0, h = 0; k < STARTS; ++k, ++h) {
    if (h == STARTS / 2) ++h;
    slots[k].index = k;
    slots[k].runs.store(0);
    slots[k].done.store(false);
    // The probes use the default stack; a size of its own works as well.
    unsigned stack_size = k % 3 == 0 ? 64 * 1024 : 0;
    handles[h] = platform::_beginthread(gated_thread, stack_size, &slots[k]);
    ASSERT_NE(handles[h], platform::THREAD_START_FAILED) << k;
    ASSERT_NE(handles[h], 0u) << k;
  }
  // The first thread has ended, its handle still open, before the wait
  // begins; the others are held until the wait is under way, so that a
  // wait that returned early would find some of them not done.
  while (!has_ended(handles[0])) platform::Sleep(1);
  std::thread opener([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gate_open.store(true);
  });
  platform::wait_for_threads(handles, STARTS + 1);
  for (int k = 0; k < STARTS; ++k) {
    EXPECT_TRUE(slots[k].done.load()) << k;
    EXPECT_EQ(slots[k].runs.load(), 1) << k;
  }
  // The wait released every handle it was given.
  for (int h = 0; h <= STARTS; ++h) {
    if (handles[h] == platform::THREAD_START_FAILED) continue;
    DWORD flags = 0;
    EXPECT_EQ(::GetHandleInformation(reinterpret_cast<::HANDLE>(handles[h]), &flags), 0) << h;
  }
  opener.join();
}

TEST(ThreadsWin32, SleepPausesTheCallingThreadForAtLeastItsTime) {
  // Windows counts a pause in ticks of its clock (15.625 ms by default), so
  // it may end up to one tick before the time asked for, never more.
  constexpr auto TICK = std::chrono::microseconds(15625);
  for (std::uint32_t ms : {0u, 20u, 100u}) {
    auto start = std::chrono::steady_clock::now();
    platform::Sleep(ms);
    auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_GE(slept, std::chrono::milliseconds(ms) - TICK) << ms;
  }
}

}  // namespace
