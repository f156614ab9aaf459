// The ICMP library's entry points over Linux ICMP sockets (icmp_socket.h),
// and the registry of open handles that lets a close wait for the calls
// still inside the library.
#include "platform/icmp/icmp_api.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>

#include "platform/icmp/icmp_socket.h"
#include "platform/icmp/icmp_system.h"

namespace {

using icmp::Handle;

// The open handles, so that a stale or foreign handle value is refused
// rather than followed. A plain list through the handles themselves: the
// registry allocates nothing, so nothing is left behind when the library is
// unloaded, and nothing needs destroying while another thread may still be
// in a call at process exit.
std::mutex g_handles_mutex;
Handle* g_open_handles = nullptr;

// fork(2) copies only the thread that called it: a registry lock held by
// another thread at that moment would stay held in the child for good, and
// the child's first call would wait on it forever. So the fork waits for the
// registry (pthread_atfork(3)), and both sides let go of it after. The
// child finds every handle of its parent still listed under the parent's
// owner, and enter() refuses one of them before it takes that handle's own
// lock, which a parent thread may likewise have held. glibc files the
// handlers under this library (its __dso_handle) and drops them when
// dlclose(3) unloads it, so a later fork calls nothing that is gone.
void hold_registry_for_fork() { g_handles_mutex.lock(); }
void release_registry_after_fork() { g_handles_mutex.unlock(); }
[[maybe_unused]] const int g_fork_handlers = pthread_atfork(
    hold_registry_for_fork, release_registry_after_fork, release_registry_after_fork);

// One line on standard error when answers may have been lost: packets that
// the socket's filters let in, dropped for want of room.
void report_drops(const icmp::SystemCalls& calls, std::uint32_t dropped) {
  if (dropped == 0) return;
  char line[96];
  int size = std::snprintf(line, sizeof line,
                           "icmp: the kernel dropped %u packets from the receive queue\n", dropped);
  if (size > 0) calls.write(2, line, static_cast<std::size_t>(size));
}

// The one way a handle is taken apart, whether it was opened in full or
// only in part: the receiver stopped, the descriptors closed, the memory
// freed.
void destroy(Handle* handle) {
  if (handle->receiver.joinable()) {
    icmp::signal_stop(*handle);
    {
      // A receiver that rests after a failed poll hears it at once.
      std::lock_guard<std::mutex> lock(handle->mutex);
      handle->stopping = true;
      handle->calls->notify_all(handle->receiver_rest);
    }
    handle->receiver.join();
  }
  icmp::close_descriptors(*handle);
  delete handle;
}

// Counts a call into an open handle of this process; null when the handle
// is not open here or is being closed.
Handle* enter(HANDLE raw_handle) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  for (Handle* open = g_open_handles; open != nullptr; open = open->next_open) {
    if (open != raw_handle) continue;
    if (open->owner != open->calls->getpid()) return nullptr;
    std::lock_guard<std::mutex> handle_lock(open->mutex);
    ++open->calls_inside;
    return open;
  }
  return nullptr;
}

void leave(Handle& handle) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  if (--handle.calls_inside == 0 && handle.closing) handle.calls->notify_all(handle.all_calls_left);
}

// Takes the handle out of the registry; false when it was not in it or
// belongs to another process (the parent of a forked child).
bool unregister(Handle* handle) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  for (Handle** link = &g_open_handles; *link != nullptr; link = &(*link)->next_open) {
    if (*link != handle) continue;
    if (handle->owner != handle->calls->getpid()) return false;
    *link = handle->next_open;
    return true;
  }
  return false;
}

// Starts the receiver and waits for its drop of its capabilities. False,
// with the cause noted, when it could not start or not drop them; a
// receiver that could not has ended already.
bool start_receiver(Handle& handle) {
  try {
    handle.receiver = std::thread(icmp::receive_loop, &handle);
  } catch (const std::system_error& error) {
    errno = error.code().value();
    icmp::note_failure("pthread_create");
    return false;
  } catch (...) {
    errno = ENOMEM;
    icmp::note_failure("pthread_create");
    return false;
  }
  std::unique_lock<std::mutex> lock(handle.mutex);
  handle.receiver_started.wait(lock,
                               [&] { return handle.receiver_dropped || handle.receiver_refused; });
  if (handle.receiver_dropped) return true;
  errno = handle.receiver_error;
  icmp::note_failure("capset");
  return false;
}

}  // namespace

HANDLE IcmpCreateFile() {
  icmp::last_failure() = {};
  Handle* handle = new (std::nothrow) Handle;
  if (handle == nullptr) {
    errno = ENOMEM;
    icmp::note_failure("malloc");
    return INVALID_HANDLE_VALUE;
  }
  handle->owner = handle->calls->getpid();
  bool opened = icmp::allocate_handle(*handle) && icmp::open_stop_signal(*handle) &&
                icmp::open_socket(*handle, icmp::random_bits(*handle)) && start_receiver(*handle);
  if (!opened) {
    destroy(handle);
    errno = icmp::last_failure().error;
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  handle->next_open = g_open_handles;
  g_open_handles = handle;
  errno = 0;
  return handle;
}

int IcmpCloseHandle(HANDLE raw_handle) {
  auto* handle = static_cast<Handle*>(raw_handle);
  if (!unregister(handle)) return 0;
  {
    // No new call can enter now; the waiting ones return at once, and the
    // handle goes only when the last of them has left.
    std::unique_lock<std::mutex> lock(handle->mutex);
    handle->closing = true;
    for (icmp::Waiter* waiter = handle->waiters; waiter != nullptr; waiter = waiter->next) {
      handle->calls->notify_all(waiter->cv);
    }
    while (handle->calls_inside != 0) {
      handle->calls->wait_until(handle->all_calls_left, lock, icmp::Clock::time_point::max());
    }
  }
  std::uint32_t dropped = icmp::drops_since_open(*handle);
  const icmp::SystemCalls& calls = *handle->calls;
  destroy(handle);
  report_drops(calls, dropped);
  return 1;
}

std::uint32_t IcmpSendEcho(HANDLE IcmpHandle, IPAddr DestinationAddress, void* RequestData,
                           std::uint16_t RequestSize, IP_OPTION_INFORMATION* RequestOptions,
                           void* ReplyBuffer, std::uint32_t ReplySize, std::uint32_t Timeout) {
  icmp::last_failure() = {};
  bool bad_arguments = ReplyBuffer == nullptr || ReplySize < sizeof(ICMP_ECHO_REPLY) ||
                       (RequestData == nullptr && RequestSize > 0);
  Handle* handle = bad_arguments ? nullptr : enter(IcmpHandle);
  if (handle == nullptr) {
    errno = EINVAL;
    return 0;
  }
  icmp::EchoRequest request;
  request.destination = DestinationAddress;
  request.data = {static_cast<const std::uint8_t*>(RequestData), RequestSize};
  request.ttl = RequestOptions != nullptr ? RequestOptions->Ttl : 0;
  request.reply_buffer = ReplyBuffer;
  request.reply_size = ReplySize;
  request.timeout_ms = Timeout;
  std::uint32_t records = 0;
  try {
    records = icmp::send_echo(*handle, request);
  } catch (const std::bad_alloc&) {
    // No room for the request's bytes, before anything was registered or
    // sent: this call fails, nothing else.
    errno = ENOMEM;
    icmp::note_failure("malloc");
    icmp::ReplyRecord record;
    record.status = IP_NO_RESOURCES;
    icmp::write_reply(ReplyBuffer, ReplySize, record, {});
  }
  leave(*handle);
  // What the call's own system calls left in errno on the way (an EAGAIN
  // of an empty queue, say) tells the caller nothing.
  errno = icmp::last_failure().call[0] != '\0' ? icmp::last_failure().error : 0;
  return records;
}

const char* IcmpLastFailedCall() { return icmp::last_failure().call; }
