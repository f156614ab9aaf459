#include "platform/threads.h"

#include <process.h>

#include <cerrno>
#include <new>

#include "platform/windows_sdk.h"

namespace platform {

namespace {

struct ThreadStart {
  void (*start)(void*);
  void* argument;
};

unsigned __stdcall run_thread(void* raw) {
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  delete static_cast<ThreadStart*>(raw);
  start.start(start.argument);
  return 0;
}

}  // namespace

std::uintptr_t _beginthread(void (*start)(void*), unsigned stack_size, void* argument) {
  auto* thread_start = new (std::nothrow) ThreadStart{start, argument};
  if (thread_start == nullptr) {
    errno = ENOMEM;
    return THREAD_START_FAILED;
  }
  // _beginthreadex rather than _beginthread: its handle is not closed when
  // the thread ends, so the wait can still use it (_beginthread, _beginthreadex
  // in the C runtime reference). 0 means no thread, and errno says why.
  std::uintptr_t handle =
      ::_beginthreadex(nullptr, stack_size, run_thread, thread_start, 0, nullptr);
  if (handle == 0) {
    delete thread_start;
    return THREAD_START_FAILED;
  }
  return handle;
}

void _endthread() {
  ::_endthreadex(0);
  // _endthreadex does not return; say so to the compiler.
  __builtin_unreachable();
}

void Sleep(std::uint32_t milliseconds) { ::Sleep(milliseconds); }

void wait_for_threads(const std::uintptr_t* handles, std::size_t count) {
  // One at a time: WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS
  // (64) handles, and waiting for each in turn ends when the last has ended
  // just the same.
  for (std::size_t i = 0; i < count; ++i) {
    if (handles[i] == THREAD_START_FAILED || handles[i] == 0) continue;
    auto thread = reinterpret_cast<::HANDLE>(handles[i]);
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
  }
}

}  // namespace platform
