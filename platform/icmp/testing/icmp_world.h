// A simulated world for the ICMP library: a kernel with one ICMP socket, a
// network that answers each request as a scenario says, and a clock of its
// own, all behind the library's system-call seam (icmp_system.h). The unit
// tests and the fuzz target run the real library in it, through its entry
// points, with real threads; only the calls that already wait
// (Scenario::parked_waiters) are made otherwise: the world registers them
// straight through register_waiter, since they never send.
//
// Time is virtual. It stands still while any thread of the library or of the
// scenario can go on, but for what the scenario says a clock read or a read
// takes; and it moves, straight to the next thing that happens, when every
// one of them waits in the seam (a poll, a timed wait, a send that blocks).
// So a scenario's timings are exact however slow the machine is: a
// deadline, an answer at the deadline, a receiver that is slow to read, a
// close in the middle of a call. What happens at one instant is ordered
// too: first the clock steps, then packets arrive, then deadlines fire and
// the woken threads run, and only then does the receiver's poll learn of
// new packets. Threads that run at the same instant still interleave as
// the machine lets them, so the checks are ones that must hold under every
// interleaving.
//
// The kernel is no kinder than Linux: each queued packet is charged its
// truesize, the socket's buffer is what SO_RCVBUF or SO_RCVBUFFORCE grant,
// and an ICMP error raises a pending error only on a socket with
// IP_RECVERR.
//
// After the run the world checks every call, the last one of the run too,
// against what really happened, and grants exactly the allowances of its
// model of time (stated at the head of world_checker.cpp) and no others
// (Outcome::violations):
//   - every call returns within its time-out, plus the time its thread was
//     made to wake late, and a time-out is never reported early;
//   - an answer returned is one the world sent for that very request, one
//     reading of whose arrival that the model allows lies within the
//     time-out, with the round trip that reading gives;
//   - an answer that arrived in time and was in the socket is read by its
//     call, and counts unless the model lets the library take a later
//     reading of its arrival (a step of the wall clock between the send and
//     the read);
//   - a request that never left is never answered, and one that only met
//     interruptions and pending errors does leave;
//   - nothing touches the handle after its close, no reply buffer is written
//     after its call returned or past its size;
//   - the receiver gives up its capabilities before it polls the socket,
//     and a handle whose receiver could not does not open;
//   - every descriptor is closed at the end, no waiter is left registered,
//     and every packet the kernel dropped once the socket's filters were in
//     place is reported, and no other.
#ifndef HOPTRACE_PLATFORM_ICMP_ICMP_WORLD_H_
#define HOPTRACE_PLATFORM_ICMP_ICMP_WORLD_H_

#include <linux/filter.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/icmp/icmp_api.h"

namespace icmp::world {

using Millis = std::int64_t;  // virtual milliseconds

// The addresses of the world, network byte order.
IPAddr source_address();       // the host the library runs on
IPAddr router_address();       // a router on the way
IPAddr destination_address();  // where every request goes
IPAddr elsewhere_address();    // a host no request goes to

enum class AnswerKind : std::uint8_t {
  kEchoReply,         // from the destination
  kTimeExceeded,      // from the router
  kPortUnreachable,   // from the destination: a hard error
  kHostUnreachable,   // from the router
  kParameterProblem,  // from the router: it found a bad header (RFC 792, type 12)
};

enum class Forgery : std::uint8_t {
  kNone,
  kSequence,     // the answer names another sequence number
  kIdentifier,   // another identifier
  kDestination,  // an echo reply from elsewhere, or an error quoting a request to elsewhere
  kChecksum,     // a broken checksum (only a raw socket sees the packet at all)
};

// One packet the network sends back for a request after it left.
struct Answer {
  AnswerKind kind = AnswerKind::kEchoReply;
  Millis delay = 0;         // after the request left
  Millis noticed_late = 0;  // poll tells the receiver this much after it arrived
  Forgery forgery = Forgery::kNone;
  bool cut = false;        // cut short before its header ends
  bool stamped = true;     // carries its receive stamp (else the control data was cut)
  bool duplicate = false;  // comes twice, the copy a millisecond later
};

enum class SendOutcome : std::uint8_t {
  kGoes,
  kInterrupted,  // EINTR
  kRefused,      // EPERM, as a firewall's reject rule gives it; the rule's own
                 // Port Unreachable quoting the request comes back at once
  kNoBuffers,    // ENOBUFS
  kTooLong,      // EMSGSIZE, the kernel's own refusal: with IP_RECVERR it
                 // queues an entry of local origin, stamped when it is read
};

// What one attempt to send a call's request gives.
struct Send {
  SendOutcome outcome = SendOutcome::kGoes;
  Millis blocks = 0;  // a failing attempt returns this long after it began
};

struct Call {
  Millis start_after = 0;  // after the caller's previous call returned
  std::uint32_t timeout_ms = 10;
  std::uint8_t ttl = 1;
  std::uint16_t data_size = 32;
  std::uint32_t reply_size = 60;
  Millis wakes_late = 0;        // its thread wakes this long after its deadline
  int failing_allocation = 0;   // the k-th allocation inside the call fails (see failing_new)
  std::vector<Send> sends;      // attempt by attempt; after the last, attempts go
  std::vector<Answer> answers;  // for the request, once it left
};

struct Caller {
  std::vector<Call> calls;  // one after another, on a thread of its own
  // The thread stands for a child made by fork: it first closes the
  // handle, then makes its calls, all of which must be refused untouched.
  bool forked_child = false;
};

// Packets that answer none of the library's requests.
enum class NoiseKind : std::uint8_t {
  kForeignEchoReply,     // to another pinger of the host
  kForeignTimeExceeded,  // quoting another pinger's request to elsewhere
  kForeignHardError,     // a Port Unreachable quoting another pinger's request
};
struct Noise {
  Millis at = 0;
  NoiseKind kind = NoiseKind::kForeignEchoReply;
  int count = 1;  // how many at that instant
};

// A step of the wall clock, by seconds and millis (either may be negative).
// The kernel's receive stamps see it too unless only this process is made
// to see it (an LD_PRELOAD shim, say).
struct ClockStep {
  Millis at = 0;
  std::int64_t seconds = 0;
  bool kernel_sees_it = true;
  Millis millis = 0;
};

struct Scenario {
  // What socket() gives: 0 opens, else that errno. The datagram kind is
  // tried first.
  int datagram_error = 0;
  int raw_error = 0;
  int eventfd_error = 0;
  // What the receiver's drop of its capabilities gives: 0, else that errno
  // (EPERM from a seccomp filter that refuses capset).
  int drop_error = 0;
  std::uint32_t random_bits = 0x12340100;
  // What the socket's queues may hold at most, whatever its buffer size
  // (memory the host is short of); the buffer size itself is granted as
  // socket(7) says: SO_RCVBUFFORCE with CAP_NET_ADMIN only, SO_RCVBUF up to
  // twice rmem_max.
  std::size_t receive_memory = 1 << 20;
  bool net_admin = false;
  std::size_t rmem_max = 212992;
  // What each queued packet is charged (its truesize): 0 as a driver with
  // small buffers charges, from about 768 bytes for a small packet; else
  // this (a page, 4096, for a driver that gives each packet one).
  std::size_t truesize = 0;
  // Time that goes by while a thread runs: each read of a clock takes
  // clock_read_ns, each recvmsg read_ns, and the k-th read of the wall
  // clock comes preempted_ns[k] after the call that asks for it began (a
  // thread preempted between reading the monotonic and the wall clock).
  std::int64_t clock_read_ns = 0;
  std::int64_t read_ns = 0;
  std::vector<std::int64_t> preempted_ns;
  // Waiters registered with the handle before the callers start, as calls
  // that already wait would be (up to 65536, every sequence number).
  std::size_t parked_waiters = 0;
  std::vector<Caller> callers;
  std::vector<Noise> noise;
  // Other pingers' echo replies that reach a raw socket between its
  // socket() and its filters, as a flood does while the thread that opens
  // it is preempted: the socket takes them in until its queue is full.
  int flood_before_filters = 0;
  std::vector<ClockStep> steps;
  std::optional<Millis> close_at;  // else the handle is closed when every call has returned
  int poll_interruptions = 0;      // the receiver's first polls give EINTR
  int poll_failures = 0;           // then these give ENOMEM
};

// What one call gave.
struct CallResult {
  std::uint32_t records = 0;
  ICMP_ECHO_REPLY reply{};
  std::vector<std::uint8_t> data;  // the echoed bytes the record names
  int error = 0;                   // errno after a call that gave 0
  std::string failed_call;         // IcmpLastFailedCall after it
  Millis started = 0;
  Millis returned = 0;
};

struct Outcome {
  bool opened = false;
  int open_error = 0;  // errno after IcmpCreateFile failed
  std::string open_failed_call;
  std::vector<std::vector<CallResult>> results;  // [caller][call]
  std::string standard_error;                    // what the library wrote to descriptor 2
  std::vector<std::string> violations;
};

// How many worlds run side by side in one process at most.
inline constexpr int WORLD_SLOTS = 8;

// Runs scenario against the library, in a world of its own: safe to call
// from many threads at once, each world with its own handle, clock and
// kernel; a run beyond WORLD_SLOTS at once waits for one of them to end.
Outcome run(const Scenario& scenario);

// Runs the classic BPF program over packet as the kernel would on a raw
// socket's arriving datagram: true when the program keeps it.
bool filter_keeps(const std::vector<sock_filter>& program, const std::vector<std::uint8_t>& packet);

// The countdown that the replaced operator new of failing_new.cpp reads: the
// k-th allocation of this thread from now fails, 0 for none. Without that
// file linked in, nothing fails.
int& failing_allocation();

}  // namespace icmp::world

#endif  // HOPTRACE_PLATFORM_ICMP_ICMP_WORLD_H_
