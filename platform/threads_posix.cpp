/*
 * Builds start, end, pause and wait on POSIX threads. A handle is the address of a heap-allocated
 * pthread_t, which the wait joins and then frees, so it serves for one wait only. The routine and
 * its argument reach the new thread in a second heap record, which that thread frees.
 */
#include "platform/threads.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

namespace platform {

namespace {

struct ThreadStart {
  void (*start)(void*);
  void* argument;
};

void* run_thread(void* raw) {
  // Copied and freed before the routine runs, because a routine that ends through _endthread never
  // comes back here.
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
    return THREAD_START_FAILED;
  }
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  if (stack_size != 0) pthread_attr_setstacksize(&attributes, stack_size);
  int error = pthread_create(thread, &attributes, run_thread, thread_start);
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    // No thread took over the start record, so it is freed here.
    delete thread_start;
    delete thread;
    return THREAD_START_FAILED;
  }
  return reinterpret_cast<std::uintptr_t>(thread);
}

void _endthread() { pthread_exit(nullptr); }

void Sleep(std::uint32_t milliseconds) {
  // 1500 ms becomes 1 s and 500000000 ns; the remainder keeps the nanoseconds below one full
  // second, as timespec requires.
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
