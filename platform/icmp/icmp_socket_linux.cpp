// The Linux socket under a handle: its random bits; opening the datagram or
// raw ICMP socket, the raw socket's answer filter, the receive queue's size
// and drop count; the receiver's stop signal (an eventfd) and its wait; one
// send; one receive with its control messages read; and the socket's pending
// error.
#include "platform/icmp/icmp_socket.h"

#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/icmp/linux_errqueue.h"

namespace icmp {
namespace {

bool set_int_option(const Handle& handle, int fd, int level, int name, int value) {
  return handle.calls->setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// ---------------------------------------------------------------------------
// Opening

// A classic BPF program (socket(7), SO_ATTACH_FILTER) for the raw socket,
// which otherwise queues every ICMP message that reaches the host: it keeps
// echo replies that carry identifier, and Destination Unreachable, Time
// Exceeded and Parameter Problem messages that quote an ICMP echo request
// with identifier (RFC 792). The kernel drops the rest before it takes room
// in the receive queue, so that foreign traffic cannot crowd out the
// tracer's answers. The filter sees only what is queued as a packet: that
// is why the raw socket asks for no error queue (open_raw_socket). The
// program sees the IP datagram from its header on; a load past the end of
// the packet ends it with 0, which drops the packet.
bool attach_answer_filter(const Handle& handle, int fd, std::uint16_t identifier) {
  // Statement numbers, for the jumps, which count from the next statement.
  enum : std::uint8_t { kQuote = 8, kAccept = 19, kDrop = 20 };
  auto to = [](int from, int target) { return static_cast<std::uint8_t>(target - from - 1); };
  const sock_filter program[] = {
      // 0: X = length of the outer IP header; 1: the ICMP type
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
      // 2-4: an echo reply with our identifier
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHOREPLY, to(2, 3), to(2, 5)),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, to(4, kAccept), to(4, kDrop)),
      // 5-7: else one of the three error messages that answer a probe
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_DEST_UNREACH, to(5, kQuote), to(5, 6)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_TIME_EXCEEDED, to(6, kQuote), to(6, 7)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_PARAMETERPROB, to(7, kQuote), to(7, kDrop)),
      // 8-9: whose quoted IP header (8 bytes after the outer header's end)
      // carries ICMP
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8 + 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_ICMP, to(9, 10), to(9, kDrop)),
      // 10-14: X = outer header length + quoted header length
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x0f),
      BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 2),
      BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      // 15-18: and the quoted ICMP message is an echo request with our
      // identifier
      BPF_STMT(BPF_LD | BPF_B | BPF_IND, 8),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ICMP_ECHO, to(16, 17), to(16, kDrop)),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 8 + 4),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, identifier, to(18, kAccept), to(18, kDrop)),
      // 19: keep the whole packet; 20: drop it
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
  static_assert(sizeof program / sizeof program[0] == kDrop + 1);
  sock_fprog filter{static_cast<unsigned short>(kDrop + 1), const_cast<sock_filter*>(program)};
  return handle.calls->setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

// A receive queue that holds a burst of answers: SO_RCVBUFFORCE where the
// caller may exceed net.core.rmem_max (CAP_NET_ADMIN), else as much as
// SO_RCVBUF grants (socket(7)).
void enlarge_receive_queue(const Handle& handle, int fd) {
  if (!set_int_option(handle, fd, SOL_SOCKET, SO_RCVBUFFORCE, RECEIVE_QUEUE_BYTES)) {
    set_int_option(handle, fd, SOL_SOCKET, SO_RCVBUF, RECEIVE_QUEUE_BYTES);
  }
}

// The kernel's own count of the packets it dropped for want of room in the
// receive queue, which SO_RXQ_OVFL reports only with a later packet that was
// queued. SO_MEMINFO is in no manual page: it gives the socket's memory
// counters as sock_diag(7) describes them for INET_DIAG_SKMEMINFO, indexed
// by the SK_MEMINFO_ constants of linux/sock_diag.h.
std::uint32_t kernel_drop_count(const Handle& handle, int fd) {
  std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof meminfo;
  if (handle.calls->getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &size) != 0 ||
      size < (SK_MEMINFO_DROPS + 1) * sizeof meminfo[0]) {
    return 0;
  }
  return meminfo[SK_MEMINFO_DROPS];
}

// Closes fd after a failed step of its set-up, keeping that step's errno.
int abandon(const Handle& handle, int fd) {
  int error = errno;
  handle.calls->close(fd);
  errno = error;
  return -1;
}

int open_datagram_socket(Handle& handle) {
  // icmp(7): the datagram ICMP ("ping") socket, for groups in
  // net.ipv4.ping_group_range.
  int fd = handle.calls->socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return note_failure("socket"), -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  socklen_t size = sizeof local;
  // Binding to port 0 makes the kernel choose the echo identifier now, so
  // that it can be read back and checked on every answer.
  if (handle.calls->bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    note_failure("bind");
    return abandon(handle, fd);
  }
  if (handle.calls->getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    note_failure("getsockname");
    return abandon(handle, fd);
  }
  // The kernel sets the socket's pending error with every ICMP error it
  // queues here (ip(7), IP_RECVERR), and a router's Time Exceeded reaches a
  // datagram socket through this queue only. The kernel queues only errors
  // that quote this socket's own identifier.
  if (!set_int_option(handle, fd, IPPROTO_IP, IP_RECVERR, 1)) {
    note_failure("setsockopt IP_RECVERR");
    return abandon(handle, fd);
  }
  handle.identifier = ntohs(local.sin_port);
  return fd;
}

int open_raw_socket(Handle& handle, std::uint16_t identifier) {
  // raw(7): needs CAP_NET_RAW. It gets every ICMP error whole on its normal
  // queue, where the filters below keep only the answers to its own
  // requests. It asks for no error queue (IP_RECVERR): that queue would take
  // in an ICMP error quoting any ICMP packet of this host, past the filters,
  // in the receive memory the answers need. Without it the kernel sets no
  // pending error for a hard error either (raw(7): only with IP_RECVERR),
  // and a raw send never fails on one.
  int fd = handle.calls->socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return note_failure("socket"), -1;
  // raw(7) ICMP_FILTER: a set bit drops that type before anything else.
  icmp_filter types{};
  types.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_TIME_EXCEEDED) |
                 (1U << ICMP_PARAMETERPROB));
  if (handle.calls->setsockopt(fd, SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0) {
    note_failure("setsockopt ICMP_FILTER");
    return abandon(handle, fd);
  }
  if (!attach_answer_filter(handle, fd, identifier)) {
    note_failure("setsockopt SO_ATTACH_FILTER");
    return abandon(handle, fd);
  }
  handle.identifier = identifier;
  return fd;
}

// The kernel sets the socket's pending error with every ICMP error it takes
// for the socket (ip(7), IP_RECVERR), also one whose error-queue entry it
// cannot keep for want of receive memory, and the next send, whichever
// request it carries, fails with it and clears it: such a send is sent
// again. A local failure with one of them (no route, a datagram too long)
// fails again at once and sends nothing, so trying it again costs the
// attempt, and for a datagram too long an error-queue entry of local origin
// each time (IP_RECVERR), which the receiver reads as no answer and whose
// stamp it does not believe. A raw send never fails on a pending error (the
// kernel takes its buffer without looking at it).
bool pending_error_may_explain(const Handle& handle, int error) {
  return handle.kind == SocketKind::kDatagram && is_icmp_error_errno(error);
}

}  // namespace

std::uint32_t random_bits(const Handle& handle) {
  unsigned char bytes[4] = {};
  if (handle.calls->getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != sizeof bytes) {
    auto now_bits = static_cast<std::uint32_t>(now(*handle.calls).time_since_epoch().count());
    return now_bits ^ (static_cast<std::uint32_t>(handle.calls->getpid()) << 16);
  }
  return (static_cast<std::uint32_t>(bytes[0]) << 24) |
         (static_cast<std::uint32_t>(bytes[1]) << 16) |
         (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

bool open_stop_signal(Handle& handle) {
  handle.wake_fd = handle.calls->eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (handle.wake_fd >= 0) return true;
  note_failure("eventfd");
  return false;
}

void signal_stop(Handle& handle) {
  std::uint64_t one = 1;
  // Nonblocking eventfd: the write fails only when the counter is full,
  // which already wakes the receiver.
  handle.calls->write(handle.wake_fd, &one, sizeof one);
}

void close_descriptors(Handle& handle) {
  if (handle.wake_fd >= 0) handle.calls->close(handle.wake_fd);
  if (handle.socket_fd >= 0) handle.calls->close(handle.socket_fd);
  handle.wake_fd = handle.socket_fd = -1;
}

// The errno values that an ICMP error leaves as a datagram socket's pending
// error (the kernel's ping_err and its icmp_err_convert table).
bool is_icmp_error_errno(int error) {
  switch (error) {
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENOPROTOOPT:
    case ECONNREFUSED:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case EHOSTDOWN:
    case ENONET:
    case EPROTO:
    case EREMOTEIO:
      return true;
    default:
      return false;
  }
}

bool open_socket(Handle& handle, std::uint32_t random_bits) {
  handle.kind = SocketKind::kDatagram;
  int fd = open_datagram_socket(handle);
  if (fd < 0) {
    handle.kind = SocketKind::kRaw;
    fd = open_raw_socket(handle, static_cast<std::uint16_t>(random_bits >> 16));
  }
  if (fd < 0) return false;
  // A socket opened: the other kind's failure, if any, causes nothing that
  // fails from here on.
  last_failure() = {};
  if (!set_int_option(handle, fd, IPPROTO_IP, IP_RECVTTL, 1)) {
    note_failure("setsockopt IP_RECVTTL");
    abandon(handle, fd);
    return false;
  }
  // Only now that the filters keep foreign ICMP out: before them a raw
  // socket takes in every ICMP packet of the host, and a flood fills
  // whatever room it is given.
  enlarge_receive_queue(handle, fd);
  // Without these the round trip is taken when the packet is received (still
  // right, only later under load), and a loss is seen only at the close.
  set_int_option(handle, fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
  set_int_option(handle, fd, SOL_SOCKET, SO_RXQ_OVFL, 1);
  // A random start for the sequence numbers too: a foreign pinger that
  // happens to share the identifier still has to guess 16 more bits.
  reset_sequences(handle, static_cast<std::uint16_t>(random_bits & 0xffff));
  handle.socket_fd = fd;
  // Measured beside a flood: a raw socket whose filter came 2 ms after it
  // had its queue full of other pingers' packets and 4000 of them dropped.
  handle.drops_at_open = kernel_drop_count(handle, fd);
  handle.dropped = handle.drops_at_open;
  return true;
}

std::uint32_t drops_since_open(Handle& handle) {
  std::uint32_t now_dropped = std::max(handle.dropped.load(std::memory_order_relaxed),
                                       kernel_drop_count(handle, handle.socket_fd));
  return now_dropped > handle.drops_at_open ? now_dropped - handle.drops_at_open : 0;
}

// ---------------------------------------------------------------------------
// Sending

SendResult send_datagram(Handle& handle, IPAddr destination, std::span<const std::uint8_t> packet,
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

  ssize_t sent = handle.calls->sendmsg(handle.socket_fd, &message, MSG_NOSIGNAL);
  if (sent == static_cast<ssize_t>(packet.size())) return SendResult::kSent;
  // A datagram goes whole or not at all; a short count cannot be mended.
  if (sent >= 0) {
    errno = EMSGSIZE;
    return SendResult::kFailed;
  }
  if (errno == EINTR) return SendResult::kInterrupted;
  return pending_error_may_explain(handle, errno) ? SendResult::kOthersError : SendResult::kFailed;
}

// ---------------------------------------------------------------------------
// Receiving

ReceiveResult receive_message(Handle& handle, Queue queue, std::span<std::uint8_t> buffer,
                              ReceivedMessage& received) {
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
  ssize_t got = handle.calls->recvmsg(handle.socket_fd, &received.message, flags);
  if (got >= 0) {
    received.bytes = buffer.first(std::min(static_cast<std::size_t>(got), buffer.size()));
    return ReceiveResult::kMessage;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return ReceiveResult::kEmpty;
  if (errno == EINTR) return ReceiveResult::kInterrupted;
  // A receive from the normal queue gives the socket's pending error in
  // place of a packet and clears it (recvmsg(2), socket(7) SO_ERROR): the
  // packets behind it are still there.
  if (queue == Queue::kNormal && is_icmp_error_errno(errno)) return ReceiveResult::kPendingError;
  return ReceiveResult::kFailed;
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
  // A stamp tells when a packet arrived only where the kernel took one in:
  // an entry it made itself for a failed send (SO_EE_ORIGIN_LOCAL) is
  // stamped when it is read.
  if (control.have_error && control.error.origin != SO_EE_ORIGIN_ICMP) control.stamp.reset();
  return control;
}

// ---------------------------------------------------------------------------
// The receiver's wait, and the pending error

Traffic wait_for_traffic(Handle& handle) {
  pollfd fds[2] = {{handle.socket_fd, POLLIN, 0}, {handle.wake_fd, POLLIN, 0}};
  Traffic traffic;
  if (handle.calls->poll(fds, 2, -1) < 0) {
    // An interruption is no failure: the receiver only waits again.
    traffic.failed = errno != EINTR;
    return traffic;
  }
  // POLLNVAL only if a descriptor went away under us: nothing more can
  // come.
  traffic.stop = fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0;
  traffic.errors = (fds[0].revents & POLLERR) != 0;
  traffic.packets = (fds[0].revents & POLLIN) != 0;
  return traffic;
}

void clear_pending_error(Handle& handle) {
  int pending = 0;
  socklen_t size = sizeof pending;
  handle.calls->getsockopt(handle.socket_fd, SOL_SOCKET, SO_ERROR, &pending, &size);
}

}  // namespace icmp
