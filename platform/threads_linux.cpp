#include "platform/threads.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#include <new>

namespace platform {

namespace {

// The stack of a thread started with stack size 0. Ample for the short
// threads started here, and small enough that 90 of them stay within the C
// library's cache of thread stacks, which a join would otherwise unmap one by
// one.
constexpr std::size_t DEFAULT_STACK_SIZE = 256 * 1024;

struct ThreadStart {
  void (*start)(void*);
  void* argument;
};

void* run_thread(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.start(start.argument);
  return nullptr;
}

}  // namespace

std::uintptr_t _beginthread(void (*start)(void*), unsigned stack_size, void* argument) {
  auto* thread_start = new (std::nothrow) ThreadStart{start, argument};
  auto* thread = new (std::nothrow) pthread_t;
  if (thread_start == nullptr || thread == nullptr) {
    delete thread_start;
    delete thread;
    errno = ENOMEM;
    return THREAD_START_FAILED;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_size != 0 ? stack_size : DEFAULT_STACK_SIZE);
  int error = pthread_create(thread, &attributes, run_thread, thread_start);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    delete thread_start;
    delete thread;
    // pthread_create says why in its result, the runtime library's call in
    // errno.
    errno = error;
    return THREAD_START_FAILED;
  }
  return reinterpret_cast<std::uintptr_t>(thread);
}

void _endthread() { pthread_exit(nullptr); }

void Sleep(std::uint32_t milliseconds) {
  // A sleeping thread wakes up to the timer slack late, 50 us by default
  // (prctl(2), PR_SET_TIMERSLACK); a pause of 20 ms should not grow by that
  // each time it is taken.
  thread_local bool exact_timer = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)exact_timer;
  timespec pause{static_cast<time_t>(milliseconds / 1000),
                 static_cast<long>(milliseconds % 1000) * 1000000L};
  // clock_nanosleep leaves the time still to sleep in `pause` when a signal
  // cuts it short (clock_nanosleep(2)).
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, &pause) == EINTR) {
  }
}

void wait_for_threads(const std::uintptr_t* handles, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (handles[i] == THREAD_START_FAILED || handles[i] == 0) continue;
    auto* thread = reinterpret_cast<pthread_t*>(handles[i]);
    pthread_join(*thread, nullptr);
    delete thread;
  }
}

}  // namespace platform
