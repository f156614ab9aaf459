#include "platform/icmp/icmp_socket.h"

#include <linux/filter.h>
#include <linux/icmp.h>
#include <linux/sock_diag.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/icmp/linux_errqueue.h"

namespace icmp {
namespace {

constexpr std::uint8_t DEFAULT_TTL = 64;
// A receiver whose poll failed (out of memory for its tables, say) tries
// again after this long; meanwhile each call receives for itself when its
// time is up.
constexpr auto RECEIVER_PAUSE = std::chrono::milliseconds(10);

bool set_int_option(int fd, int level, int name, int value) {
  return system_calls().setsockopt(fd, level, name, &value, sizeof value) == 0;
}

bool is_refusal(int error) { return error == EACCES || error == EPERM; }

// Both clocks, through the seam, as the timing model reads them.
timing::ClockReading read_clocks(timing::ReadingFor event) {
  return timing::read_clocks(event, now, wall_clock_now);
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
bool attach_answer_filter(int fd, std::uint16_t identifier) {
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

// The kernel's own count of the packets it dropped for want of room in the
// receive queue, which SO_RXQ_OVFL reports only with a later packet that was
// queued. SO_MEMINFO is in no manual page: it gives the socket's memory
// counters as sock_diag(7) describes them for INET_DIAG_SKMEMINFO, indexed
// by the SK_MEMINFO_ constants of linux/sock_diag.h.
std::uint32_t kernel_drop_count(int fd) {
  std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
  socklen_t size = sizeof meminfo;
  if (system_calls().getsockopt(fd, SOL_SOCKET, SO_MEMINFO, meminfo, &size) != 0 ||
      size < (SK_MEMINFO_DROPS + 1) * sizeof meminfo[0]) {
    return 0;
  }
  return meminfo[SK_MEMINFO_DROPS];
}

// Closes fd after a failed step of its set-up, keeping that step's errno.
int abandon(int fd) {
  int error = errno;
  system_calls().close(fd);
  errno = error;
  return -1;
}

int open_datagram_socket(Handle& handle) {
  // icmp(7): the datagram ICMP ("ping") socket, for groups in
  // net.ipv4.ping_group_range.
  int fd = system_calls().socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return note_failure("socket"), -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  socklen_t size = sizeof local;
  // Binding to port 0 makes the kernel choose the echo identifier now, so
  // that it can be read back and checked on every answer.
  if (system_calls().bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    note_failure("bind");
    return abandon(fd);
  }
  if (system_calls().getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    note_failure("getsockname");
    return abandon(fd);
  }
  // The kernel sets the socket's pending error with every ICMP error it
  // queues here (ip(7), IP_RECVERR), and a router's Time Exceeded reaches a
  // datagram socket through this queue only. The kernel queues only errors
  // that quote this socket's own identifier.
  if (!set_int_option(fd, IPPROTO_IP, IP_RECVERR, 1)) {
    note_failure("setsockopt IP_RECVERR");
    return abandon(fd);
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
  int fd = system_calls().socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return note_failure("socket"), -1;
  // raw(7) ICMP_FILTER: a set bit drops that type before anything else.
  icmp_filter types{};
  types.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_TIME_EXCEEDED) |
                 (1U << ICMP_PARAMETERPROB));
  if (system_calls().setsockopt(fd, SOL_RAW, ICMP_FILTER, &types, sizeof types) != 0) {
    note_failure("setsockopt ICMP_FILTER");
    return abandon(fd);
  }
  if (!attach_answer_filter(fd, identifier)) {
    note_failure("setsockopt SO_ATTACH_FILTER");
    return abandon(fd);
  }
  handle.identifier = identifier;
  return fd;
}

// ---------------------------------------------------------------------------
// Sending

// RFC 792 echo request: the ICMP header and the data. On a datagram socket
// the kernel puts in the socket's identifier and the checksum (icmp(7)); on a
// raw one we do, once the sequence number is known (address_request).
std::vector<std::uint8_t> request_bytes(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> packet(ICMP_HEADER_SIZE + data.size());
  packet[0] = ICMP_TYPE_ECHO_REQUEST;
  if (!data.empty()) std::memcpy(packet.data() + ICMP_HEADER_SIZE, data.data(), data.size());
  return packet;
}

// Writes identifier, sequence number and checksum into the request's
// header, for both socket kinds: a datagram socket's kernel then writes its
// own identifier and checksum over them.
void address_request(std::span<std::uint8_t> packet, std::uint16_t identifier,
                     std::uint16_t sequence) {
  packet[4] = static_cast<std::uint8_t>(identifier >> 8);
  packet[5] = static_cast<std::uint8_t>(identifier & 0xff);
  packet[6] = static_cast<std::uint8_t>(sequence >> 8);
  packet[7] = static_cast<std::uint8_t>(sequence & 0xff);
  std::uint16_t checksum = internet_checksum(packet);
  std::memcpy(&packet[2], &checksum, sizeof checksum);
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

// A record that says why a call gave 0, where the buffer holds one.
void write_failure(const EchoRequest& request, std::uint32_t status) {
  ReplyRecord record;
  record.status = status;
  write_reply(request.reply_buffer, request.reply_size, record, {});
}

// A waiter's registration for the length of its call: taken out under the
// handle's lock where the call decides its result, and by the destructor on
// any other way out.
class Registration {
 public:
  Registration(Handle& handle, Waiter& waiter)
      : handle_(handle), waiter_(waiter), held_(register_waiter(handle, waiter)) {}
  ~Registration() {
    if (!held_) return;
    std::lock_guard<std::mutex> lock(handle_.mutex);
    unregister_waiter(handle_, waiter_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  bool held() const { return held_; }
  // Under Handle::mutex.
  void end() {
    unregister_waiter(handle_, waiter_);
    held_ = false;
  }

 private:
  Handle& handle_;
  Waiter& waiter_;
  bool held_;
};

// ---------------------------------------------------------------------------
// Receiving

void note_dropped(Handle& handle, std::uint32_t dropped) {
  std::uint32_t seen = handle.dropped.load(std::memory_order_relaxed);
  while (dropped > seen && !handle.dropped.compare_exchange_weak(seen, dropped)) {
  }
}

// An entry of a datagram socket's error queue: the request it quotes.
PacketReading read_error_entry(const ReceivedMessage& received, Control& control) {
  if (!control.have_error) return {};
  // recvmsg names the quoted request's destination (ip(7), IP_RECVERR).
  control.error.destination = received.peer.sin_addr.s_addr;
  return read_queued_error(received.bytes, control.error);
}

// What a received message says: the request it answers, if any, and how.
PacketReading read_received(const Handle& handle, Queue queue, const ReceivedMessage& received,
                            Control& control) {
  if (queue == Queue::kError) return read_error_entry(received, control);
  PacketStart start =
      handle.kind == SocketKind::kRaw ? PacketStart::kIpHeader : PacketStart::kIcmpHeader;
  return read_packet(received.bytes, start, received.peer.sin_addr.s_addr);
}

// Hands one received packet to the call it answers, if any: only an answer that
// came within that call's time-out counts, whether or not the call has
// noticed yet that its time is up, and never a packet received before that
// call's request left.
void deliver(Handle& handle, const PacketReading& reading, std::span<const std::uint8_t> data,
             const timing::Arrival& arrival, std::uint8_t ttl) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  Waiter* waiter = find_waiter(handle, reading.sequence);
  if (waiter == nullptr || waiter->answered ||
      !answers(reading, {handle.identifier, waiter->sequence, waiter->destination})) {
    return;
  }
  if (timing::earlier_requests(arrival.received.at, waiter->sent)) return;
  const timing::ClockReading& sent = *waiter->sent;
  Clock::time_point arrived = timing::arrival_time(arrival, sent);
  if (!timing::answered_in_time(arrived, sent, waiter->timeout)) return;
  ReplyRecord record;
  record.address = reading.answerer;
  record.status = reading.status;
  record.round_trip_ms = timing::round_trip_ms(arrived, sent);
  record.ttl = reading.ttl != 0 ? reading.ttl : ttl;
  write_reply(waiter->reply_buffer, waiter->reply_size, record, data);
  waiter->answered = true;
  system_calls().notify_all(waiter->cv);
}

// Waits until the waiter is answered, a close begins, or its time is up;
// then, unless answered or closing, receives what the kernel already holds,
// so that an answer that arrived in time but was not yet taken still counts.
void wait_for_answer(Handle& handle, Waiter& waiter) {
  std::unique_lock<std::mutex> lock(handle.mutex);
  const timing::ClockReading sent = *waiter.sent;
  Clock::time_point deadline = timing::deadline(sent, waiter.timeout);
  while (!waiter.answered && !handle.closing) {
    if (!system_calls().wait_until(waiter.cv, lock, deadline) && now() >= deadline) break;
  }
  if (waiter.answered || handle.closing) return;
  lock.unlock();
  receive_answers(handle, LateReceive{sent, deadline});
}

}  // namespace

Failure& last_failure() {
  thread_local Failure failure;
  return failure;
}

void note_failure(const char* call) {
  Failure& failure = last_failure();
  if (failure.call[0] != '\0' && !is_refusal(failure.error)) return;
  failure = {call, errno};
}

// ---------------------------------------------------------------------------
// Opening

bool allocate_handle(Handle& handle) {
  handle.sequence_slots.reset(
      static_cast<SequenceSlot*>(std::calloc(SEQUENCE_NUMBERS, sizeof(SequenceSlot))));
  handle.free_sequences.reset(
      static_cast<std::uint16_t*>(std::calloc(SEQUENCE_NUMBERS, sizeof(std::uint16_t))));
  handle.receive_buffer.reset(new (std::nothrow) std::uint8_t[RECEIVE_BUFFER_SIZE]);
  if (handle.sequence_slots != nullptr && handle.free_sequences != nullptr &&
      handle.receive_buffer != nullptr) {
    reset_sequences(handle, 0);
    return true;
  }
  errno = ENOMEM;
  note_failure("malloc");
  return false;
}

bool open_socket(Handle& handle, std::uint32_t random_bits) {
  handle.kind = SocketKind::kDatagram;
  int fd = open_datagram_socket(handle);
  if (fd < 0) {
    handle.kind = SocketKind::kRaw;
    fd = open_raw_socket(handle, static_cast<std::uint16_t>(random_bits >> 16));
  }
  if (fd < 0) return false;
  if (!set_int_option(fd, IPPROTO_IP, IP_RECVTTL, 1)) {
    note_failure("setsockopt IP_RECVTTL");
    abandon(fd);
    return false;
  }
  // Only now that the filters keep foreign ICMP out: before them a raw
  // socket takes in every ICMP packet of the host, and a flood fills
  // whatever room it is given.
  enlarge_receive_queue(fd);
  // Without these the round trip is taken when the packet is received (still
  // right, only later under load), and a loss is seen only at the close.
  set_int_option(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
  set_int_option(fd, SOL_SOCKET, SO_RXQ_OVFL, 1);
  // A random start for the sequence numbers too: a foreign pinger that
  // happens to share the identifier still has to guess 16 more bits.
  reset_sequences(handle, static_cast<std::uint16_t>(random_bits & 0xffff));
  handle.socket_fd = fd;
  // Measured beside a flood: a raw socket whose filter came 2 ms after it
  // had its queue full of other pingers' packets and 4000 of them dropped.
  handle.drops_at_open = kernel_drop_count(fd);
  handle.dropped = handle.drops_at_open;
  return true;
}

std::uint32_t drops_since_open(Handle& handle) {
  std::uint32_t now =
      std::max(handle.dropped.load(std::memory_order_relaxed), kernel_drop_count(handle.socket_fd));
  return now > handle.drops_at_open ? now - handle.drops_at_open : 0;
}

// ---------------------------------------------------------------------------
// Sending

void reset_sequences(Handle& handle, std::uint16_t first) {
  for (std::size_t i = 0; i < SEQUENCE_NUMBERS; ++i) {
    handle.free_sequences[i] = static_cast<std::uint16_t>(first + i);
  }
  handle.free_head = 0;
  handle.free_count = SEQUENCE_NUMBERS;
}

bool register_waiter(Handle& handle, Waiter& waiter) {
  std::lock_guard<std::mutex> lock(handle.mutex);
  if (handle.free_count == 0) return false;
  // Numbers join the ring as their calls return, so the one at its head was
  // released first: if it still rests, so does every one behind it.
  std::uint16_t sequence = handle.free_sequences[handle.free_head];
  SequenceSlot& slot = handle.sequence_slots[sequence];
  if (!timing::sequence_rested(slot.released, now())) return false;
  handle.free_head = (handle.free_head + 1) % SEQUENCE_NUMBERS;
  --handle.free_count;
  slot.waiter = &waiter;
  waiter.sequence = sequence;
  waiter.sequence_used = slot.released != Clock::time_point();
  waiter.sent.reset();
  waiter.previous = nullptr;
  waiter.next = handle.waiters;
  if (handle.waiters != nullptr) handle.waiters->previous = &waiter;
  handle.waiters = &waiter;
  ++handle.waiter_count;
  return true;
}

void unregister_waiter(Handle& handle, Waiter& waiter) {
  SequenceSlot& slot = handle.sequence_slots[waiter.sequence];
  slot.waiter = nullptr;
  // A number that was never sent with needs no rest; one that was keeps
  // the time it was released, which orders the ring.
  if (waiter.sent) slot.released = now();
  handle.free_sequences[(handle.free_head + handle.free_count) % SEQUENCE_NUMBERS] =
      waiter.sequence;
  ++handle.free_count;
  if (waiter.previous != nullptr) waiter.previous->next = waiter.next;
  if (waiter.next != nullptr) waiter.next->previous = waiter.previous;
  if (handle.waiters == &waiter) handle.waiters = waiter.next;
  --handle.waiter_count;
}

Waiter* find_waiter(Handle& handle, std::uint16_t sequence) {
  return handle.sequence_slots[sequence].waiter;
}

bool send_request(Handle& handle, Waiter& waiter, std::span<const std::uint8_t> packet,
                  std::uint8_t ttl) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = waiter.destination;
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
    {
      // The round trip starts as late as it can before the request leaves.
      std::lock_guard<std::mutex> lock(handle.mutex);
      waiter.sent = read_clocks(timing::ReadingFor::kSend);
    }
    ssize_t sent = system_calls().sendmsg(handle.socket_fd, &message, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(packet.size())) return true;
    // A datagram goes whole or not at all; a short count cannot be mended.
    if (sent >= 0) errno = EMSGSIZE;
    int error = errno;
    if (error == EINTR) continue;
    if (sent >= 0 || !pending_error_may_explain(handle, error)) {
      errno = error;
      note_failure("sendmsg");
      return false;
    }
  }
  // The last errno may be another request's: the failed call says so.
  note_failure(SEND_GAVE_UP_CALL);
  return false;
}

std::uint32_t send_echo(Handle& handle, const EchoRequest& request) {
  std::vector<std::uint8_t> packet = request_bytes(request.data);
  Waiter waiter;
  waiter.destination = request.destination;
  waiter.reply_buffer = request.reply_buffer;
  waiter.reply_size = request.reply_size;
  waiter.timeout = std::chrono::milliseconds(request.timeout_ms);
  // Before the send: the answer may come before the sender waits. Nothing
  // from here on allocates.
  Registration registration(handle, waiter);
  if (!registration.held()) {
    write_failure(request, IP_NO_RESOURCES);
    return 0;
  }
  address_request(packet, handle.identifier, waiter.sequence);
  // What arrived for the call that had the number before is taken now,
  // before this request leaves, so that it cannot pass for this one's
  // answer however the clocks stand (icmp_timing.h).
  if (waiter.sequence_used) receive_answers(handle, std::nullopt);
  bool sent = send_request(handle, waiter, packet, request.ttl != 0 ? request.ttl : DEFAULT_TTL);
  if (sent) wait_for_answer(handle, waiter);

  std::lock_guard<std::mutex> lock(handle.mutex);
  registration.end();
  if (!sent) {
    // A request that never left has no answer, whatever the receiver
    // matched to it meanwhile: a firewall that refuses the send also sends
    // back an error quoting it, from this host.
    write_failure(request, IP_GENERAL_FAILURE);
    return 0;
  }
  if (waiter.answered) return 1;
  write_failure(request, handle.closing ? IP_GENERAL_FAILURE : IP_REQ_TIMED_OUT);
  return 0;
}

// ---------------------------------------------------------------------------
// Receiving

ReceiveResult receive_message(int fd, Queue queue, std::span<std::uint8_t> buffer,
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
  ssize_t got = system_calls().recvmsg(fd, &received.message, flags);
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
  return control;
}

ReceiveResult receive_one(Handle& handle, Queue queue, timing::Arrival* arrival_out) {
  std::lock_guard<std::mutex> lock(handle.receive_mutex);
  ReceivedMessage received;
  ReceiveResult result = receive_message(
      handle.socket_fd, queue, {handle.receive_buffer.get(), RECEIVE_BUFFER_SIZE}, received);
  if (result != ReceiveResult::kMessage) return result;
  timing::Arrival arrival;
  arrival.received = read_clocks(timing::ReadingFor::kReceive);
  Control control = read_control(received.message);
  // A stamp tells when a packet arrived only where the kernel took one in:
  // an entry it made itself for a failed send (SO_EE_ORIGIN_LOCAL) is
  // stamped when it is read.
  if (!control.have_error || control.error.origin == SO_EE_ORIGIN_ICMP) {
    arrival.stamp = control.stamp;
  }
  if (arrival_out != nullptr) *arrival_out = arrival;
  if (control.dropped) note_dropped(handle, *control.dropped);
  PacketReading reading = read_received(handle, queue, received, control);
  if (reading.kind != PacketKind::kNotAnAnswer) {
    deliver(handle, reading, received.bytes.subspan(reading.data_offset, reading.data_size),
            arrival, control.ttl);
  }
  return ReceiveResult::kMessage;
}

void receive_queue(Handle& handle, Queue queue, const std::optional<LateReceive>& late) {
  bool interrupted_before = false;
  for (;;) {
    timing::Arrival arrival;
    ReceiveResult result = receive_one(handle, queue, &arrival);
    switch (result) {
      case ReceiveResult::kEmpty:
      case ReceiveResult::kFailed:
        return;
      case ReceiveResult::kInterrupted:
        // Seldom without a wait to interrupt: two in a row are a signal
        // storm.
        if (interrupted_before) return;
        interrupted_before = true;
        continue;
      case ReceiveResult::kPendingError:
        // Measured on a ping socket: the kernel raises it again with every
        // ICMP error it queues (for this socket's identifier alone) and
        // with every read of the error queue, by any thread, that leaves
        // another ICMP entry behind; a reader of the normal queue met it
        // twice in a row, then the packet. So any number may stand between
        // two packets, and they end when those errors do.
        interrupted_before = false;
        continue;
      case ReceiveResult::kMessage:
        interrupted_before = false;
        if (late && timing::ends_late_receive(arrival, late->sent, late->deadline)) return;
        continue;
    }
  }
}

void receive_answers(Handle& handle, const std::optional<LateReceive>& late) {
  // A datagram socket's router answers wait on its error queue.
  if (handle.kind == SocketKind::kDatagram) receive_queue(handle, Queue::kError, late);
  receive_queue(handle, Queue::kNormal, late);
}

void receive_loop(Handle* handle) noexcept {
  // This thread reads whatever the network sends. It started with the
  // capabilities of the thread that opened the socket, and each thread
  // holds its own (capabilities(7)): it gives them up before its first read,
  // whatever that thread does with its own. A drop to empty sets is never
  // refused (capset(2)).
  system_calls().drop_capabilities();
  pollfd fds[2] = {{handle->socket_fd, POLLIN, 0}, {handle->wake_fd, POLLIN, 0}};
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (system_calls().poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Out of memory for poll's tables, most likely: the calls receive for
      // themselves when their time is up, and the receiver tries again.
      // A close ends the rest at once, and the poll then sees its signal.
      std::unique_lock<std::mutex> lock(handle->mutex);
      if (!handle->stopping) {
        system_calls().wait_until(handle->receiver_rest, lock, now() + RECEIVER_PAUSE);
      }
      continue;
    }
    // POLLNVAL only if a descriptor went away under us: nothing more can
    // come.
    if (fds[1].revents != 0 || (fds[0].revents & POLLNVAL) != 0) return;
    if ((fds[0].revents & POLLERR) != 0) {
      // The error queue first (a datagram socket's router answers); then
      // the pending error, whose message has been received or which came
      // without one: left set, it would fail the next datagram send and
      // keep poll reporting POLLERR.
      if (handle->kind == SocketKind::kDatagram) {
        receive_queue(*handle, Queue::kError, std::nullopt);
      }
      int pending = 0;
      socklen_t size = sizeof pending;
      system_calls().getsockopt(handle->socket_fd, SOL_SOCKET, SO_ERROR, &pending, &size);
    }
    if ((fds[0].revents & POLLIN) != 0) receive_queue(*handle, Queue::kNormal, std::nullopt);
  }
}

}  // namespace icmp
