// Threads as the runtime library offers them: start one with one argument,
// end the own thread, pause, and wait for the end of started threads.
#ifndef HOPTRACE_PLATFORM_THREADS_H_
#define HOPTRACE_PLATFORM_THREADS_H_

#include <cstddef>
#include <cstdint>

namespace platform {

// What _beginthread gives when no thread could be started.
inline constexpr std::uintptr_t THREAD_START_FAILED = ~static_cast<std::uintptr_t>(0);

// Starts `start(argument)` on a new thread with the default stack when
// `stack_size` is 0. Returns the thread's handle, which stays valid until
// wait_for_threads has seen the thread end, or THREAD_START_FAILED with
// errno saying why, as the runtime library's does (EAGAIN: no more threads
// may be started).
std::uintptr_t _beginthread(void (*start)(void*), unsigned stack_size, void* argument);

// Ends the calling thread, which must have been started by _beginthread.
[[noreturn]] void _endthread();

// Pauses the calling thread for `milliseconds`.
void Sleep(std::uint32_t milliseconds);

// Waits, without a time limit, until every thread in `handles` has ended,
// then releases the handles. Entries equal to THREAD_START_FAILED are
// skipped. Called once for each handle, by the thread that started it.
void wait_for_threads(const std::uintptr_t* handles, std::size_t count);

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_THREADS_H_
