// The inside of one ICMP library handle: its socket, the waiting calls, and
// the receive path that hands each answer to the call it answers. Its socket
// calls, clock readings and timed waits go through the system calls that the
// handle took when it was made (icmp_system.h), so that all of it can be
// driven by scripted calls or a simulated kernel; its rules about time are
// icmp_timing.h's. Three files implement it: the sequence numbers
// (icmp_sequences.cpp); the Linux socket (icmp_socket_linux.cpp), which
// alone knows the kernel's calls, options and semantics; and the core
// (icmp_socket.cpp), which sends, waits and hands answers to their calls
// through the Linux socket's functions, and includes no Linux header.
//
// One handle owns one socket and one receiver thread. A caller of
// send_echo registers a waiter under a free sequence number, sends, and
// sleeps on its own condition variable; the receiver thread receives what
// the socket gets, lets read_packet / read_queued_error say which request a
// packet answers, writes the answer into that waiter's reply buffer and
// wakes that one waiter. A call whose time is up first receives what the
// kernel already holds, so that an answer that arrived in time is not lost
// to a receiver that was slow to take it. That late receive stops at the
// first packet whose stamp says it came after the deadline; where stamps
// are missing or in doubt (a clock stepped, no SO_TIMESTAMPNS, an entry the
// kernel made itself) it goes on until the queue is empty or a receive
// fails. Pending errors that come in place of packets end nothing.
#ifndef HOPTRACE_PLATFORM_ICMP_ICMP_SOCKET_H_
#define HOPTRACE_PLATFORM_ICMP_ICMP_SOCKET_H_

#include <netinet/in.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "platform/icmp/icmp_api.h"
#include "platform/icmp/icmp_packet.h"
#include "platform/icmp/icmp_system.h"
#include "platform/icmp/icmp_timing.h"

namespace icmp {

// How often one request is tried in all while its send fails on pending
// errors that other requests' ICMP errors left on the socket; after that
// many the send gives up with SEND_GAVE_UP_CALL.
//
// A count, not a time budget, and no pause between attempts. An attempt
// fails where an ICMP error came between the last clearing of the pending
// error (by the attempt before it) and the kernel's look at it in this one:
// its odds are set by how often errors come and how long one attempt takes,
// and waiting does not better them (a pause gives the errors more time to
// come). Where every attempt meets a fresh error (a process slowed down
// tenfold, as under strace), no budget would send either, and one in time
// would only spend the call's whole time-out, of every waiting call at
// once, in system calls, where the count fails at once and names the cause.
// The count's margin: at full speed beside a storm of 300,000 errors a
// second quoting the handle's identifier, one or two attempts failed before
// one went, odds of about 0.6 that an attempt fails; 16 in a row then fail
// once in some 3,600 requests, which a trace of 90 meets once in 40 runs,
// and 64 once in 10^14. More attempts cost nothing where the first ones go.
inline constexpr int SEND_ATTEMPTS = 64;
// What the handle asks of the kernel for its receive queue, once its
// filters keep foreign ICMP (other pingers, floods) out: room for the
// answers of 90 probes and their echoed data many times over.
inline constexpr int RECEIVE_QUEUE_BYTES = 4 << 20;
// Room for the largest IPv4 datagram, so that nothing is received truncated.
inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;
// What a send that gave up after SEND_ATTEMPTS attempts, each failed by an
// error that other requests' ICMP errors may have left pending, names as its
// failed call, beside the last attempt's errno: that errno may be this
// request's own (no route) or another request's, which the library cannot
// tell apart.
inline constexpr char SEND_GAVE_UP_CALL[] = "sendmsg, 64 attempts";
// The name above, icmp_api.h, the manual page and the README spell the
// number out: a change of it changes them too.
static_assert(SEND_ATTEMPTS == 64, "SEND_GAVE_UP_CALL and icmp_api.h name 64 attempts");
// Every sequence number a handle can give to a waiting call.
inline constexpr std::size_t SEQUENCE_NUMBERS = 65536;

enum class SocketKind { kDatagram, kRaw };
enum class Queue { kNormal, kError };

// The system call that made the calling thread's last IcmpCreateFile or
// IcmpSendEcho fail, and its errno (IcmpLastFailedCall in icmp_api.h).
struct Failure {
  const char* call = "";
  int error = 0;
};
Failure& last_failure();
// Records call and errno as the calling thread's failure, unless a failure
// that is not a refusal (EACCES, EPERM: one socket kind not allowed, where
// the other may be) is already recorded: that one is the cause.
void note_failure(const char* call);

// One send_echo call waiting for its answer. Lives on the caller's stack;
// every field but cv is guarded by Handle::mutex.
struct Waiter {
  std::uint16_t sequence = 0;
  IPAddr destination = 0;
  void* reply_buffer = nullptr;
  std::uint32_t reply_size = 0;
  std::chrono::milliseconds timeout{0};
  // The clocks right before the latest attempt to send; empty until the
  // first (icmp_timing.h).
  std::optional<timing::ClockReading> sent;
  // The sequence number went to a call before: what has arrived is received
  // before the send, for it may answer that call.
  bool sequence_used = false;
  bool answered = false;
  Clock::time_point answered_at;  // when the answer written arrived
  std::condition_variable cv;
  Waiter* previous = nullptr;  // the handle's list of waiters, for a close
  Waiter* next = nullptr;
};

// A sequence number's place in the handle: the call that has it, and when
// the last call that had it returned (the clock's epoch where none had it).
struct SequenceSlot {
  Waiter* waiter;
  Clock::time_point released;
};

struct Handle {
  // Every system call of the handle, for its whole life: the calls in force
  // on the thread that made it (icmp_system.h).
  const SystemCalls* calls = &system_calls();
  int socket_fd = -1;
  int wake_fd = -1;  // eventfd: tells the receiver to stop
  SocketKind kind = SocketKind::kDatagram;
  std::uint16_t identifier = 0;  // host order
  pid_t owner = 0;               // the process that opened it; no other may use it
  std::thread receiver;

  std::mutex mutex;
  // The waiters by sequence number (SEQUENCE_NUMBERS slots), and the free
  // numbers in the order they were released, oldest first: a ring of
  // free_count numbers from free_head on. Both are allocated at open, so that
  // registering allocates nothing.
  std::unique_ptr<SequenceSlot[], decltype(&std::free)> sequence_slots{nullptr, &std::free};
  std::unique_ptr<std::uint16_t[], decltype(&std::free)> free_sequences{nullptr, &std::free};
  std::size_t free_head = 0;
  std::size_t free_count = 0;
  Waiter* waiters = nullptr;
  std::size_t waiter_count = 0;
  bool closing = false;  // a close has begun: waiting calls return at once
  int calls_inside = 0;  // send_echo calls that have not yet left
  std::condition_variable all_calls_left;
  bool stopping = false;                  // the receiver is to end
  std::condition_variable receiver_rest;  // a receiver whose poll failed waits on it
  // The receiver's first step, the drop of its capabilities: the opening
  // waits for it on receiver_started (no clock is involved, so not through
  // the seam) and fails when it failed.
  bool receiver_dropped = false;
  bool receiver_refused = false;  // with the drop's errno in receiver_error
  int receiver_error = 0;
  std::condition_variable receiver_started;

  // Held by whoever receives from the socket (the receiver; a call before
  // it sends with a used sequence number, and when its time is up) for each
  // message, from its receive to its delivery; it guards receive_buffer, which is
  // RECEIVE_BUFFER_SIZE bytes.
  std::mutex receive_mutex;
  std::unique_ptr<std::uint8_t[]> receive_buffer;
  // The kernel's count of packets it could not queue (SO_RXQ_OVFL,
  // SO_MEMINFO): as it stood once the socket was set up, and the highest
  // seen since.
  std::uint32_t drops_at_open = 0;
  std::atomic<std::uint32_t> dropped{0};

  Handle* next_open = nullptr;  // the registry's list of open handles
};

// ---------------------------------------------------------------------------
// Opening

// Allocates what a handle needs for its whole life (the waiter slots and the
// receive buffer). False, with the failure noted, when memory runs out.
bool allocate_handle(Handle& handle);

// The Linux socket (icmp_socket_linux.cpp), for the opening and the close.
//
// The handle's random bits: the raw socket's identifier (its high 16 bits)
// and, for both kinds, the first sequence number (its low 16 bits).
std::uint32_t random_bits(const Handle& handle);
// Opens the receiver's stop signal (Handle::wake_fd). False, with the
// failure noted, when it cannot.
bool open_stop_signal(Handle& handle);
// Opens the socket of handle and sets it up: the datagram ICMP socket where
// the caller's group may use it, else a raw one, random_bits as above.
// False, with nothing left open and the cause noted, when neither kind can
// be opened.
bool open_socket(Handle& handle, std::uint32_t random_bits);
// Tells the receiver to stop, at once, whatever it is doing.
void signal_stop(Handle& handle);
// Closes whatever descriptors the handle has open.
void close_descriptors(Handle& handle);

// The packets the kernel dropped from the receive queue since the socket was
// set up: its own count now (SO_MEMINFO), or the highest that a received
// packet carried (SO_RXQ_OVFL) where that is more. What it dropped before
// came while a raw socket had no filter yet, which lets in every ICMP packet
// of the host, and before any request left: none of it was an answer.
std::uint32_t drops_since_open(Handle& handle);

// ---------------------------------------------------------------------------
// Sending

// Fills the ring of free sequence numbers with every number, from first on,
// none of them used yet.
void reset_sequences(Handle& handle, std::uint16_t first);
// Registers waiter under the free sequence number released longest ago,
// unless that one still rests (timing::sequence_rested), and so every other
// one too. False when none is free. Takes Handle::mutex; looks at one slot.
bool register_waiter(Handle& handle, Waiter& waiter);
// Takes waiter out again and releases its number; under Handle::mutex.
void unregister_waiter(Handle& handle, Waiter& waiter);
// The waiter of a sequence number, or null; under Handle::mutex.
Waiter* find_waiter(Handle& handle, std::uint16_t sequence);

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

// What one attempt to send a request gave (send_datagram).
enum class SendResult {
  kSent,
  kInterrupted,  // EINTR
  // A failure that another request's ICMP error can have left pending on
  // the socket, whichever request it carries: worth another attempt
  kOthersError,
  kFailed,  // on its own account
};

// One attempt, on the Linux socket (icmp_socket_linux.cpp), to send packet
// (ICMP header and data, complete) to destination with ttl; errno set where
// it did not go.
SendResult send_datagram(Handle& handle, IPAddr destination, std::span<const std::uint8_t> packet,
                         std::uint8_t ttl);

// Sends one echo request in packet for waiter with ttl, taking the waiter's
// send time right before each attempt, and retrying (SEND_ATTEMPTS in all)
// while the attempt was interrupted or met another request's error. False,
// with the failure noted, when the send failed on its own account
// ("sendmsg" and its errno), or when every attempt met such a failure
// (SEND_GAVE_UP_CALL and the last errno).
bool send_request(Handle& handle, Waiter& waiter, std::span<const std::uint8_t> packet,
                  std::uint8_t ttl);

// What one IcmpSendEcho asks for.
struct EchoRequest {
  IPAddr destination = 0;
  std::span<const std::uint8_t> data;
  std::uint8_t ttl = 0;  // 0: the default
  void* reply_buffer = nullptr;
  std::uint32_t reply_size = 0;
  std::uint32_t timeout_ms = 0;
};

// The body of IcmpSendEcho on a handle the caller has entered (counted in
// calls_inside): builds, sends and waits as the API says. Returns 0 at once,
// without receiving, when the send fails or a close begins, and never takes
// as this call's answer anything that was received before its request left or
// that arrived after its time-out.
// Throws std::bad_alloc only before the waiter is registered.
std::uint32_t send_echo(Handle& handle, const EchoRequest& request);

// ---------------------------------------------------------------------------
// Receiving

// One message received from a queue, with its peer and its control data. Not
// copyable: message points into the object itself.
struct ReceivedMessage {
  ReceivedMessage() = default;
  ReceivedMessage(const ReceivedMessage&) = delete;
  ReceivedMessage& operator=(const ReceivedMessage&) = delete;

  sockaddr_in peer{};
  iovec iov{};
  alignas(cmsghdr) unsigned char control[512];
  msghdr message{};
  std::span<const std::uint8_t> bytes;
};

enum class ReceiveResult {
  kMessage,       // a message, in the ReceivedMessage
  kPendingError,  // the socket's pending error came in place of a message
                  // (recvmsg(2), socket(7) SO_ERROR): what is queued is
                  // still there
  kInterrupted,   // EINTR
  kEmpty,         // the queue holds nothing
  kFailed,        // the receive failed otherwise
};

// The Linux socket (icmp_socket_linux.cpp), for the receiving.
//
// Whether error is one that an ICMP error leaves as a datagram socket's
// pending error (the kernel's ping_err and its icmp_err_convert table).
bool is_icmp_error_errno(int error);

// Takes one message from queue of the handle's socket without blocking.
ReceiveResult receive_message(Handle& handle, Queue queue, std::span<std::uint8_t> buffer,
                              ReceivedMessage& received);

// The control data of one received message; a missing, cut-off or unknown
// control message leaves its fields unset.
struct Control {
  // SO_TIMESTAMPNS, on the kernel's wall clock, where it tells when the
  // packet arrived: not for an entry the kernel made itself for a failed
  // send, which it stamps when the entry is read.
  std::optional<timespec> stamp;
  std::uint8_t ttl = 0;                  // IP_TTL of the datagram, 0 when not given
  bool have_error = false;               // an IP_RECVERR entry
  int error_errno = 0;                   // its ee_errno
  QueuedError error;                     // and its other fields; destination not set
  std::optional<std::uint32_t> dropped;  // SO_RXQ_OVFL
};
Control read_control(const msghdr& message);

// What the receiver's wait for traffic (wait_for_traffic) found.
struct Traffic {
  bool stop = false;     // the stop signal, or a descriptor gone: the receiver ends
  bool errors = false;   // an error-queue entry or the pending error
  bool packets = false;  // the normal queue holds something
  bool failed = false;   // the wait itself failed (errno set), not interrupted
};
// Waits, without a time limit, for the socket or the stop signal.
Traffic wait_for_traffic(Handle& handle);
// Takes the socket's pending error, which a received message explained or
// which came without one: left set, it would fail the next datagram send
// and keep the wait reporting errors.
void clear_pending_error(Handle& handle);

// Where a late receive stops: the request of the call that makes it, and
// that call's deadline (timing::ends_late_receive).
struct LateReceive {
  timing::ClockReading sent;
  Clock::time_point deadline;
};

// Receives one message of queue and hands it to the call it answers, under
// receive_mutex; arrival, where given, gets its stamp and the clocks right
// after it was received.
ReceiveResult receive_one(Handle& handle, Queue queue, timing::Arrival* arrival = nullptr);

// Receives from queue until it is empty or a receive fails, or, for a late
// receive, until a message that surely came after its deadline has been
// handled; a pending error that comes in place of a message ends nothing,
// however often it comes.
void receive_queue(Handle& handle, Queue queue, const std::optional<LateReceive>& late);

// Receives from every queue that can hold answers (the error queue first on
// a datagram socket) in the same way.
void receive_answers(Handle& handle, const std::optional<LateReceive>& late);

// The receiver thread: gives up its capabilities and says so on
// Handle::receiver_started; then, unless that failed, receives what arrives
// until the stop signal.
void receive_loop(Handle* handle) noexcept;

}  // namespace icmp

#endif  // HOPTRACE_PLATFORM_ICMP_ICMP_SOCKET_H_
