// The ICMP library's entry points over Linux ICMP sockets (icmp_socket.h),
// and the registry of open handles that lets a close wait for the calls
// still inside the library.
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>

#include "platform/icmp/icmp_api.h"
#include "platform/icmp/icmp_socket.h"

namespace {

using icmp::Handle;

// The open handles, so that a stale or foreign handle value is refused
// rather than followed. A plain list through the handles themselves: the
// registry allocates nothing, so nothing is left behind when the library is
// unloaded, and nothing needs destroying while another thread may still be
// in a call at process exit.
std::mutex g_handles_mutex;
Handle* g_open_handles = nullptr;

// The handle's random bits: the raw socket's identifier and the first
// sequence number (icmp::open_socket).
std::uint32_t random_bits() {
  unsigned char bytes[4] = {};
  if (getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != sizeof bytes) {
    auto now = static_cast<std::uint32_t>(icmp::Clock::now().time_since_epoch().count());
    return now ^ (static_cast<std::uint32_t>(getpid()) << 16);
  }
  return (static_cast<std::uint32_t>(bytes[0]) << 24) |
         (static_cast<std::uint32_t>(bytes[1]) << 16) |
         (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

// The one way a handle is taken apart, whether it was opened in full or
// only in part: the receiver stopped, the descriptors closed, the memory
// freed.
void destroy(Handle* handle) {
  if (handle->receiver.joinable()) {
    std::uint64_t one = 1;
    // Nonblocking eventfd: the write fails only when the counter is full,
    // which already wakes the receiver.
    [[maybe_unused]] ssize_t written = write(handle->wake_fd, &one, sizeof one);
    handle->receiver.join();
  }
  if (handle->wake_fd >= 0) close(handle->wake_fd);
  if (handle->socket_fd >= 0) close(handle->socket_fd);
  delete handle;
}

// Counts a call into an open handle; null when the handle is not open or
// is being closed.
Handle* enter(HANDLE raw_handle) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  for (Handle* open = g_open_handles; open != nullptr; open = open->next_open) {
    if (open != raw_handle) continue;
    std::lock_guard<std::mutex> handle_lock(open->mutex);
    ++open->calls_inside;
    return open;
  }
  return nullptr;
}

void leave(Handle& handle) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  if (--handle.calls_inside == 0 && handle.closing) handle.calls_left.notify_all();
}

// Takes the handle out of the registry; false when it was not in it.
bool unregister(Handle* handle) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  for (Handle** link = &g_open_handles; *link != nullptr; link = &(*link)->next_open) {
    if (*link != handle) continue;
    *link = handle->next_open;
    return true;
  }
  return false;
}

}  // namespace

HANDLE IcmpCreateFile() {
  Handle* handle = new (std::nothrow) Handle;
  if (handle == nullptr) return INVALID_HANDLE_VALUE;
  handle->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  bool opened = handle->wake_fd >= 0 && icmp::open_socket(*handle, random_bits());
  if (opened) {
    try {
      handle->receiver = std::thread(icmp::receive_loop, handle);
    } catch (...) {
      opened = false;
    }
  }
  if (!opened) {
    destroy(handle);
    return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  handle->next_open = g_open_handles;
  g_open_handles = handle;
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
    for (icmp::Waiter* waiter : handle->waiters) waiter->cv.notify_one();
    handle->calls_left.wait(lock, [&] { return handle->calls_inside == 0; });
  }
  std::uint32_t dropped = handle->dropped.load(std::memory_order_relaxed);
  destroy(handle);
  if (dropped > 0) {
    std::fprintf(stderr, "icmp: the kernel dropped %u packets from the receive queue\n", dropped);
  }
  return 1;
}

std::uint32_t IcmpSendEcho(HANDLE IcmpHandle, IPAddr DestinationAddress, void* RequestData,
                           std::uint16_t RequestSize, IP_OPTION_INFORMATION* RequestOptions,
                           void* ReplyBuffer, std::uint32_t ReplySize, std::uint32_t Timeout) {
  if (ReplyBuffer == nullptr || ReplySize < sizeof(ICMP_ECHO_REPLY)) return 0;
  if (RequestData == nullptr && RequestSize > 0) return 0;
  Handle* handle = enter(IcmpHandle);
  if (handle == nullptr) return 0;
  std::uint32_t records = 0;
  try {
    records =
        icmp::send_echo(*handle, DestinationAddress, static_cast<const std::uint8_t*>(RequestData),
                        RequestSize, RequestOptions, ReplyBuffer, ReplySize, Timeout);
  } catch (...) {
    // Out of memory for the request: a failed call, as the contract says.
    records = 0;
  }
  leave(*handle);
  return records;
}
