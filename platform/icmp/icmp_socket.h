// The inside of one ICMP library handle: its socket, the waiting calls, and
// the receive path that hands each answer to the call it answers. Every
// system call goes through icmp_system.h, so that all of it can be driven by
// scripted calls in unit tests.
//
// One handle owns one socket and one receiver thread. A caller of
// send_echo registers a waiter under a fresh sequence number, sends, and
// sleeps on its own condition variable; the receiver thread reads what the
// socket gets (normal queue and error queue), lets read_packet /
// read_queued_error say which request a packet answers, writes the answer
// into that waiter's reply buffer and wakes that one waiter.
#ifndef HOPTRACE_PLATFORM_ICMP_ICMP_SOCKET_H_
#define HOPTRACE_PLATFORM_ICMP_ICMP_SOCKET_H_

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/icmp/icmp_api.h"
#include "platform/icmp/icmp_packet.h"

namespace icmp {

using Clock = std::chrono::steady_clock;

// How often one request is sent again after the send failed on a pending
// error that another request's ICMP error left on the socket.
inline constexpr int SEND_ATTEMPTS = 16;
// What the handle asks of the kernel for its receive queue: room for the
// answers of 90 probes and their echoed data many times over, while foreign
// ICMP (other pingers, floods) is filtered before it is queued.
inline constexpr int RECEIVE_QUEUE_BYTES = 4 << 20;

enum class SocketKind { kDatagram, kRaw };
enum class Queue { kNormal, kError };

// One send_echo call waiting for its answer. Lives on the caller's stack;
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
  int wake_fd = -1;  // eventfd: tells the receiver to stop
  SocketKind kind = SocketKind::kDatagram;
  std::uint16_t identifier = 0;  // host order
  std::thread receiver;

  std::mutex mutex;
  std::uint16_t next_sequence = 0;
  std::vector<Waiter*> waiters;  // at most one per sequence number
  // The errno values that ICMP errors queued on this socket have carried:
  // a send that fails with one of them may have failed on another request's
  // pending error rather than on its own.
  std::vector<int> raised_errors;
  bool closing = false;  // a close has begun: waiting calls return at once
  int calls_inside = 0;  // send_echo calls that have not yet left
  std::condition_variable calls_left;

  // Held by whoever reads the error queue, through the bookkeeping of what
  // it read, so that a failed send can tell whether an entry explains it.
  std::mutex error_queue_mutex;
  // The kernel's count of packets it could not queue (SO_RXQ_OVFL).
  std::atomic<std::uint32_t> dropped{0};

  Handle* next_open = nullptr;  // the registry's list of open handles
};

// Opens the socket of handle and sets it up: the datagram ICMP socket where
// the caller's group may use it, else a raw one. random_bits gives the raw
// socket's identifier (its high 16 bits) and, for both kinds, the first
// sequence number (its low 16 bits). False, with nothing left open, when
// neither kind can be opened.
bool open_socket(Handle& handle, std::uint32_t random_bits);

// Sends one echo request in packet (ICMP header and data, complete) with
// ttl, retrying while the failure is a pending error raised by an ICMP error
// that the socket queued. False when the send failed on its own account.
bool send_request(Handle& handle, IPAddr destination, std::span<const std::uint8_t> packet,
                  std::uint8_t ttl);

// The body of IcmpSendEcho on a handle the caller has entered (counted in
// calls_inside): builds, sends and waits as the API says. Returns 0 at once
// when the send fails or a close begins, and never takes as this call's
// answer anything that arrives after its send failed.
std::uint32_t send_echo(Handle& handle, IPAddr destination, const std::uint8_t* data,
                        std::uint16_t data_size, const IP_OPTION_INFORMATION* options,
                        void* reply_buffer, std::uint32_t reply_size, std::uint32_t timeout_ms);

// What poll said of the socket and the stop signal.
struct ReadyQueues {
  bool stop = false;    // the stop signal, or the socket is gone
  bool error = false;   // read the error queue (first: its entries clear the pending error)
  bool normal = false;  // read the normal queue
};
ReadyQueues ready_queues(short socket_events, short wake_events);

// One message read from a queue, with its peer and its control data. Not
// copyable: message points into the object itself.
struct Received {
  Received() = default;
  Received(const Received&) = delete;
  Received& operator=(const Received&) = delete;

  sockaddr_in peer{};
  iovec iov{};
  alignas(cmsghdr) unsigned char control[512];
  msghdr message{};
  std::span<const std::uint8_t> bytes;
};

enum class Receipt { kMessage, kInterrupted, kDrained };

// Reads one message from queue without blocking. kDrained when the queue is
// empty or the read failed.
Receipt receive_message(int fd, Queue queue, std::span<std::uint8_t> buffer, Received& received);

// The control data of one received message; a missing, cut-off or unknown
// control message leaves its fields unset.
struct Control {
  std::optional<timespec> stamp;         // SO_TIMESTAMPNS, on CLOCK_REALTIME
  std::uint8_t ttl = 0;                  // IP_TTL of the datagram, 0 when not given
  bool have_error = false;               // an IP_RECVERR entry
  int error_errno = 0;                   // its ee_errno
  QueuedError error;                     // and its other fields; destination not set
  std::optional<std::uint32_t> dropped;  // SO_RXQ_OVFL
};
Control read_control(const msghdr& message);

// Reads and handles one message of queue; false when the queue is drained.
// The error queue is read only under error_queue_mutex (drain_error_queue).
bool receive_one(Handle& handle, Queue queue, std::span<std::uint8_t> buffer);

// Reads the error queue until it is empty, under error_queue_mutex.
void drain_error_queue(Handle& handle, std::span<std::uint8_t> buffer);

// The receiver thread: until the stop signal, reads what arrives.
void receive_loop(Handle* handle);

}  // namespace icmp

#endif  // HOPTRACE_PLATFORM_ICMP_ICMP_SOCKET_H_
