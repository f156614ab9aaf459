#include "platform/icmp/icmp_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/icmp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <string>

#include "platform/icmp/icmp_system.h"
#include "platform/icmp/linux_errqueue.h"
#include "platform/icmp/testing/icmp_test_control.h"
#include "platform/icmp/testing/icmp_test_packets.h"
#include "platform/icmp/testing/icmp_world.h"

namespace icmp {
namespace {

using namespace testing_packets;

// One message of a scripted queue, or a failure of recvmsg (error set).
struct Scripted {
  Bytes bytes;
  std::uint32_t peer = 0;
  std::vector<ControlPiece> control;
  Bytes raw_control;  // given as they stand instead of control, when set
  int error = 0;
};

// What the scripted system calls give and what they were handed.
struct Script {
  std::deque<int> send_errors;  // each send in turn: 0 goes through, else fails with it
  std::function<void()> during_send;
  std::vector<Bytes> sent;
  std::vector<int> sent_ttls;
  std::deque<Scripted> normal_queue;
  std::deque<Scripted> error_queue;
  int datagram_socket_error = EACCES;  // 0: the datagram socket opens
  int raw_socket_error = 0;
  std::vector<std::pair<int, int>> refused_options;  // level, name
  std::vector<sock_filter> filter;
  std::vector<int> opened_fds;
};

Script* g_script = nullptr;

int scripted_socket(int, int type, int) {
  int error =
      (type & 0xf) == SOCK_DGRAM ? g_script->datagram_socket_error : g_script->raw_socket_error;
  if (error != 0) {
    errno = error;
    return -1;
  }
  // A real descriptor, so that closing it can be seen.
  int fd = eventfd(0, EFD_CLOEXEC);
  g_script->opened_fds.push_back(fd);
  return fd;
}

int scripted_setsockopt(int, int level, int name, const void* value, socklen_t) {
  auto refused = std::find(g_script->refused_options.begin(), g_script->refused_options.end(),
                           std::make_pair(level, name));
  if (refused != g_script->refused_options.end()) {
    errno = EPERM;
    return -1;
  }
  if (level == SOL_SOCKET && name == SO_ATTACH_FILTER) {
    const auto* program = static_cast<const sock_fprog*>(value);
    g_script->filter.assign(program->filter, program->filter + program->len);
  }
  return 0;
}

ssize_t scripted_sendmsg(int, const msghdr* message, int) {
  const auto* base = static_cast<const std::uint8_t*>(message->msg_iov[0].iov_base);
  g_script->sent.emplace_back(base, base + message->msg_iov[0].iov_len);
  int ttl = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(message), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL)
      std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
  }
  g_script->sent_ttls.push_back(ttl);
  if (g_script->during_send) std::exchange(g_script->during_send, nullptr)();
  int error = 0;
  if (!g_script->send_errors.empty()) {
    error = g_script->send_errors.front();
    g_script->send_errors.pop_front();
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return static_cast<ssize_t>(message->msg_iov[0].iov_len);
}

// The scripted control data: raw bytes as they stand, else the pieces laid
// out as the kernel lays them.
void put_scripted_control(msghdr* message, const Scripted& m) {
  if (m.raw_control.empty()) return put_control(message, m.control);
  std::size_t size = std::min(m.raw_control.size(), message->msg_controllen);
  std::memcpy(message->msg_control, m.raw_control.data(), size);
  message->msg_controllen = size;
}

ssize_t scripted_recvmsg(int, msghdr* message, int flags) {
  std::deque<Scripted>& queue =
      (flags & MSG_ERRQUEUE) != 0 ? g_script->error_queue : g_script->normal_queue;
  if (queue.empty()) {
    errno = EAGAIN;
    return -1;
  }
  Scripted m = queue.front();
  queue.pop_front();
  if (m.error != 0) {
    errno = m.error;
    return -1;
  }
  message->msg_flags = 0;
  std::size_t size = std::min(m.bytes.size(), message->msg_iov[0].iov_len);
  if (size > 0) std::memcpy(message->msg_iov[0].iov_base, m.bytes.data(), size);
  if (size < m.bytes.size()) message->msg_flags |= MSG_TRUNC;
  auto* peer = static_cast<sockaddr_in*>(message->msg_name);
  peer->sin_family = AF_INET;
  peer->sin_addr.s_addr = m.peer;
  put_scripted_control(message, m);
  return static_cast<ssize_t>(size);
}

// The C library's calls but for the socket's own: a test of a handle with
// no real socket.
SystemCalls scripted_calls() {
  SystemCalls calls = real_system_calls();
  calls.socket = scripted_socket;
  calls.setsockopt = scripted_setsockopt;
  calls.sendmsg = scripted_sendmsg;
  calls.recvmsg = scripted_recvmsg;
  return calls;
}
const SystemCalls SCRIPTED_CALLS = scripted_calls();

Scripted queued_error(int error, std::uint8_t type, std::uint8_t code, std::uint16_t sequence,
                      std::uint8_t origin = SO_EE_ORIGIN_ICMP);

// Puts the scripted calls in for one test.
class IcmpSocket : public ::testing::Test {
 protected:
  IcmpSocket() {
    g_script = &script;
    set_system_calls(&SCRIPTED_CALLS);
    handle.calls = &SCRIPTED_CALLS;
    allocate_handle(handle);
    handle.identifier = OUR_ID;
    reset_sequences(handle, OUR_SEQ);
  }
  ~IcmpSocket() override {
    set_system_calls(nullptr);
    g_script = nullptr;
    for (int fd : script.opened_fds) close(fd);
  }

  // While the request is being sent, an ICMP error quoting it reaches the
  // error queue and the receiver reads it, as a fast one would.
  void answer_while_sending(int error, std::uint8_t type, std::uint8_t code) {
    script.during_send = [this, error, type, code] {
      const Bytes& request = script.sent.back();
      auto sequence = static_cast<std::uint16_t>((request[6] << 8) | request[7]);
      script.error_queue.push_back(queued_error(error, type, code, sequence));
      receive_queue(handle, Queue::kError, std::nullopt);
    };
  }

  Script script;
  Handle handle;  // datagram, no descriptor: the scripted calls need none
};

// An error-queue entry as a datagram socket gives it (ip(7), IP_RECVERR):
// the quoted request from its ICMP header on, the extended error with the
// sender behind it, and the quoted request's destination as the peer.
Scripted queued_error(int error, std::uint8_t type, std::uint8_t code, std::uint16_t sequence,
                      std::uint8_t origin) {
  ErrorEntry entry = error_entry(echo(ICMP_TYPE_ECHO_REQUEST, OUR_ID, sequence), DESTINATION, error,
                                 type, code, ROUTER, origin);
  Scripted m;
  m.bytes = entry.bytes;
  m.peer = entry.peer;
  m.control.push_back(entry.control());
  return m;
}

// Runs body on a thread of its own and gives its result, or fails the test
// when it has not finished by a generous deadline: a call that should return
// at once but waits would otherwise hang the test.
template <typename Body>
auto finishes(Body body) {
  auto result = std::async(std::launch::async, body);
  if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting after 30 s";
    std::abort();  // the thread cannot be joined; end here rather than hang
  }
  return result.get();
}

std::uint32_t send_one(Handle& handle, ICMP_ECHO_REPLY& record, std::uint32_t timeout_ms,
                       std::uint8_t ttl = 7) {
  Bytes data(32, 0x30);
  unsigned char buffer[60] = {};
  EchoRequest request;
  request.destination = DESTINATION;
  request.data = data;
  request.ttl = ttl;
  request.reply_buffer = buffer;
  request.reply_size = sizeof buffer;
  request.timeout_ms = timeout_ms;
  std::uint32_t records = send_echo(handle, request);
  std::memcpy(&record, buffer, sizeof record);
  return records;
}

// ---------------------------------------------------------------------------
// Sending: which failures are sent again.

struct SendCase {
  const char* name;
  SocketKind kind;
  std::vector<int> send_errors;  // what the sends give in turn; then they go through
  bool sent;
  int attempts;
  const char* cause = "";  // the failed call a failure names
};

TEST_F(IcmpSocket, SendsAgainOnlyWhatAnotherRequestsIcmpErrorCanHaveFailed) {
  constexpr SocketKind DGRAM = SocketKind::kDatagram;
  std::vector<int> endless(SEND_ATTEMPTS + 4, EHOSTUNREACH);
  const SendCase cases[] = {
      {"goes through at once", DGRAM, {}, true, 1},
      {"interrupted sends go again", DGRAM, {EINTR, EINTR}, true, 3},
      // Another request's Redirect or Source Quench (icmp(7): EREMOTEIO), or
      // its Time Exceeded, whether or not the error queue could keep the
      // entry.
      {"a pending error", DGRAM, {EREMOTEIO}, true, 2},
      {"several pending errors in a row", DGRAM, {EREMOTEIO, EHOSTUNREACH, EPROTO}, true, 4},
      {"refused by a firewall", DGRAM, {EPERM}, false, 1, "sendmsg"},
      // The reject's own Port Unreachable raises ECONNREFUSED on the next
      // send, which then is refused itself.
      {"refused after the pending error of an earlier refusal",
       DGRAM,
       {ECONNREFUSED, EPERM},
       false,
       2,
       "sendmsg"},
      {"no buffer space", DGRAM, {ENOBUFS}, false, 1, "sendmsg"},
      // No route, or a pending error that never ends: a bounded number of
      // local failures, which send nothing; the last errno may be another
      // request's, and the cause says so.
      {"a failure that goes on", DGRAM, endless, false, SEND_ATTEMPTS, SEND_GAVE_UP_CALL},
      // A raw send never meets a pending error: its failure is its own.
      {"raw: interrupted", SocketKind::kRaw, {EINTR}, true, 2},
      {"raw: an error an ICMP error could raise",
       SocketKind::kRaw,
       {EHOSTUNREACH},
       false,
       1,
       "sendmsg"},
  };
  Bytes packet = echo(ICMP_TYPE_ECHO_REQUEST);
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script fresh;
    script = fresh;
    Handle h;
    ASSERT_TRUE(allocate_handle(h));
    h.kind = c.kind;
    script.send_errors.assign(c.send_errors.begin(), c.send_errors.end());
    Waiter waiter;
    waiter.destination = DESTINATION;
    last_failure() = {};
    EXPECT_EQ(send_request(h, waiter, packet, 7), c.sent);
    EXPECT_EQ(static_cast<int>(script.sent.size()), c.attempts);
    EXPECT_STREQ(last_failure().call, c.cause);
    if (!c.sent) {
      EXPECT_EQ(last_failure().error, c.send_errors[c.attempts - 1]);
    }
  }
}

TEST_F(IcmpSocket, RefusedSendIsNeverAnsweredEvenByWhatArrivedDuringIt) {
  // A firewall that rejects the request sends a Port Unreachable quoting
  // it from this host, which reaches the error queue while sendmsg is still
  // failing, and the receiver hands it to the waiting call.
  script.send_errors = {EPERM};
  answer_while_sending(ECONNREFUSED, ICMP_DEST_UNREACH, 3);
  ICMP_ECHO_REPLY record{};
  // A call that waited its time-out instead of returning would trip the deadline.
  std::uint32_t records = finishes([&] { return send_one(handle, record, 600000); });
  EXPECT_EQ(records, 0u);
  EXPECT_EQ(record.Status, static_cast<std::uint32_t>(IP_GENERAL_FAILURE));
  EXPECT_EQ(record.Address, 0u);
  EXPECT_EQ(handle.waiter_count, 0u);
}

// Measured on a ping socket with IP_RECVERR: the kernel raises the pending
// error again with every ICMP error it queues and with every read of the
// error queue that leaves another ICMP entry behind, so that a reader of
// the normal queue may meet it any number of times before the packet. A
// call whose time is up still takes the answer that came in time, stamped
// at its send, whatever number of them stand ahead of it.
TEST_F(IcmpSocket, ALateReadTakesAnAnswerInTimeBehindAnyNumberOfPendingErrors) {
  for (int pending : {0, 1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(pending) + " pending errors");
    script.normal_queue.clear();
    script.during_send = [this, pending] {
      const Bytes& request = script.sent.back();
      auto sequence = static_cast<std::uint16_t>((request[6] << 8) | request[7]);
      timespec sent;
      clock_gettime(CLOCK_REALTIME, &sent);
      for (int i = 0; i < pending; ++i) {
        Scripted error;
        error.error = EHOSTUNREACH;
        script.normal_queue.push_back(error);
      }
      Scripted reply;
      reply.bytes = echo(ICMP_TYPE_ECHO_REPLY, OUR_ID, sequence);
      reply.peer = DESTINATION;
      reply.control = {{SOL_SOCKET, SCM_TIMESTAMPNS, bytes_of(sent)}};
      script.normal_queue.push_back(reply);
    };
    ICMP_ECHO_REPLY record{};
    EXPECT_EQ(finishes([&] { return send_one(handle, record, 20); }), 1u);
    EXPECT_EQ(record.Status, static_cast<std::uint32_t>(IP_SUCCESS));
    EXPECT_TRUE(script.normal_queue.empty());
  }
}

TEST_F(IcmpSocket, QueuedTimeExceededAnswersTheRequestItQuotes) {
  answer_while_sending(EHOSTUNREACH, ICMP_TIME_EXCEEDED, 0);
  ICMP_ECHO_REPLY record{};
  EXPECT_EQ(finishes([&] { return send_one(handle, record, 600000); }), 1u);
  EXPECT_EQ(record.Address, ROUTER);
  EXPECT_EQ(record.Status, static_cast<std::uint32_t>(IP_TTL_EXPIRED_TRANSIT));
}

TEST_F(IcmpSocket, RequestsCarryTheIdentifierTheSequenceFromTheRandomBitsAndTheTtl) {
  script.datagram_socket_error = EACCES;
  ASSERT_TRUE(open_socket(handle, 0x4854fffe));
  EXPECT_EQ(handle.kind, SocketKind::kRaw);
  ICMP_ECHO_REPLY record{};
  for (std::uint8_t ttl : {1, 30, 7}) send_one(handle, record, 0, ttl);
  ASSERT_EQ(script.sent.size(), 3u);
  const std::uint16_t want_sequences[] = {0xfffe, 0xffff, 0x0000};
  for (std::size_t i = 0; i < 3; ++i) {
    const Bytes& p = script.sent[i];
    EXPECT_EQ(p[0], ICMP_TYPE_ECHO_REQUEST);
    EXPECT_EQ((p[4] << 8) | p[5], 0x4854);
    EXPECT_EQ((p[6] << 8) | p[7], want_sequences[i]);
    EXPECT_EQ(internet_checksum(p), 0) << "request " << i;
    EXPECT_EQ(p.size(), ICMP_HEADER_SIZE + 32);
  }
  EXPECT_EQ(script.sent_ttls, (std::vector<int>{1, 30, 7}));
}

// ---------------------------------------------------------------------------
// Opening: both kinds, and what is left when it fails.

bool is_open_fd(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST_F(IcmpSocket, OpenThatFailsLeavesNothingOpen) {
  const std::pair<int, int> refusals[] = {
      {SOL_RAW, ICMP_FILTER}, {SOL_SOCKET, SO_ATTACH_FILTER}, {IPPROTO_IP, IP_RECVTTL}};
  for (auto refused : refusals) {
    SCOPED_TRACE(std::to_string(refused.first) + "/" + std::to_string(refused.second));
    script.refused_options = {refused};
    script.opened_fds.clear();
    Handle h;
    ASSERT_TRUE(allocate_handle(h));
    EXPECT_FALSE(open_socket(h, 0));
    ASSERT_EQ(script.opened_fds.size(), 1u);
    EXPECT_FALSE(is_open_fd(script.opened_fds[0]));
    script.opened_fds.clear();  // closed already
  }
  script.refused_options.clear();
  script.raw_socket_error = EPERM;
  Handle h;
  ASSERT_TRUE(allocate_handle(h));
  EXPECT_FALSE(open_socket(h, 0));
  EXPECT_EQ(h.socket_fd, -1);
}

// ---------------------------------------------------------------------------
// The raw socket's filter, run as the kernel would run it on each arriving
// datagram (world::filter_keeps).

TEST_F(IcmpSocket, RawFilterKeepsOnlyAnswersToOurIdentifier) {
  ASSERT_TRUE(open_socket(handle, static_cast<std::uint32_t>(OUR_ID) << 16));
  ASSERT_FALSE(script.filter.empty());
  Bytes reply = to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY));
  Bytes cut_reply(reply.begin(), reply.begin() + 25);
  Bytes udp_quote = our_request();
  udp_quote[9] = 17;
  struct Row {
    const char* name;
    Bytes packet;
    bool kept;
  } rows[] = {
      {"echo reply with our identifier", reply, true},
      {"the same behind outer IP options", to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY), 2), true},
      {"Time Exceeded quoting our request",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request())), true},
      {"Time Exceeded quoting a request with IP options",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request(3)), 1), true},
      {"Port Unreachable quoting our request",
       to_us(DESTINATION, error_about(ICMP_TYPE_DEST_UNREACHABLE, 3, our_request())), true},
      {"Parameter Problem quoting our request",
       to_us(ROUTER, parameter_problem(0, 8, our_request())), true},
      {"Parameter Problem quoting a foreign request",
       to_us(ROUTER, parameter_problem(0, 8, our_request(0, DESTINATION, 1, OUR_ID ^ 0x8000))),
       false},
      {"echo reply with a foreign identifier",
       to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REPLY, OUR_ID + 1)), false},
      {"an echo request, even with our identifier",
       to_us(DESTINATION, echo(ICMP_TYPE_ECHO_REQUEST)), false},
      {"Time Exceeded quoting a foreign request",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0,
                                 our_request(0, DESTINATION, 1, OUR_ID ^ 0x8000))),
       false},
      {"Time Exceeded quoting UDP",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, udp_quote)), false},
      {"Redirect quoting our request", to_us(ROUTER, error_about(5, 1, our_request())), false},
      {"Source Quench quoting our request", to_us(ROUTER, error_about(4, 0, our_request())), false},
      {"an echo reply cut before its identifier", cut_reply, false},
      {"Time Exceeded whose quote is cut before the identifier",
       to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request(), 4)), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(world::filter_keeps(script.filter, row.packet), row.kept) << row.name;
  }
}

// ---------------------------------------------------------------------------
// Receiving: the queues poll names, a read, its control data, one message.

TEST_F(IcmpSocket, ReadTellsAMessageFromAPendingErrorAnEmptyQueueAndAFailure) {
  auto failing = [](int error) {
    Scripted m;
    m.error = error;
    return m;
  };
  Scripted message;
  message.bytes = Bytes(100, 1);
  // A pending error comes in place of a packet; the packet waits behind it.
  // An errno that no ICMP error leaves is a failure.
  script.normal_queue = {failing(EINTR), failing(ECONNREFUSED), message, failing(EBADF),
                         failing(ENOMEM)};
  script.error_queue = {failing(ECONNREFUSED)};
  Bytes buffer(2048);
  ReceivedMessage received;
  EXPECT_EQ(receive_message(handle, Queue::kNormal, buffer, received), ReceiveResult::kInterrupted);
  EXPECT_EQ(receive_message(handle, Queue::kNormal, buffer, received),
            ReceiveResult::kPendingError);
  EXPECT_EQ(receive_message(handle, Queue::kNormal, buffer, received), ReceiveResult::kMessage);
  EXPECT_EQ(received.bytes.size(), 100u);
  EXPECT_EQ(receive_message(handle, Queue::kNormal, buffer, received), ReceiveResult::kFailed);
  EXPECT_EQ(receive_message(handle, Queue::kNormal, buffer, received), ReceiveResult::kFailed);
  EXPECT_EQ(receive_message(handle, Queue::kNormal, buffer, received), ReceiveResult::kEmpty);
  // The error queue gives no pending error: a failed read of it is a failure.
  EXPECT_EQ(receive_message(handle, Queue::kError, buffer, received), ReceiveResult::kFailed);
  EXPECT_EQ(receive_message(handle, Queue::kError, buffer, received), ReceiveResult::kEmpty);
}

TEST_F(IcmpSocket, ControlDataIsReadAsFarAsItIsWhole) {
  timespec stamp{1700000000, 5};
  std::uint32_t dropped = 21;
  int ttl = 61;
  // The extended error alone, without the sender behind it.
  sock_extended_err extended = error_entry({}, 0, EHOSTUNREACH, ICMP_TIME_EXCEEDED, 0, 0).error;

  Scripted all;
  all.control = {{SOL_SOCKET, SCM_TIMESTAMPNS, bytes_of(stamp)},
                 {SOL_SOCKET, SO_RXQ_OVFL, bytes_of(dropped)},
                 {IPPROTO_IP, IP_TTL, bytes_of(ttl)},
                 {IPPROTO_IP, IP_RECVERR, bytes_of(extended)}};
  // A length that runs past what was kept: the message before it stands,
  // nothing is read beyond the control data.
  Scripted cut;
  {
    Bytes first(CMSG_SPACE(sizeof ttl));
    cmsghdr c{CMSG_LEN(sizeof ttl), IPPROTO_IP, IP_TTL};
    std::memcpy(first.data(), &c, sizeof c);
    std::memcpy(first.data() + CMSG_LEN(0), &ttl, sizeof ttl);
    cmsghdr long_one{CMSG_LEN(4000), SOL_SOCKET, SCM_TIMESTAMPNS};
    Bytes second = bytes_of(long_one);
    first.insert(first.end(), second.begin(), second.end());
    cut.raw_control = first;
  }
  // Pieces too short for their kind are passed over.
  Scripted short_pieces;
  short_pieces.control = {{SOL_SOCKET, SCM_TIMESTAMPNS, Bytes(3)},
                          {IPPROTO_IP, IP_RECVERR, Bytes(sizeof extended - 1)},
                          {SOL_SOCKET, SO_RXQ_OVFL, Bytes(2)}};
  script.normal_queue = {all, cut, short_pieces};
  Bytes buffer(64);
  ReceivedMessage received;

  ASSERT_EQ(receive_message(handle, Queue::kNormal, buffer, received), ReceiveResult::kMessage);
  Control control = read_control(received.message);
  ASSERT_TRUE(control.stamp.has_value());
  EXPECT_EQ(control.stamp->tv_sec, stamp.tv_sec);
  EXPECT_EQ(control.dropped, std::optional<std::uint32_t>(21));
  EXPECT_EQ(control.ttl, 61);
  EXPECT_TRUE(control.have_error);
  EXPECT_EQ(control.error_errno, EHOSTUNREACH);
  EXPECT_FALSE(control.error.offender_known);

  ASSERT_EQ(receive_message(handle, Queue::kNormal, buffer, received), ReceiveResult::kMessage);
  control = read_control(received.message);
  EXPECT_EQ(control.ttl, 61);
  EXPECT_FALSE(control.stamp.has_value());

  ASSERT_EQ(receive_message(handle, Queue::kNormal, buffer, received), ReceiveResult::kMessage);
  control = read_control(received.message);
  EXPECT_FALSE(control.stamp.has_value());
  EXPECT_FALSE(control.have_error);
  EXPECT_FALSE(control.dropped.has_value());
}

TEST_F(IcmpSocket, RawSocketTakesAWholeErrorOnItsNormalQueueAndCountsDrops) {
  handle.kind = SocketKind::kRaw;
  Waiter waiter;
  waiter.destination = DESTINATION;
  waiter.timeout = std::chrono::hours(1);
  unsigned char buffer[60] = {};
  waiter.reply_buffer = buffer;
  waiter.reply_size = sizeof buffer;
  ASSERT_TRUE(register_waiter(handle, waiter));
  ASSERT_EQ(waiter.sequence, OUR_SEQ);
  waiter.sent = timing::ClockReading{now(*handle.calls), {}};

  // A message too short to be anything, then the error, whole.
  Scripted too_short, whole;
  too_short.bytes = Bytes(3, 0x45);
  whole.bytes = to_us(ROUTER, error_about(ICMP_TYPE_TIME_EXCEEDED, 0, our_request()));
  whole.peer = ROUTER;
  std::uint32_t dropped = 8;
  whole.control = {{SOL_SOCKET, SO_RXQ_OVFL, bytes_of(dropped)}};
  script.normal_queue = {too_short, whole};
  EXPECT_EQ(receive_one(handle, Queue::kNormal), ReceiveResult::kMessage);
  EXPECT_FALSE(waiter.answered);
  EXPECT_EQ(receive_one(handle, Queue::kNormal), ReceiveResult::kMessage);
  EXPECT_TRUE(waiter.answered);
  EXPECT_EQ(receive_one(handle, Queue::kNormal), ReceiveResult::kEmpty);
  EXPECT_EQ(handle.dropped.load(), 8u);
  ICMP_ECHO_REPLY record;
  std::memcpy(&record, buffer, sizeof record);
  EXPECT_EQ(record.Address, ROUTER);
  std::lock_guard<std::mutex> lock(handle.mutex);
  unregister_waiter(handle, waiter);
}

// A waiter is registered before its request leaves; what is read meanwhile
// came for the call that had the number before, whatever its time-out. So
// did a packet whose receive reading lies before the send's, though the
// send's came first to the lock (the receiver read its clocks, then waited
// for the lock while the request left).
TEST_F(IcmpSocket, WhatIsReadBeforeTheRequestLeftAnswersNothing) {
  Waiter waiter;
  waiter.destination = DESTINATION;
  waiter.timeout = std::chrono::hours(24 * 365 * 100);
  unsigned char buffer[60] = {};
  waiter.reply_buffer = buffer;
  waiter.reply_size = sizeof buffer;
  ASSERT_TRUE(register_waiter(handle, waiter));
  Scripted reply;
  reply.bytes = echo(ICMP_TYPE_ECHO_REPLY, OUR_ID, OUR_SEQ);
  reply.peer = DESTINATION;
  script.normal_queue = {reply, reply, reply};
  EXPECT_EQ(receive_one(handle, Queue::kNormal), ReceiveResult::kMessage);
  EXPECT_FALSE(waiter.answered);
  waiter.sent = timing::ClockReading{now(*handle.calls) + std::chrono::seconds(1), {}};
  EXPECT_EQ(receive_one(handle, Queue::kNormal), ReceiveResult::kMessage);
  EXPECT_FALSE(waiter.answered) << "received before the send's reading";
  waiter.sent = timing::ClockReading{now(*handle.calls), {}};
  EXPECT_EQ(receive_one(handle, Queue::kNormal), ReceiveResult::kMessage);
  EXPECT_TRUE(waiter.answered);
  std::lock_guard<std::mutex> lock(handle.mutex);
  unregister_waiter(handle, waiter);
}

// A clock that moves only when told, for both clocks the seam reads.
std::chrono::nanoseconds g_fake_time{std::chrono::hours(1)};
int fake_clock_gettime(clockid_t, timespec* now) {
  now->tv_sec = static_cast<time_t>(g_fake_time.count() / 1000000000);
  now->tv_nsec = static_cast<long>(g_fake_time.count() % 1000000000);
  return 0;
}

// With every number but two held by waiting calls, the two free ones go out
// in the order they came back: the one released longest ago first, and none
// while it rests, whatever its number.
TEST_F(IcmpSocket, AFreeSequenceNumberIsTheOneReleasedLongestAgoOnceItHasRested) {
  SystemCalls calls = SCRIPTED_CALLS;
  calls.clock_gettime = fake_clock_gettime;
  handle.calls = &calls;
  std::vector<Waiter> held(SEQUENCE_NUMBERS - 2);
  for (Waiter& w : held) ASSERT_TRUE(register_waiter(handle, w));
  Waiter low, high, next;
  ASSERT_TRUE(register_waiter(handle, low));
  ASSERT_TRUE(register_waiter(handle, high));
  auto release = [&](Waiter& w) {
    w.sent = timing::ClockReading{now(calls), {}};
    std::lock_guard<std::mutex> lock(handle.mutex);
    unregister_waiter(handle, w);
  };
  release(high);
  g_fake_time += std::chrono::seconds(1);
  release(low);
  EXPECT_FALSE(register_waiter(handle, next)) << "both rest";
  g_fake_time += timing::SEQUENCE_REST - std::chrono::seconds(1);
  ASSERT_TRUE(register_waiter(handle, next));
  EXPECT_EQ(next.sequence, high.sequence);
  EXPECT_TRUE(next.sequence_used);
  Waiter last;
  EXPECT_FALSE(register_waiter(handle, last)) << "the other one still rests";
  g_fake_time += std::chrono::seconds(1);
  ASSERT_TRUE(register_waiter(handle, last));
  EXPECT_EQ(last.sequence, low.sequence);
  std::lock_guard<std::mutex> lock(handle.mutex);
  unregister_waiter(handle, next);
  unregister_waiter(handle, last);
  for (Waiter& w : held) unregister_waiter(handle, w);
}

}  // namespace
}  // namespace icmp
