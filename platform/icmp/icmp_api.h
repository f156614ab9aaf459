// The ICMP echo library: the interface that the tracer loads at run time by
// name ("icmp.dll" on every platform, see platform/loader.h) and that the ping
// command links directly.
//
// A handle belongs to the process that opened it. In a child made by fork it
// is not open: every call on it there gives 0 at once and changes nothing, in
// the child or in the parent, whose handle goes on working, whatever the
// parent's other threads were doing in the library at the fork (fork waits
// the moment that another thread takes to look up a handle). A child opens a
// handle of its own.
//
// The records are laid out by us: fixed-size integers only, no pointers inside
// the reply record, so that the record is 28 bytes wherever it is built and one
// record with 32 echoed bytes fits a 60-byte reply buffer.
#ifndef HOPTRACE_PLATFORM_ICMP_ICMP_API_H_
#define HOPTRACE_PLATFORM_ICMP_ICMP_API_H_

#include <cstdint>

extern "C" {

using HANDLE = void*;
using IPAddr = std::uint32_t;  // IPv4 address in network byte order.

// All bits set, as the handle-returning calls give on failure.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(~static_cast<std::uintptr_t>(0)))

// Status values of ICMP_ECHO_REPLY.
enum : std::uint32_t {
  IP_SUCCESS = 0,
  IP_BUF_TOO_SMALL = 11001,
  IP_DEST_NET_UNREACHABLE = 11002,
  IP_DEST_HOST_UNREACHABLE = 11003,
  IP_DEST_PROT_UNREACHABLE = 11004,
  IP_DEST_PORT_UNREACHABLE = 11005,
  IP_NO_RESOURCES = 11006,    // every sequence number of the handle is taken or resting
  IP_PACKET_TOO_BIG = 11009,  // unreachable: fragmentation needed but not allowed
  IP_REQ_TIMED_OUT = 11010,
  IP_BAD_ROUTE = 11012,  // unreachable: source route failed
  IP_TTL_EXPIRED_TRANSIT = 11013,
  IP_TTL_EXPIRED_REASSEM = 11014,
  IP_PARAM_PROBLEM = 11015,
  IP_GENERAL_FAILURE = 11050,
};

// Options of one request. The caller owns it; only Ttl is honoured (Tos,
// Flags and the option bytes are accepted and ignored).
struct IP_OPTION_INFORMATION {
  std::uint8_t Ttl;
  std::uint8_t Tos;
  std::uint8_t Flags;
  std::uint8_t OptionsSize;
  std::uint8_t* OptionsData;
};

// The options of an answer as they arrived. No pointer: OptionsOffset is
// always 0 since no option bytes are returned.
struct IP_REPLY_OPTIONS {
  std::uint8_t Ttl;  // TTL of the answering datagram, 0 when not known.
  std::uint8_t Tos;
  std::uint8_t Flags;
  std::uint8_t OptionsSize;
  std::uint32_t OptionsOffset;
};

// One answer, written at the start of the caller's reply buffer. The echoed
// data follows the record at DataOffset bytes from the start of the buffer,
// cut to the room the buffer leaves.
struct ICMP_ECHO_REPLY {
  IPAddr Address;               // who answered, network byte order
  std::uint32_t Status;         // IP_SUCCESS for an echo reply, else why not
  std::uint32_t RoundTripTime;  // whole milliseconds from send to arrival
  std::uint16_t DataSize;       // echoed bytes stored behind the record
  std::uint16_t Reserved;
  std::uint32_t DataOffset;  // from the start of the reply buffer
  IP_REPLY_OPTIONS Options;
};

static_assert(sizeof(ICMP_ECHO_REPLY) == 28, "the reply record is 28 bytes on every platform");

// Opens a handle with one ICMP socket: the unprivileged datagram ICMP socket
// where the caller's group may use it, else a raw ICMP socket. Neither:
// INVALID_HANDLE_VALUE, with errno set to the cause and IcmpLastFailedCall
// naming the call that failed: a failure other than a refusal (EACCES,
// EPERM) wherever one came, else the raw socket's refusal; errno is 0 after
// a handle opened. The handle's
// receiver thread, which reads what arrives, gives up every capability it
// started with before it reads anything, and the call returns only once it
// has; where it may not (a sandbox that refuses capset), the call fails
// with IcmpLastFailedCall "capset" and errno as capset left it. The calling
// thread keeps its own capabilities.
HANDLE IcmpCreateFile();

// Closes the handle. Calls still waiting on it return 0 at once, and the
// close returns only when every call on it has left the library. Nonzero on
// success; 0 for a handle that is not open.
int IcmpCloseHandle(HANDLE handle);

// Sends one echo request with RequestOptions->Ttl (64 when RequestOptions is
// null or its Ttl is 0) and RequestSize bytes of RequestData, and blocks until
// its answer or Timeout milliseconds after the send, and then no longer than it
// takes to read what the kernel holds: up to the first packet whose stamp says
// it came after the deadline, or, where stamps are missing or in doubt (the
// kernel gave none, a clock stepped), until the queue is empty or a read of
// it fails. Safe for many
// threads at once on one handle. An answer is an echo reply from
// DestinationAddress or a Time Exceeded, Destination Unreachable or Parameter
// Problem (IP_PARAM_PROBLEM) that quotes this request (Status says which,
// Address names the node that sent it), read after the request left, that
// arrived within Timeout of the moment it left: by the kernel's stamp where the
// clocks give no cause to doubt it (a step of the wall clock too small to
// show beside the library's clock readings, microseconds, can shift the stamp
// by as much), else by the moment it was read; RoundTripTime is that time,
// so never above Timeout. Where several answers to the request arrived in
// time, the record is of the first to arrive (by the stamps where they are
// believed; an answer whose time is in doubt counts as arrived when it was
// read). Returns the number of
// records written (1), or 0 on time-out or failure; after a 0 the record's
// Status says IP_REQ_TIMED_OUT, IP_GENERAL_FAILURE (the request could not be
// sent, or a close cut the wait short) or IP_NO_RESOURCES (out of memory, or
// every sequence number is in use by a waiting call or resting, see below).
// Where a system call failed, errno holds its cause and IcmpLastFailedCall
// names it; where each of SEND_ATTEMPTS (64) attempts to send failed with an
// errno that other requests' ICMP errors can leave pending, it names
// "sendmsg, 64 attempts" and errno is the last attempt's. errno is so set
// after every call, as GetLastError is on Windows: the failed call's errno
// where IcmpLastFailedCall names one; EINVAL where the arguments or a handle
// that is not open give 0 at once; else 0 (a record, a time-out, a close,
// no free sequence number). The echoed data of an echo reply follows the
// record, cut to the room left. Never writes past ReplySize; a ReplySize below
// sizeof(ICMP_ECHO_REPLY), a null ReplyBuffer or a handle that is not open
// gives 0 and writes nothing.
//
// The two kinds of socket are given the same answers but for two messages,
// which the kernel passes on to a raw socket alone: a Time Exceeded in
// fragment reassembly (code 1), and a Destination Unreachable of a code that
// no RFC assigns (above 15). On a raw socket they answer the request they
// quote (IP_TTL_EXPIRED_REASSEM, as on Windows, and
// IP_DEST_HOST_UNREACHABLE); on a datagram socket such a call times out.
//
// A handle has 65536 sequence numbers. A call takes the one released longest
// ago, and a number rests 10 s after its call returned, since a late answer
// to that call would look like an answer to the next call with the number.
// So a handle makes at most 65536 calls in any 10 s: a call beyond that
// returns 0 at once with IP_NO_RESOURCES, and the numbers come back one by
// one as they finish their rest, in the order their calls returned. The
// tracer's 90 calls and ping's one a second stay far below it; a caller
// that needs more opens another handle, which has an identifier of its own.
std::uint32_t IcmpSendEcho(HANDLE IcmpHandle, IPAddr DestinationAddress, void* RequestData,
                           std::uint16_t RequestSize, IP_OPTION_INFORMATION* RequestOptions,
                           void* ReplyBuffer, std::uint32_t ReplySize, std::uint32_t Timeout);

// What GetLastError and its message tell on Windows: the system call whose
// failure made this thread's last IcmpCreateFile or IcmpSendEcho fail
// ("socket", "sendmsg", "sendmsg, 64 attempts", ...), with errno as that call
// left it; "" when the last one failed without one (a time-out, a close) or
// did not fail.
const char* IcmpLastFailedCall();

}  // extern "C"

#endif  // HOPTRACE_PLATFORM_ICMP_ICMP_API_H_
