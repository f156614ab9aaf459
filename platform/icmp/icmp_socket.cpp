#include "platform/icmp/icmp_socket.h"

#include <linux/filter.h>
#include <unistd.h>

// After time.h (icmp_socket.h): linux/errqueue.h uses struct timespec
// without including it.
#include <linux/errqueue.h>
#include <linux/icmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/icmp/icmp_system.h"

namespace icmp {
namespace {

constexpr std::uint8_t DEFAULT_TTL = 64;
// Room for the largest IPv4 datagram, so that nothing is read truncated.
constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;

bool set_int_option(int fd, int level, int name, int value) {
  return system_calls().setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// A classic BPF program (socket(7), SO_ATTACH_FILTER) for the raw socket,
// which otherwise queues every ICMP message that reaches the host: it keeps
// echo replies that carry identifier, and Destination Unreachable and Time
// Exceeded messages that quote an ICMP echo request with identifier
// (RFC 792). The kernel drops the rest before it takes room in the receive
// queue, so that foreign traffic cannot crowd out the tracer's answers. The
// program sees the IP datagram from its header on; a load past the end of
// the packet ends it with 0, which drops the packet.
bool attach_answer_filter(int fd, std::uint16_t identifier) {
  // Statement numbers, for the jumps, which count from the next statement.
  enum : std::uint8_t { kQuote = 7, kAccept = 18, kDrop = 19 };
  auto to = [](int from, int target) { return static_cast<std::uint8_t>(target - from - 1); };
  const sock_filter program[] = {
      // 0: X = length of the outer IP header; 1: the ICMP type
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
      // 2-4: an echo reply with our identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHOREPLY, to(2, 3), to(2, 5)),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, to(4, kAccept), to(4, kDrop)),
      // 5-6: else one of the two error messages that answer a probe
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_DEST_UNREACH, to(5, kQuote), to(5, 6)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_TIME_EXCEEDED, to(6, kQuote), to(6, kDrop)),
      // 7-8: whose quoted IP header (8 bytes after the outer header's end)
      // carries ICMP
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8 + 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMP, to(8, 9), to(8, kDrop)),
      // 9-13: X = outer header length + quoted header length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),
      BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      // 14-17: and the quoted ICMP message is an echo request with our
      // identifier
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHO, to(15, 16), to(15, kDrop)),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 8 + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, to(17, kAccept), to(17, kDrop)),
      // 18: keep the whole packet; 19: drop it
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  static_assert(sizeof program / sizeof program[0] == kDrop + 1);
  sock_fprog filter{static_cast<unsigned short>(kDrop + 1), const_cast<sock_filter*>(program)};
  return system_calls().setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

// A receive queue that holds a burst of answers: SO_RCVBUFFORCE where the
// caller may exceed net.core.rmem_max (CAP_NET_ADMIN), else as much as
// SO_RCVBUF grants (socket(7)).
void enlarge_receive_queue(int fd) {
  if (!set_int_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_QUEUE_BYTES)) {
    set_int_option(fd, SOL_SOCKET, SO_RCVBUF, RECEIVE_QUEUE_BYTES);
  }
}

int open_datagram_socket(Handle& handle) {
  // icmp(7): the datagram ICMP ("ping") socket, for groups in
  // net.ipv4.ping_group_range.
  int fd = system_calls().socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  socklen_t size = sizeof local;
  // Binding to port 0 makes the kernel choose the echo identifier now, so
  // that it can be read back and checked on every answer.
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    close(fd);
    return -1;
  }
  handle.identifier = ntohs(local.sin_port);
  return fd;
}

int open_raw_socket(Handle& handle, std::uint16_t identifier) {
  // raw(7): needs CAP_NET_RAW.
  int fd = system_calls().socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return -1;
  // raw(7) ICMP_FILTER: a set bit drops that type before anything else.
  icmp_filter types{};
  types.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_TIME_EXCEEDED));
  if (system_calls().setsockopt(fd, SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0 ||
      !attach_answer_filter(fd, identifier)) {
    close(fd);
    return -1;
  }
  handle.identifier = identifier;
  return fd;
}

// Waiters by sequence number; under Handle::mutex.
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

// Registers a waiter under a sequence number no other waiter of the handle
// holds, and stamps its send time.
void register_waiter(Handle& handle, Waiter& waiter) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  do {
    waiter.sequence = handle.next_sequence++;
  } while (find_waiter(handle, waiter.sequence) != nullptr);
  handle.waiters.push_back(&waiter);
  waiter.sent_at = Clock::now();
}

void note_raised_error(Handle& handle, int error) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  if (std::find(handle.raised_errors.begin(), handle.raised_errors.end(), error) ==
      handle.raised_errors.end()) {
    handle.raised_errors.push_back(error);
  }
}

// The kernel sets a socket's pending error with every ICMP error it queues
// on it (ip(7), IP_RECVERR), and the next send on that socket, whichever
// request it carries, fails with that error and clears it. So a failed send
// was failed by another request's ICMP error exactly when its errno is one
// that a queued ICMP error carried. The entry is queued before the error is
// set: once the error queue has been read under its lock, every entry that
// could explain this failure has been counted.
bool raised_by_queued_error(Handle& handle, int error) {
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_SIZE);
  drain_error_queue(handle, buffer);
  std::lock_guard<std::mutex> lock(handle.mutex);
  return std::find(handle.raised_errors.begin(), handle.raised_errors.end(), error) !=
         handle.raised_errors.end();
}

// The monotonic time at which the kernel stamped a packet. SO_TIMESTAMPNS
// stamps on CLOCK_REALTIME (socket(7)); the packet's age on that clock is
// carried over to the monotonic one, so that a step of the wall clock moves
// nothing by more than the packet's age.
Clock::time_point arrival_time(const std::optional<timespec>& stamp) {
  Clock::time_point now = Clock::now();
  if (!stamp) return now;
  timespec real_now;
  clock_gettime(CLOCK_REALTIME, &real_now);
  auto age = std::chrono::seconds(real_now.tv_sec - stamp->tv_sec) +
             std::chrono::nanoseconds(real_now.tv_nsec - stamp->tv_nsec);
  if (age < Clock::duration::zero()) return now;
  return now - std::chrono::duration_cast<Clock::duration>(age);
}

// Hands one read packet to the call it answers, if any.
void deliver(Handle& handle, const PacketReading& reading, std::span<const std::uint8_t> data,
             Clock::time_point arrived, std::uint8_t ttl) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  Waiter* waiter = find_waiter(handle, reading.sequence);
  if (waiter == nullptr ||
      !answers(reading, {handle.identifier, waiter->sequence, waiter->destination})) {
    return;
  }
  auto round_trip = std::max(arrived - waiter->sent_at, Clock::duration::zero());
  ReplyRecord record;
  record.address = reading.answerer;
  record.status = reading.status;
  record.round_trip_ms = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(round_trip).count());
  record.ttl = reading.ttl != 0 ? reading.ttl : ttl;
  write_reply(waiter->reply_buffer, waiter->reply_size, record, data);
  waiter->answered = true;
  remove_waiter(handle, waiter);
  // Under the lock: once it is released the waiter may return and take its
  // condition variable with it.
  waiter->cv.notify_one();
}

// A record that says why a call gave 0, where the buffer holds one.
void write_failure(void* reply_buffer, std::uint32_t reply_size, std::uint32_t status) {
  ReplyRecord record;
  record.status = status;
  write_reply(reply_buffer, reply_size, record, {});
}

}  // namespace

bool open_socket(Handle& handle, std::uint32_t random_bits) {
  handle.kind = SocketKind::kDatagram;
  int fd = open_datagram_socket(handle);
  if (fd < 0) {
    handle.kind = SocketKind::kRaw;
    fd = open_raw_socket(handle, static_cast<std::uint16_t>(random_bits >> 16));
  }
  if (fd < 0) return false;
  // Both kinds: ICMP errors arrive on the error queue too, so that a send
  // that fails on another request's pending error can be told from one that
  // fails on its own (raised_by_queued_error).
  if (!set_int_option(fd, IPPROTO_IP, IP_RECVERR, 1) ||
      !set_int_option(fd, IPPROTO_IP, IP_RECVTTL, 1)) {
    close(fd);
    return false;
  }
  enlarge_receive_queue(fd);
  // Without these the round trip is read when the receiver gets to the
  // packet (still right, only later under load), and a loss goes unseen.
  set_int_option(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
  set_int_option(fd, SOL_SOCKET, SO_RXQ_OVFL, 1);
  // A random start for the sequence numbers too: a foreign pinger that
  // happens to share the identifier still has to guess 16 more bits.
  handle.next_sequence = static_cast<std::uint16_t>(random_bits & 0xffff);
  handle.socket_fd = fd;
  return true;
}

bool send_request(Handle& handle, IPAddr destination, std::span<const std::uint8_t> packet,
                  std::uint8_t ttl) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination;
  iovec iov{const_cast<std::uint8_t*>(packet.data()), packet.size()};
  // The TTL as ancillary data holds for this datagram only, whatever other
  // threads send at the same time (ip(7), IP_TTL control message).
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_name = &to;
  message.msg_namelen = sizeof to;
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_TTL;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  int ttl_value = ttl;
  std::memcpy(CMSG_DATA(c), &ttl_value, sizeof ttl_value);

  for (int attempt = 0; attempt < SEND_ATTEMPTS; ++attempt) {
    ssize_t sent = system_calls().sendmsg(handle.socket_fd, &message, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(packet.size())) return true;
    // A datagram goes whole or not at all; a short count cannot be mended.
    if (sent >= 0) return false;
    int error = errno;
    if (error == EINTR) continue;
    if (!raised_by_queued_error(handle, error)) return false;
  }
  return false;
}

std::uint32_t send_echo(Handle& handle, IPAddr destination, const std::uint8_t* data,
                        std::uint16_t data_size, const IP_OPTION_INFORMATION* options,
                        void* reply_buffer, std::uint32_t reply_size, std::uint32_t timeout_ms) {
  std::uint8_t ttl = options != nullptr && options->Ttl != 0 ? options->Ttl : DEFAULT_TTL;
  std::vector<std::uint8_t> packet(ICMP_HEADER_SIZE + data_size);
  if (data_size > 0) std::memcpy(packet.data() + ICMP_HEADER_SIZE, data, data_size);

  Waiter waiter;
  waiter.destination = destination;
  waiter.reply_buffer = reply_buffer;
  waiter.reply_size = reply_size;
  // Before the send: the answer may come before the sender waits.
  register_waiter(handle, waiter);

  // RFC 792 echo request. On a datagram socket the kernel puts in the
  // socket's identifier and the checksum (icmp(7)); on a raw one we do.
  packet[0] = ICMP_TYPE_ECHO_REQUEST;
  packet[4] = static_cast<std::uint8_t>(handle.identifier >> 8);
  packet[5] = static_cast<std::uint8_t>(handle.identifier & 0xff);
  packet[6] = static_cast<std::uint8_t>(waiter.sequence >> 8);
  packet[7] = static_cast<std::uint8_t>(waiter.sequence & 0xff);
  std::uint16_t checksum = internet_checksum(packet);
  std::memcpy(&packet[2], &checksum, sizeof checksum);

  bool sent = send_request(handle, destination, packet, ttl);
  std::unique_lock<std::mutex> lock(handle.mutex);
  if (!sent) {
    // A request that never left has no answer, whatever the receiver
    // matched to it meanwhile: a firewall that refuses the send also sends
    // back an error quoting it, from this host.
    remove_waiter(handle, &waiter);
    write_failure(reply_buffer, reply_size, IP_GENERAL_FAILURE);
    return 0;
  }
  Clock::time_point deadline = waiter.sent_at + std::chrono::milliseconds(timeout_ms);
  waiter.cv.wait_until(lock, deadline, [&] { return waiter.answered || handle.closing; });
  if (waiter.answered) return 1;
  remove_waiter(handle, &waiter);
  write_failure(reply_buffer, reply_size, handle.closing ? IP_GENERAL_FAILURE : IP_REQ_TIMED_OUT);
  return 0;
}

ReadyQueues ready_queues(short socket_events, short wake_events) {
  ReadyQueues ready;
  // POLLNVAL only if a descriptor went away under us: nothing more can come.
  ready.stop = wake_events != 0 || (socket_events & POLLNVAL) != 0;
  ready.error = !ready.stop && (socket_events & POLLERR) != 0;
  ready.normal = !ready.stop && (socket_events & POLLIN) != 0;
  return ready;
}

Receipt receive_message(int fd, Queue queue, std::span<std::uint8_t> buffer, Received& received) {
  received.peer = {};
  received.iov = {buffer.data(), buffer.size()};
  received.message = {};
  received.message.msg_name = &received.peer;
  received.message.msg_namelen = sizeof received.peer;
  received.message.msg_iov = &received.iov;
  received.message.msg_iovlen = 1;
  received.message.msg_control = received.control;
  received.message.msg_controllen = sizeof received.control;
  int flags = MSG_DONTWAIT | (queue == Queue::kError ? MSG_ERRQUEUE : 0);
  ssize_t got = system_calls().recvmsg(fd, &received.message, flags);
  if (got < 0) {
    // EAGAIN: drained. EINTR: try again. Anything else on the normal queue
    // of a datagram socket is a pending error whose message waits on the
    // error queue, which poll reports next.
    return errno == EINTR ? Receipt::kInterrupted : Receipt::kDrained;
  }
  received.bytes = buffer.first(std::min(static_cast<std::size_t>(got), buffer.size()));
  return Receipt::kMessage;
}

Control read_control(const msghdr& message) {
  Control control;
  if (message.msg_control == nullptr) return control;
  const auto* begin = static_cast<const unsigned char*>(message.msg_control);
  const unsigned char* end = begin + message.msg_controllen;
  // CMSG_NXTHDR takes a non-const header; it only reads it.
  auto* header = const_cast<msghdr*>(&message);
  for (cmsghdr* c = CMSG_FIRSTHDR(header); c != nullptr; c = CMSG_NXTHDR(header, c)) {
    // A control message cut off by MSG_CTRUNC may claim more than was kept.
    if (c->cmsg_len < CMSG_LEN(0) ||
        c->cmsg_len > static_cast<std::size_t>(end - reinterpret_cast<unsigned char*>(c))) {
      break;
    }
    std::size_t size = c->cmsg_len - CMSG_LEN(0);
    const unsigned char* data = CMSG_DATA(c);
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
        size >= sizeof(timespec)) {
      timespec stamp;
      std::memcpy(&stamp, data, sizeof stamp);
      control.stamp = stamp;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
               size >= sizeof(std::uint32_t)) {
      std::uint32_t dropped;
      std::memcpy(&dropped, data, sizeof dropped);
      control.dropped = dropped;
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL && size >= sizeof(int)) {
      int value;
      std::memcpy(&value, data, sizeof value);
      control.ttl = static_cast<std::uint8_t>(value);
    } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR &&
               size >= sizeof(sock_extended_err)) {
      sock_extended_err extended;
      std::memcpy(&extended, data, sizeof extended);
      control.have_error = true;
      control.error_errno = static_cast<int>(extended.ee_errno);
      control.error.origin = extended.ee_origin;
      control.error.type = extended.ee_type;
      control.error.code = extended.ee_code;
      // ip(7): the address of the node that sent the error follows the
      // structure (SO_EE_OFFENDER).
      if (size >= sizeof(sock_extended_err) + sizeof(sockaddr_in)) {
        sockaddr_in offender;
        std::memcpy(&offender, data + sizeof(sock_extended_err), sizeof offender);
        if (offender.sin_family == AF_INET) {
          control.error.offender_known = true;
          control.error.offender = offender.sin_addr.s_addr;
        }
      }
    }
  }
  return control;
}

bool receive_one(Handle& handle, Queue queue, std::span<std::uint8_t> buffer) {
  Received received;
  switch (receive_message(handle.socket_fd, queue, buffer, received)) {
    case Receipt::kDrained:
      return false;
    case Receipt::kInterrupted:
      return true;
    case Receipt::kMessage:
      break;
  }
  Control control = read_control(received.message);
  if (control.dropped) {
    std::uint32_t seen = handle.dropped.load(std::memory_order_relaxed);
    while (*control.dropped > seen &&
           !handle.dropped.compare_exchange_weak(seen, *control.dropped)) {
    }
  }

  PacketReading reading;
  if (queue == Queue::kError) {
    if (!control.have_error) return true;
    if (control.error.origin == SO_EE_ORIGIN_ICMP) note_raised_error(handle, control.error_errno);
    // A raw socket gets the ICMP error itself on its normal queue, whole;
    // its error queue only says which error was raised.
    if (handle.kind == SocketKind::kRaw) return true;
    // recvmsg names the quoted request's destination (ip(7), IP_RECVERR).
    control.error.destination = received.peer.sin_addr.s_addr;
    reading = read_queued_error(received.bytes, control.error);
  } else {
    PacketStart start =
        handle.kind == SocketKind::kRaw ? PacketStart::kIpHeader : PacketStart::kIcmpHeader;
    reading = read_packet(received.bytes, start, received.peer.sin_addr.s_addr);
  }
  if (reading.kind != PacketKind::kNotAnAnswer) {
    deliver(handle, reading, received.bytes.subspan(reading.data_offset, reading.data_size),
            arrival_time(control.stamp), control.ttl);
  }
  return true;
}

void drain_error_queue(Handle& handle, std::span<std::uint8_t> buffer) {
  std::lock_guard<std::mutex> lock(handle.error_queue_mutex);
  while (receive_one(handle, Queue::kError, buffer)) {
  }
}

void receive_loop(Handle* handle) {
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_SIZE);
  pollfd fds[2] = {{handle->socket_fd, POLLIN, 0}, {handle->wake_fd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (system_calls().poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;  // only a bad descriptor gets here; nothing more can arrive
    }
    ReadyQueues ready = ready_queues(fds[0].revents, fds[1].revents);
    if (ready.stop) return;
    if (ready.error) {
      drain_error_queue(*handle, buffer);
      // Clear the pending socket error (socket(7), SO_ERROR): its message
      // has been read, and left set it would fail the next send and keep
      // poll reporting POLLERR.
      int pending = 0;
      socklen_t size = sizeof pending;
      getsockopt(handle->socket_fd, SOL_SOCKET, SO_ERROR, &pending, &size);
    }
    if (ready.normal) {
      while (receive_one(*handle, Queue::kNormal, buffer)) {
      }
    }
  }
}

}  // namespace icmp
