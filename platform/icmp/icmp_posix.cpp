// The ICMP library over Linux ICMP sockets.
//
// One handle owns one socket and one receiver thread. A caller of
// IcmpSendEcho registers a waiter under a fresh sequence number, sends, and
// sleeps on its own condition variable; the receiver thread reads everything
// the socket gets (normal queue and error queue), lets read_packet /
// read_queued_error say which request a packet answers, writes the answer
// into that waiter's reply buffer and wakes that one waiter.
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// After time.h: linux/errqueue.h uses struct timespec without including it.
#include <linux/errqueue.h>
#include <linux/icmp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "platform/icmp/icmp_api.h"
#include "platform/icmp/icmp_packet.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint8_t DEFAULT_TTL = 64;
// A send may fail with the pending error of an earlier probe's ICMP message
// (ip(7), IP_RECVERR); with many probes in flight several can be pending.
constexpr int SEND_ATTEMPTS = 16;
// Room for the largest IPv4 datagram, so that nothing is read truncated.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;

enum class SocketKind { kDatagram, kRaw };

// One IcmpSendEcho call waiting for its answer. Lives on the caller's stack;
// every field but cv is guarded by Handle::mutex.
struct Waiter {
  std::uint16_t sequence = 0;
  IPAddr destination = 0;
  void* reply_buffer = nullptr;
  std::uint32_t reply_size = 0;
  Clock::time_point sent_at;
  bool answered = false;
  std::condition_variable cv;
};

struct Handle {
  int socket_fd = -1;
  int wake_fd = -1;  // eventfd: IcmpCloseHandle tells the receiver to stop
  SocketKind kind = SocketKind::kDatagram;
  std::uint16_t identifier = 0;  // host order
  std::atomic<std::uint16_t> next_sequence{0};
  std::thread receiver;

  std::mutex mutex;
  std::vector<Waiter*> waiters;  // at most one per sequence number
};

// The open handles, so that a stale or foreign handle value is refused
// rather than followed.
std::mutex g_handles_mutex;
std::set<Handle*>* g_handles = new std::set<Handle*>;  // never freed: outlives every caller

bool is_open(Handle* handle) {
  std::lock_guard<std::mutex> lock(g_handles_mutex);
  return g_handles->count(handle) != 0;
}

Waiter* find_waiter(Handle& handle, std::uint16_t sequence) {
  for (Waiter* waiter : handle.waiters) {
    if (waiter->sequence == sequence) return waiter;
  }
  return nullptr;
}

void remove_waiter(Handle& handle, Waiter* waiter) {
  auto it = std::find(handle.waiters.begin(), handle.waiters.end(), waiter);
  if (it != handle.waiters.end()) handle.waiters.erase(it);
}

// The monotonic time at which the kernel stamped a packet. SO_TIMESTAMPNS
// stamps on CLOCK_REALTIME (socket(7)); the packet's age on that clock is
// carried over to the monotonic one, so that a step of the wall clock moves
// nothing by more than the packet's age.
Clock::time_point arrival_time(const timespec* stamp) {
  Clock::time_point now = Clock::now();
  if (stamp == nullptr) return now;
  timespec real_now;
  clock_gettime(CLOCK_REALTIME, &real_now);
  auto age = std::chrono::seconds(real_now.tv_sec - stamp->tv_sec) +
             std::chrono::nanoseconds(real_now.tv_nsec - stamp->tv_nsec);
  if (age < Clock::duration::zero()) return now;
  return now - std::chrono::duration_cast<Clock::duration>(age);
}

// Hands one read packet to the call it answers, if any.
void deliver(Handle& handle, const icmp::PacketReading& reading, std::span<const std::uint8_t> data,
             Clock::time_point arrived, std::uint8_t ttl) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  Waiter* waiter = find_waiter(handle, reading.sequence);
  if (waiter == nullptr ||
      !icmp::answers(reading, {handle.identifier, waiter->sequence, waiter->destination})) {
    return;
  }
  auto round_trip = std::max(arrived - waiter->sent_at, Clock::duration::zero());
  icmp::ReplyRecord record;
  record.address = reading.answerer;
  record.status = reading.status;
  record.round_trip_ms = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count());
  record.ttl = reading.ttl != 0 ? reading.ttl : ttl;
  icmp::write_reply(waiter->reply_buffer, waiter->reply_size, record, data);
  waiter->answered = true;
  remove_waiter(handle, waiter);
  // Under the lock: once it is released the waiter may return and take its
  // condition variable with it.
  waiter->cv.notify_one();
}

// A message of one buffer with its peer address and room for ancillary data.
msghdr message_of(sockaddr_in& peer, iovec& iov, unsigned char* control, std::size_t control_size) {
  msghdr message{};
  message.msg_name = &peer;
  message.msg_namelen = sizeof peer;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = control_size;
  return message;
}

// Reads one message from the normal queue or the error queue; false when the
// queue is empty (or the read failed) and the receiver should poll again.
bool receive_one(Handle& handle, std::vector<std::uint8_t>& buffer, bool error_queue) {
  sockaddr_in peer{};
  alignas(cmsghdr) unsigned char control[512];
  iovec iov{buffer.data(), buffer.size()};
  msghdr message = message_of(peer, iov, control, sizeof control);
  ssize_t got =
      recvmsg(handle.socket_fd, &message, MSG_DONTWAIT | (error_queue ? MSG_ERRQUEUE : 0));
  if (got < 0) {
    // EAGAIN: drained. EINTR: try again later. Any other error on a
    // datagram socket is the pending error of some probe's ICMP message
    // (ip(7)); the message itself waits on the error queue.
    return errno == EINTR;
  }
  std::size_t length = std::min(static_cast<std::size_t>(got), buffer.size());
  std::span<const std::uint8_t> bytes(buffer.data(), length);

  const timespec* stamp = nullptr;
  timespec stamp_copy;
  std::uint8_t ttl = 0;
  bool have_error = false;
  icmp::QueuedError error;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
      std::memcpy(&stamp_copy, CMSG_DATA(c), sizeof stamp_copy);
      stamp = &stamp_copy;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL &&
               c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      int value;
      std::memcpy(&value, CMSG_DATA(c), sizeof value);
      ttl = static_cast<std::uint8_t>(value);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR &&
               c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
      sock_extended_err extended;
      std::memcpy(&extended, CMSG_DATA(c), sizeof extended);
      have_error = true;
      error.origin = extended.ee_origin;
      error.type = extended.ee_type;
      error.code = extended.ee_code;
      // ip(7): the address of the node that sent the error follows the
      // structure (SO_EE_OFFENDER).
      if (c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) {
        sockaddr_in offender;
        std::memcpy(&offender, CMSG_DATA(c) + sizeof(sock_extended_err), sizeof offender);
        if (offender.sin_family == AF_INET) {
          error.offender_known = true;
          error.offender = offender.sin_addr.s_addr;
        }
      }
    }
  }
  Clock::time_point arrived = arrival_time(stamp);

  icmp::PacketReading reading;
  if (error_queue) {
    if (!have_error) return true;
    // recvmsg names the quoted request's destination (ip(7), IP_RECVERR).
    error.destination = peer.sin_addr.s_addr;
    reading = icmp::read_queued_error(bytes, error);
  } else {
    icmp::PacketStart start = handle.kind == SocketKind::kRaw ? icmp::PacketStart::kIpHeader
                                                              : icmp::PacketStart::kIcmpHeader;
    reading = icmp::read_packet(bytes, start, peer.sin_addr.s_addr);
  }
  if (reading.kind != icmp::PacketKind::kNotAnAnswer) {
    deliver(handle, reading, bytes.subspan(reading.data_offset, reading.data_size), arrived, ttl);
  }
  return true;
}

void receive_loop(Handle* handle) {
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_SIZE);
  pollfd fds[2] = {{handle->socket_fd, POLLIN, 0}, {handle->wake_fd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // only a bad descriptor gets here; nothing more can arrive
    }
    // POLLNVAL only if a descriptor went away under us: nothing more can come.
    if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL)) return;
    if (fds[0].revents & POLLERR) {
      while (receive_one(*handle, buffer, true)) {
      }
      // Clear the pending socket error (socket(7), SO_ERROR): its message
      // has been read from the error queue, and left set it would keep
      // poll reporting POLLERR.
      int pending = 0;
      socklen_t size = sizeof pending;
      getsockopt(handle->socket_fd, SOL_SOCKET, SO_ERROR, &pending, &size);
    }
    if (fds[0].revents & POLLIN) {
      while (receive_one(*handle, buffer, false)) {
      }
    }
  }
}

std::uint16_t random_identifier() {
  std::uint16_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != sizeof value) {
    value = static_cast<std::uint16_t>(Clock::now().time_since_epoch().count() ^ getpid());
  }
  return value;
}

bool set_int_option(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Opens the socket of a handle and sets it up; false (and nothing left open)
// when neither kind of ICMP socket is allowed.
bool open_socket(Handle& handle) {
  // icmp(7): the datagram ICMP ("ping") socket, for groups in
  // net.ipv4.ping_group_range; raw(7) needs CAP_NET_RAW.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t size = sizeof local;
    // Binding to port 0 makes the kernel choose the echo identifier now, so
    // that it can be read back and checked on every answer.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 ||
        !set_int_option(fd, IPPROTO_IP, IP_RECVERR, 1) ||
        !set_int_option(fd, IPPROTO_IP, IP_RECVTTL, 1)) {
      close(fd);
      fd = -1;
    } else {
      handle.kind = SocketKind::kDatagram;
      handle.identifier = ntohs(local.sin_port);
    }
  }
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    // raw(7) ICMP_FILTER: a set bit drops that type before it is queued.
    icmp_filter filter{};
    filter.data =
        ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_TIME_EXCEEDED));
    if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
      close(fd);
      return false;
    }
    handle.kind = SocketKind::kRaw;
    handle.identifier = random_identifier();
  }
  // Without the kernel's stamp the round trip is read when the receiver gets
  // to the packet: still right, only later under load.
  set_int_option(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
  handle.socket_fd = fd;
  return true;
}

// Registers a waiter under a sequence number no other waiter of the handle
// holds, and stamps its send time.
void register_waiter(Handle& handle, Waiter& waiter) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  do {
    waiter.sequence = handle.next_sequence.fetch_add(1, std::memory_order_relaxed);
  } while (find_waiter(handle, waiter.sequence) != nullptr);
  handle.waiters.push_back(&waiter);
  waiter.sent_at = Clock::now();
}

bool is_pending_error(int error) {
  switch (error) {
    case EINTR:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNREFUSED:
    case EMSGSIZE:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

// Sends one echo request with the TTL as ancillary data, so that it holds
// for this datagram only whatever other threads send at the same time
// (ip(7), IP_TTL control message).
bool send_request(const Handle& handle, IPAddr destination, std::span<std::uint8_t> packet,
                  std::uint8_t ttl) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  iovec iov{packet.data(), packet.size()};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message = message_of(to, iov, control, sizeof control);
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_TTL;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  int ttl_value = ttl;
  std::memcpy(CMSG_DATA(c), &ttl_value, sizeof ttl_value);
  for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
    if (sendmsg(handle.socket_fd, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size())) {
      return true;
    }
    if (handle.kind == SocketKind::kRaw && errno != EINTR) return false;
    if (!is_pending_error(errno)) return false;
  }
  return false;
}

// A record that says why a call gave 0, where the buffer holds one.
void write_failure(void* reply_buffer, std::uint32_t reply_size, std::uint32_t status) {
  icmp::ReplyRecord record;
  record.status = status;
  icmp::write_reply(reply_buffer, reply_size, record, {});
}

std::uint32_t send_echo(Handle& handle, IPAddr destination, const std::uint8_t* data,
                        std::uint16_t data_size, const IP_OPTION_INFORMATION* options,
                        void* reply_buffer, std::uint32_t reply_size, std::uint32_t timeout_ms) {
  std::uint8_t ttl = options != nullptr && options->Ttl != 0 ? options->Ttl : DEFAULT_TTL;
  std::vector<std::uint8_t> packet(icmp::ICMP_HEADER_SIZE + data_size);
  if (data_size > 0) std::memcpy(packet.data() + icmp::ICMP_HEADER_SIZE, data, data_size);

  Waiter waiter;
  waiter.destination = destination;
  waiter.reply_buffer = reply_buffer;
  waiter.reply_size = reply_size;
  register_waiter(handle, waiter);

  // RFC 792 echo request. On a datagram socket the kernel puts in the
  // socket's identifier and the checksum (icmp(7)); on a raw one we do.
  packet[0] = icmp::ICMP_TYPE_ECHO_REQUEST;
  packet[4] = static_cast<std::uint8_t>(handle.identifier >> 8);
  packet[5] = static_cast<std::uint8_t>(handle.identifier & 0xff);
  packet[6] = static_cast<std::uint8_t>(waiter.sequence >> 8);
  packet[7] = static_cast<std::uint8_t>(waiter.sequence & 0xff);
  std::uint16_t checksum = icmp::internet_checksum(packet);
  std::memcpy(&packet[2], &checksum, sizeof checksum);

  if (!send_request(handle, destination, packet, ttl)) {
    std::lock_guard<std::mutex> lock(handle.mutex);
    remove_waiter(handle, &waiter);
    if (!waiter.answered) write_failure(reply_buffer, reply_size, IP_GENERAL_FAILURE);
    return waiter.answered ? 1 : 0;
  }

  std::unique_lock<std::mutex> lock(handle.mutex);
  Clock::time_point deadline = waiter.sent_at + std::chrono::milliseconds(timeout_ms);
  waiter.cv.wait_until(lock, deadline, [&] { return waiter.answered; });
  if (waiter.answered) return 1;
  remove_waiter(handle, &waiter);
  write_failure(reply_buffer, reply_size, IP_REQ_TIMED_OUT);
  return 0;
}

}  // namespace

HANDLE IcmpCreateFile() {
  try {
    auto* handle = new Handle;
    if (!open_socket(*handle)) {
      delete handle;
      return INVALID_HANDLE_VALUE;
    }
    handle->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (handle->wake_fd < 0) {
      close(handle->socket_fd);
      delete handle;
      return INVALID_HANDLE_VALUE;
    }
    try {
      handle->receiver = std::thread(receive_loop, handle);
    } catch (...) {
      close(handle->wake_fd);
      close(handle->socket_fd);
      delete handle;
      return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    g_handles->insert(handle);
    return handle;
  } catch (...) {
    return INVALID_HANDLE_VALUE;
  }
}

int IcmpCloseHandle(HANDLE raw_handle) {
  auto* handle = static_cast<Handle*>(raw_handle);
  {
    std::lock_guard<std::mutex> lock(g_handles_mutex);
    if (g_handles->erase(handle) == 0) return 0;
  }
  std::uint64_t one = 1;
  // Nonblocking eventfd: the write fails only when the counter is full,
  // which already wakes the receiver.
  [[maybe_unused]] ssize_t written = write(handle->wake_fd, &one, sizeof one);
  handle->receiver.join();
  close(handle->wake_fd);
  close(handle->socket_fd);
  delete handle;
  return 1;
}

std::uint32_t IcmpSendEcho(HANDLE IcmpHandle, IPAddr DestinationAddress, void* RequestData,
                           std::uint16_t RequestSize, IP_OPTION_INFORMATION* RequestOptions,
                           void* ReplyBuffer, std::uint32_t ReplySize, std::uint32_t Timeout) {
  auto* handle = static_cast<Handle*>(IcmpHandle);
  if (handle == nullptr || IcmpHandle == INVALID_HANDLE_VALUE || ReplyBuffer == nullptr) return 0;
  if (RequestData == nullptr && RequestSize > 0) return 0;
  if (ReplySize < sizeof(ICMP_ECHO_REPLY)) return 0;
  if (!is_open(handle)) return 0;
  try {
    return send_echo(*handle, DestinationAddress, static_cast<const std::uint8_t*>(RequestData),
                     RequestSize, RequestOptions, ReplyBuffer, ReplySize, Timeout);
  } catch (...) {
    // Out of memory for the request: a failed call, as the contract says.
    return 0;
  }
}
