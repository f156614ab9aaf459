// The world's checker: what the library did, against what happened. The
// world (world_internal.h) tells it each step of a run through the hooks
// below, as the step happens, and keeps no record of its own for it: every
// record the checker judges by is the checker's, and every violation of the
// run, whoever finds it, goes through its one channel (violation), named by
// its invariant (icmp_world.h). The hooks are called with the world's mutex
// held, from whatever thread made the step; what a thread did last with the
// clocks the checker keeps per thread.
#ifndef HOPTRACE_PLATFORM_ICMP_TESTING_WORLD_CHECKER_H_
#define HOPTRACE_PLATFORM_ICMP_TESTING_WORLD_CHECKER_H_

#include <time.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp/icmp_socket.h"
#include "platform/icmp/testing/icmp_world.h"
#include "platform/icmp/testing/world_clock.h"

namespace icmp::world {

using Bytes = std::vector<std::uint8_t>;

class Checker {
 public:
  Checker(const Scenario& scenario, const VirtualClock& clock);

  // The one channel of violations.
  void violation(Invariant invariant, std::string detail);
  const std::vector<Violation>& violations() const { return violations_; }

  // --- The run
  // The socket the library opened, once it is known.
  void socket_opened(SocketKind kind) { kind_ = kind; }
  // Time that went by while threads ran.
  void time_passed(std::int64_t nanoseconds) { passed_ += nanoseconds; }
  // The scenario's own close began (not the final one, after every call).
  void close_begins(std::int64_t at) { close_began_ = at; }
  // IcmpCloseHandle returned; a call's thread still slept inside the library.
  void close_returned(bool a_call_waits_inside);
  // What the seam's call named did, from which thread; every call of the
  // seam is one.
  void seam_call(const char* name, bool of_a_call);

  // --- A call, on its caller's thread
  // It begins: the reply buffer to hand the library, reply_size bytes and
  // guard bytes behind them.
  Bytes& call_begins(int caller, int call, std::int64_t at);
  // It returned what it returned; the buffer is read now.
  void call_returned(int caller, int call, std::int64_t at, std::uint32_t records, int error,
                     const std::string& failed_call);
  // A forked child's close of its parent's handle gave result.
  void forked_child_closed(int result);

  // --- The kernel
  // A read of clock gave at, on this thread.
  void clock_read(clockid_t clock, std::int64_t at);
  // A timed wait for deadline (NEVER for none) begins at at, on this
  // thread; and whether this thread's waits now spin (every wait for a
  // deadline long past), which the world ends by telling it the time is up.
  void timed_wait(std::int64_t deadline, std::int64_t at);
  bool busy_waiting() const;
  // An attempt to send by the call of this thread (role), failing with
  // outcome unless it goes; retryable: a failure that another request's
  // ICMP error may explain (a pending error, EINTR).
  void send_attempt(int caller, int call, std::int64_t at, bool goes, bool retryable);
  // A send from a thread that makes no call.
  void send_without_call();
  // The request of a call left, with these bytes (ICMP header and data).
  void request_left(int caller, int call, const Bytes& packet);
  // A packet the network sends back for a call, arriving at arrived: its id,
  // which every later hook about it names.
  int answer_sent(int caller, int call, const Answer& plan, std::int64_t arrived);
  // The kernel queued answer where the library may read it, on queue (0
  // normal, 1 error).
  void answer_queued(int answer, int queue);
  // A recvmsg on this thread took an entry of queue (0 normal, 1 error)
  // that arrived at arrived; answer is its answer's id, -1 for none; off:
  // the kernel's offset at the arrival less this process's at the read;
  // stamp_of_arrival: it carries a stamp, of its arrival. call: the call
  // whose thread read it, -1 for the receiver.
  void received(int caller, int call, int queue, int answer, std::int64_t arrived, std::int64_t at,
                std::int64_t off, bool stamp_of_arrival);
  // A recvmsg that took nothing, or gave an error, on this thread.
  void received_nothing();
  // This thread gave up its capabilities.
  void capabilities_dropped();
  // This thread polls; count descriptors, the socket and the stop signal
  // open or not.
  void polls(unsigned count, bool socket_open, bool stop_signal_open);
  // The socket's pending error was raised; a poll reported it.
  void pending_error_raised() { ++raises_; }
  // Whether the receiver left the pending error that poll reports again.
  bool pending_error_reported();
  // A descriptor the library closed was used by call, or closed again.
  void closed_descriptor_used(const std::string& call);

  // --- The end
  // The outcome of the open and what the kernel holds at the end: judges
  // the run and every call; gives the calls' results.
  struct End {
    bool opened = false;
    int open_error = 0;
    std::string open_failed_call;
    bool sockets_left_open = false;
    bool eventfds_left_open = false;
    bool receiver_stopped = false;
    bool waiters_left = false;
    std::uint32_t drops_after_filters = 0;
    std::string standard_error;
  };
  std::vector<std::vector<CallResult>> finish(const End& end);

 private:
  // What the checker knows of one call.
  struct Track {
    bool started = false;
    std::int64_t start = 0, returned = 0;
    std::int64_t passed_at_start = 0, passed_at_return = 0;  // passed_ then
    int attempts = 0;
    bool only_retryable = true;  // every attempt so far failed as one worth another
    std::int64_t last_send_end = 0;
    bool left = false;
    std::int64_t sent = 0;       // the sendmsg that let the request go
    std::int64_t sent_mono = 0;  // the monotonic read its thread made last before it
    std::int64_t sent_gap = 0;   // the narrowest bracket of the clocks before it
    Bytes data;                  // the request's data as it left
    // What the call's own thread read from either queue, in order, for the
    // rule of the late read.
    struct OwnRead {
      int queue;             // 0 normal, 1 error
      std::int64_t arrived;  // when the packet came
      std::int64_t read_at;
      std::int64_t off;       // the kernel's offset at the arrival less this process's at the read
      bool stamp_of_arrival;  // a stamp came, and it is of the packet's arrival
    };
    std::vector<OwnRead> own_reads;
    std::vector<int> answers;
    Bytes buffer;  // the reply buffer, then guard bytes
    CallResult result;
  };
  // What the checker knows of one packet the network sent back.
  struct AnswerRecord {
    int caller = -1, call = -1;
    Answer plan;
    std::int64_t arrived = 0;
    bool queued = false;
    int queue = -1;                              // where it was queued
    std::int64_t read_at = -1;                   // when recvmsg took it
    int read_by_caller = -1, read_by_call = -1;  // the call whose own read took it, if one did
    std::uint64_t read_order = 0;                // of all reads of the run, the how-manyth
    std::int64_t read_mono = -1;  // what the reading thread's next monotonic read gave
    std::int64_t read_wall = -1;  // when that thread next read the wall clock
    std::int64_t read_gap = 0;    // the narrowest bracket of the clocks after the read
  };
  struct CallView;
  // An interval of instants a reading may give.
  struct Reading {
    std::int64_t earliest = 0, latest = 0;
  };

  void check_open(const End& end);
  void check_call(int caller, int call);
  void check_return_time(const CallView& v);
  void check_late_read(const CallView& v);
  void check_errno(const CallView& v);
  void check_unsent(const CallView& v);
  void check_record(const CallView& v);
  void check_no_record(const CallView& v);
  std::vector<Reading> readings_of(const CallView& v, const AnswerRecord& a) const;
  bool read_by_call(const CallView& v, const AnswerRecord& a) const;
  bool surely_in_time(const CallView& v, const AnswerRecord& a) const;
  bool late_read_stopped_before(const CallView& v, const AnswerRecord& a) const;
  // The late read's own packets: whether the library believes its stamp,
  // and by how much its clock readings leave the deadline unresolved.
  bool stamp_believed(const CallView& v, const Track::OwnRead& read) const;
  std::int64_t late_read_unresolved(const CallView& v) const;
  // Whether the answer is a true one to its request on this socket kind,
  // and the status the table gives it.
  std::optional<std::uint32_t> true_answer_status(const AnswerRecord& a) const;

  const Scenario& scenario_;
  const VirtualClock& clock_;
  SocketKind kind_ = SocketKind::kDatagram;
  std::uint64_t reads_ = 0;  // packets read so far, by any thread
  bool opened_ = false;
  std::vector<Violation> violations_;
  std::int64_t passed_ = 0;
  std::int64_t close_began_ = NEVER;  // the scenario's own close
  bool closed_ = false;               // IcmpCloseHandle has returned
  std::vector<std::thread::id> without_capabilities_;
  // How often the pending error was raised, and how often it had been when
  // a poll last reported it.
  std::uint64_t raises_ = 0;
  std::uint64_t raises_told_ = UINT64_MAX;

  std::vector<std::vector<Track>> tracks_;
  std::vector<AnswerRecord> answers_;
};

}  // namespace icmp::world

#endif  // HOPTRACE_PLATFORM_ICMP_TESTING_WORLD_CHECKER_H_
