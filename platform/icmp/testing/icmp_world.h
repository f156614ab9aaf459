// A simulated world for the ICMP library: a kernel with one ICMP socket, a
// network that answers each request as a scenario says, and a clock of its
// own, all behind the library's system-call seam (icmp_system.h), which the
// world's handle takes when it opens. The unit tests, the fuzz target and
// the differential test (tests/lab/icmp_world_matches_kernel.sh) run the
// real library in it, through its entry points, with real threads; only the
// calls that already wait (Scenario::parked_waiters) are made otherwise: the
// world registers them straight through register_waiter, since they never
// send.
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
// The kernel is no kinder than Linux, and what it does with each ICMP
// message that comes back is one row of kernel_table(), which the
// differential test holds against the real kernel on both socket kinds:
// each queued packet is charged its truesize, the socket's buffer is what
// SO_RCVBUF or SO_RCVBUFFORCE grant, and an ICMP error raises a pending
// error only on a socket with IP_RECVERR.
//
// A checker (world_checker.h) is fed by hooks at every step of the run and
// judges every call, the last one of the run too, and the run itself against
// the invariants listed once below (HOPTRACE_WORLD_INVARIANTS), granting
// exactly the allowances of its model of time (stated at the head of
// world_checker.cpp) and no others. Each violation names its invariant.
#ifndef HOPTRACE_PLATFORM_ICMP_ICMP_WORLD_H_
#define HOPTRACE_PLATFORM_ICMP_ICMP_WORLD_H_

#include <linux/filter.h>

#include <cstdint>
#include <optional>
#include <span>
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

// One kind of ICMP message (RFC 792): its type and code.
struct Message {
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  bool operator==(const Message&) const = default;
};

inline constexpr Message ECHO_REPLY{0, 0};
inline constexpr Message NET_UNREACHABLE{3, 0};
inline constexpr Message HOST_UNREACHABLE{3, 1};
inline constexpr Message PORT_UNREACHABLE{3, 3};
inline constexpr Message TIME_EXCEEDED{11, 0};
inline constexpr Message PARAMETER_PROBLEM{12, 0};

// What a datagram ("ping") socket with IP_RECVERR is given of a message
// that comes back for one of its requests.
enum class DatagramGets : std::uint8_t {
  kNothing,     // the kernel keeps it from the socket
  kPacket,      // on the normal queue, from its ICMP header on
  kErrorEntry,  // an entry of its error queue, raising the pending error
};

// What the kernel does with one kind of message that comes back for a
// request of the library, on each socket kind, and what the library's call
// gives for it there. A raw socket is given every ICMP message whole, before
// its filters (raw(7)), so the kernel's part of the row is the datagram
// socket's alone.
struct KernelRow {
  Message message;
  DatagramGets datagram = DatagramGets::kNothing;
  int error_errno = 0;  // a kErrorEntry's ee_errno, and the pending error it raises
  // The Status of the call's record on each kind, or nothing where the call
  // takes no answer from it (it times out).
  std::optional<std::uint32_t> datagram_status;
  std::optional<std::uint32_t> raw_status;
  // What is known of the kernel that the row does not say, for the reader.
  const char* note = "";
};

// Every row, the echo reply first; every kind of message that the world's
// network sends back is one of them.
std::span<const KernelRow> kernel_table();
// The row of message, or null where the table has none.
const KernelRow* kernel_row(Message message);

// Who sends a packet back.
enum class Node : std::uint8_t {
  kDestination,
  kRouter,
  kElsewhere,  // a host no request went to
};
IPAddr address_of(Node node);

enum class Forgery : std::uint8_t {
  kNone,
  kSequence,     // the answer names another sequence number
  kIdentifier,   // another identifier
  kDestination,  // an echo reply from elsewhere, or an error quoting a request to elsewhere
  kChecksum,     // a broken checksum (only a raw socket sees the packet at all)
};

// One packet the network sends back for a request after it left.
struct Answer {
  Message message = ECHO_REPLY;
  Node from = Node::kDestination;
  std::uint8_t ttl = 61;    // of the answering datagram
  Millis delay = 0;         // after the request left
  Millis noticed_late = 0;  // poll tells the receiver this much after it arrived
  Forgery forgery = Forgery::kNone;
  bool cut = false;     // its ICMP message cut short before its header ends
  bool stamped = true;  // carries its receive stamp (else the control data was cut)
  int copies = 1;       // the network's copies come a millisecond apart
};

// Who sends answer: its node, but elsewhere for an echo reply forged as
// from a host no request went to.
IPAddr sender_of(const Answer& answer);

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

// The data of the k-th call of a caller, data_size bytes: what every runner
// of a scenario sends, so that runs can be compared byte for byte.
std::vector<std::uint8_t> request_data(std::size_t k, std::uint16_t data_size);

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
  // A preload that moves the C library's monotonic clock by this much,
  // either way: the C++ library reads its verdict on a timed wait from it
  // (icmp_system.h, wait_until), while the wait itself ends on the kernel's
  // clock. And moments at which every timed wait of a call returns for no
  // reason, as a condition variable may.
  Millis cxx_clock_shift = 0;
  std::vector<Millis> spurious_wakeups;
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
  // The receiver is held off until then: its waits for traffic see nothing
  // before it (a thread starved of its CPU), and the calls whose time is up
  // read for themselves.
  Millis receiver_held_until = 0;
  int poll_interruptions = 0;  // the receiver's first polls give EINTR
  int poll_failures = 0;       // then these give ENOMEM
};

// The invariants the checker holds every run to, each once, by id, name
// and statement. A violation names the one it breaks.
#define HOPTRACE_WORLD_INVARIANTS(X)                                                               \
  X(kOpens, "opens",                                                                               \
    "the open gives the socket the scenario allows, or fails naming the call that failed and "     \
    "its errno")                                                                                   \
  X(kReceiverDropsCapabilities, "receiver-drops-capabilities",                                     \
    "the receiver gives up its capabilities before it polls the socket, and a handle whose "       \
    "receiver could not does not open")                                                            \
  X(kReturnsInTime, "returns-in-time",                                                             \
    "a call returns no later than its deadline, or the end of its last failed attempt to send, "   \
    "plus the time its thread was made to wake late and the time that went by while threads ran")  \
  X(kNoEarlyTimeOut, "no-early-time-out", "a time-out is never reported before the deadline")      \
  X(kTrueAnswer, "true-answer",                                                                    \
    "a record is of an answer the world sent for that very request that the kernel table says "    \
    "the socket kind answers with: its status, its sender, its datagram's TTL, the echoed data, "  \
    "and the round trip of a reading of its arrival that the model allows and that is in time; "   \
    "and of the answers the call read that count, none surely arrived before it")                  \
  X(kReadAnswerCounts, "read-answer-counts",                                                       \
    "an answer that the call read before it returned, every allowed reading of which is in "       \
    "time, gives a record")                                                                        \
  X(kNoAnswerLost, "no-answer-lost",                                                               \
    "an answer that arrived in time and was queued is read before its call returns")               \
  X(kLateReadStops, "late-read-stops",                                                             \
    "a call that reads for itself once its time is up reads a queue no further than the first "    \
    "packet whose stamp surely says that it came after the deadline")                              \
  X(kErrno, "errno",                                                                               \
    "errno after a call is the cause of the failed call it names; EINVAL where its buffer holds "  \
    "no record or the handle is not open; else 0")                                                 \
  X(kUnsentUnanswered, "unsent-unanswered",                                                        \
    "a request that never left is never answered, and its record says why")                        \
  X(kSendRetried, "send-retried",                                                                  \
    "a send that met only interruptions and pending errors was tried SEND_ATTEMPTS times, and "    \
    "a send refused on its own account names sendmsg")                                             \
  X(kFailsOnlyOnClose, "fails-only-on-close",                                                      \
    "a request that left fails (IP_GENERAL_FAILURE) only where a close cut its call short")        \
  X(kReplyBufferBounds, "reply-buffer-bounds",                                                     \
    "no reply buffer is written past its size, or after its call returned, and one too small "     \
    "for a record holds none")                                                                     \
  X(kForkedChildRefused, "forked-child-refused",                                                   \
    "a forked child can neither close nor use its parent's handle")                                \
  X(kNothingAfterClose, "nothing-after-close",                                                     \
    "nothing touches the handle or its descriptors once its close returned, and no call waits "    \
    "inside when it does")                                                                         \
  X(kWellFormedSends, "well-formed-sends",                                                         \
    "only calls send, and every send is an echo request, with a correct checksum on a raw socket") \
  X(kReceiverPollsRight, "receiver-polls-right",                                                   \
    "the receiver polls the socket and its stop signal, both open, and never leaves a pending "    \
    "error set that poll reported (it would poll busily)")                                         \
  X(kNoBusyWait, "no-busy-wait",                                                                   \
    "no thread waits twice in a row for a deadline already past (it would spin)")                  \
  X(kEverythingReleased, "everything-released",                                                    \
    "at the end every descriptor is closed, the receiver was told to stop and no waiter is left "  \
    "registered")                                                                                  \
  X(kDropsReported, "drops-reported",                                                              \
    "every packet the kernel dropped once the socket's filters were in place is reported on "      \
    "standard error, and no other")                                                                \
  X(kNoHang, "no-hang",                                                                            \
    "every thread of the run waits in the seam or ends, and one that waits has something left "    \
    "to wake it")

enum class Invariant : std::uint8_t {
#define HOPTRACE_WORLD_INVARIANT_ID(id, name, statement) id,
  HOPTRACE_WORLD_INVARIANTS(HOPTRACE_WORLD_INVARIANT_ID)
#undef HOPTRACE_WORLD_INVARIANT_ID
};

// The name and the statement of an invariant.
const char* invariant_name(Invariant invariant);
const char* invariant_statement(Invariant invariant);

// One violation of the run: the invariant, and what broke it.
struct Violation {
  Invariant invariant;
  std::string detail;
  // "[name] detail"
  std::string text() const;
};

// What one call gave.
struct CallResult {
  std::uint32_t records = 0;
  ICMP_ECHO_REPLY reply{};
  std::vector<std::uint8_t> data;  // the echoed bytes the record names
  int error = 0;                   // errno after a call that gave 0
  std::string failed_call;         // IcmpLastFailedCall after it
  int attempts = 0;                // the sendmsg calls it made
  Millis started = 0;
  Millis returned = 0;
};

struct Outcome {
  bool opened = false;
  int open_error = 0;  // errno after IcmpCreateFile failed
  std::string open_failed_call;
  std::vector<std::vector<CallResult>> results;  // [caller][call]
  std::string standard_error;                    // what the library wrote to descriptor 2
  std::vector<Violation> violations;
};

// The library's entry points as the world calls them: the real ones, or, to
// show that the checker sees it, a library broken on purpose.
struct Library {
  decltype(&IcmpCreateFile) create_file = IcmpCreateFile;
  decltype(&IcmpCloseHandle) close_handle = IcmpCloseHandle;
  decltype(&IcmpSendEcho) send_echo = IcmpSendEcho;
  decltype(&IcmpLastFailedCall) last_failed_call = IcmpLastFailedCall;
};

// How many worlds run side by side in one process at most.
inline constexpr int WORLD_SLOTS = 8;

// Runs scenario against library, in a world of its own: safe to call from
// many threads at once, each world with its own handle, clock and kernel;
// a run beyond WORLD_SLOTS at once waits for one of them to end.
Outcome run(const Scenario& scenario, const Library& library = {});

// Runs the classic BPF program over packet as the kernel would on a raw
// socket's arriving datagram: true when the program keeps it.
bool filter_keeps(const std::vector<sock_filter>& program, const std::vector<std::uint8_t>& packet);

// The countdown that the replaced operator new of failing_new.cpp reads: the
// k-th allocation of this thread from now fails, 0 for none. Without that
// file linked in, nothing fails.
int& failing_allocation();

}  // namespace icmp::world

#endif  // HOPTRACE_PLATFORM_ICMP_ICMP_WORLD_H_
