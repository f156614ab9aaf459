#include "platform/icmp/testing/icmp_world.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <sys/eventfd.h>
#include <unistd.h>

// After time.h: linux/errqueue.h uses struct timespec without including it.
#include <linux/errqueue.h>
#include <linux/icmp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/icmp/icmp_socket.h"
#include "platform/icmp/icmp_system.h"
#include "platform/icmp/testing/icmp_test_packets.h"

namespace icmp::world {

using namespace testing_packets;

IPAddr source_address() { return SOURCE; }
IPAddr router_address() { return ROUTER; }
IPAddr destination_address() { return DESTINATION; }
IPAddr elsewhere_address() { return ELSEWHERE; }

int& failing_allocation() {
  thread_local int countdown = 0;
  return countdown;
}

bool filter_keeps(const std::vector<sock_filter>& program,
                  const std::vector<std::uint8_t>& packet) {
  std::uint32_t a = 0, x = 0;
  auto load = [&](std::size_t at, std::size_t size, std::uint32_t& into) {
    if (at + size > packet.size()) return false;
    into = size == 1 ? packet[at] : static_cast<std::uint32_t>((packet[at] << 8) | packet[at + 1]);
    return true;
  };
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& s = program[pc];
    switch (s.code) {
      case BPF_LDX | BPF_B | BPF_MSH:
        if (s.k >= packet.size()) return false;
        x = 4u * (packet[s.k] & 0x0fu);
        break;
      case BPF_LD | BPF_B | BPF_IND:
        if (!load(x + s.k, 1, a)) return false;
        break;
      case BPF_LD | BPF_H | BPF_IND:
        if (!load(x + s.k, 2, a)) return false;
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= s.k;
        break;
      case BPF_ALU | BPF_LSH | BPF_K:
        a <<= s.k;
        break;
      case BPF_ALU | BPF_ADD | BPF_X:
        a += x;
        break;
      case BPF_MISC | BPF_TAX:
        x = a;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == s.k ? s.jt : s.jf;
        break;
      case BPF_RET | BPF_K:
        return s.k != 0;
      default:
        return false;  // a statement this interpreter does not know keeps nothing
    }
  }
  return false;
}

namespace {

constexpr std::int64_t MS = 1000000;                           // nanoseconds
constexpr std::int64_t START = 1000 * 1000 * MS;               // the monotonic clock at the start
constexpr std::int64_t WALL_START = 1700000000LL * 1000 * MS;  // and the wall clock
constexpr std::int64_t NEVER = INT64_MAX;
constexpr int FIRST_FD = 100;
constexpr pid_t OUR_PID = 4242;
constexpr std::uint8_t ANSWER_TTL = 61;
constexpr std::size_t ENTRY_OVERHEAD = 512;  // what the kernel charges beyond the bytes
// How long a thread may go on without waiting in the seam or ending: far
// beyond any real step, so that only a thread that never yields trips it.
constexpr auto HANG_LIMIT = std::chrono::seconds(5);

// One thread's way of waiting in the world: every thread has its own.
struct Sleeper {
  enum class State { kAwake, kAsleep, kWoken, kTimedOut };
  const void* key = nullptr;
  std::int64_t deadline = NEVER;
  int caller = -1;  // the caller whose call sleeps here, if any
  State state = State::kAwake;
  std::condition_variable cv;
};

// Which call of the scenario the thread is making, if any.
struct Role {
  int caller = -1;
  int call = -1;
};

thread_local Sleeper t_sleeper;
thread_local Role t_role;
thread_local bool t_in_child = false;  // the thread stands for a child made by fork

struct Entry {
  Bytes bytes;
  std::uint32_t peer = 0;
  std::int64_t arrived = 0;
  std::int64_t visible = 0;
  bool stamped = true;
  std::int64_t stamp_wall = 0;
  std::uint32_t dropcount = 0;
  bool is_error = false;
  sock_extended_err error{};
  std::uint32_t offender = 0;
  int answer = -1;  // index into World::answers_, -1 for noise
  std::size_t cost = 0;
};

struct SocketState {
  SocketKind kind = SocketKind::kDatagram;
  bool closed = false;
  std::uint16_t identifier = 0;
  bool recverr = false, recvttl = false, timestamps = false, rxq_ovfl = false;
  std::vector<sock_filter> program;
  std::uint32_t dropped_types = 0;  // ICMP_FILTER
  std::deque<Entry> normal, errors;
  int pending = 0;
  std::int64_t pending_visible = 0;
  std::size_t memory = 0;
  std::uint32_t drops = 0;
};

struct AnswerRecord {
  int caller = -1, call = -1;
  AnswerKind kind = AnswerKind::kEchoReply;
  std::int64_t arrived = 0;
  bool valid = false;  // a true answer to its request
  bool stamped = true;
  bool queued = false;
  std::int64_t read_at = -1;
};

struct CallTrack {
  bool started = false;
  std::int64_t start = 0, returned = 0;
  int attempts = 0;
  bool left = false;
  std::int64_t sent = 0;
  std::int64_t last_send_end = 0;
  bool only_retryable = true;
  std::uint16_t sequence = 0;
  std::uint16_t identifier = 0;
  Bytes data;
  std::vector<int> answers;
  Bytes buffer;  // the reply buffer, then guard bytes
};

constexpr std::size_t GUARD = 64;
constexpr std::uint8_t GUARD_BYTE = 0xEE;
constexpr std::uint8_t CANARY_BYTE = 0xA5;

class World;
World* g_world = nullptr;

class World {
 public:
  explicit World(const Scenario& scenario) : scenario_(scenario) {}

  Outcome run();

  // The seam.
  int socket(int domain, int type, int protocol);
  int setsockopt(int fd, int level, int name, const void* value, socklen_t size);
  int getsockopt(int fd, int level, int name, void* value, socklen_t* size);
  int bind(int fd, const sockaddr* address, socklen_t size);
  int getsockname(int fd, sockaddr* address, socklen_t* size);
  ssize_t sendmsg(int fd, const msghdr* message, int flags);
  ssize_t recvmsg(int fd, msghdr* message, int flags);
  int poll(pollfd* fds, nfds_t count, int timeout_ms);
  int eventfd(unsigned int initial, int flags);
  ssize_t write(int fd, const void* data, size_t size);
  int close(int fd);
  ssize_t getrandom(void* buffer, size_t size, unsigned int flags);
  int clock_gettime(clockid_t clock, timespec* now);
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  Clock::time_point deadline);
  void notify_all(std::condition_variable& cv);
  int drop_capabilities();

 private:
  using Lock = std::unique_lock<std::mutex>;

  // Waiting and waking, under mutex_.
  void fall_asleep(const void* key, std::int64_t deadline);
  Sleeper::State sleep_registered(Lock& lock);
  void wake(Sleeper* sleeper, Sleeper::State state);
  void wake_key(const void* key);
  bool wait_quiet(Lock& lock);
  void violation(std::string what);
  void touched_after_close(const char* call);

  SocketState* socket_of(int fd, const char* call);
  std::int64_t process_offset(std::int64_t at) const;
  std::int64_t kernel_offset(std::int64_t at) const;
  bool socket_ready(const SocketState& s, short& events) const;
  void wake_poll_if_ready();

  // The network, under mutex_.
  void schedule_answers(int caller, int call);
  void arrive(Entry entry, bool to_error_queue, int hard_error, AnswerRecord* record);
  void answer_packet(int index, const Answer& plan, CallTrack& track, std::int64_t at);
  void noise_packet(NoiseKind kind, std::int64_t at);
  void local_refusal(CallTrack& track, std::int64_t at);
  std::int64_t next_event() const;
  void advance(Lock& lock);

  void run_caller(int caller);
  void run_close();
  void check(Outcome& outcome);
  void check_call(int caller, int call, Outcome& outcome);

  const Scenario& scenario_;
  std::mutex mutex_;
  std::condition_variable quiet_;
  std::vector<std::thread::id> without_capabilities_;  // threads that gave theirs up
  int running_ = 0;  // threads of the scenario that can go on without time passing
  std::vector<Sleeper*> asleep_;
  std::int64_t now_ = START;

  std::map<int, SocketState> sockets_;
  std::map<int, std::uint64_t> eventfds_;
  std::vector<int> closed_fds_;
  int next_fd_ = FIRST_FD;
  SocketState* socket_ = nullptr;  // the handle's socket, once opened
  int wake_fd_ = -1;
  Handle* handle_ = nullptr;
  bool closed_ = false;  // IcmpCloseHandle has returned
  bool close_begun_ = false;
  std::int64_t close_began_ = NEVER;
  bool receiver_polling_ = false;
  bool receiver_stopped_ = false;
  int polls_ = 0;
  const char poll_key_ = 0;
  std::string standard_error_;

  std::multimap<std::int64_t, std::function<void()>> pending_;
  std::size_t next_noise_ = 0, next_step_ = 0;
  std::vector<Noise> noise_;
  std::vector<ClockStep> steps_;
  std::vector<std::pair<std::int64_t, std::int64_t>> process_steps_, kernel_steps_;

  std::vector<AnswerRecord> answers_;
  std::vector<std::vector<CallTrack>> tracks_;
  std::vector<std::vector<CallResult>> results_;
  std::vector<std::string> violations_;
  std::vector<std::unique_ptr<Waiter>> parked_;
  std::size_t callers_done_ = 0;
  std::thread closer_;
  std::vector<Bytes> parked_buffers_;
};

void World::violation(std::string what) {
  if (violations_.size() < 20) violations_.push_back(std::move(what));
}

// A call's thread works on the handle after IcmpCloseHandle returned (a
// call that comes after the close only asks for its process id, and finds
// no handle).
void World::touched_after_close(const char* call) {
  if (closed_ && t_role.caller >= 0) {
    violation(std::string("a call's ") + call + " after the close returned");
  }
}

// ---------------------------------------------------------------------------
// Waiting

void World::fall_asleep(const void* key, std::int64_t deadline) {
  t_sleeper.key = key;
  t_sleeper.deadline = deadline;
  t_sleeper.caller = t_role.caller;
  t_sleeper.state = Sleeper::State::kAsleep;
  asleep_.push_back(&t_sleeper);
  --running_;
  quiet_.notify_all();
}

Sleeper::State World::sleep_registered(Lock& lock) {
  t_sleeper.cv.wait(lock, [] { return t_sleeper.state != Sleeper::State::kAsleep; });
  Sleeper::State state = t_sleeper.state;
  t_sleeper.state = Sleeper::State::kAwake;
  return state;
}

void World::wake(Sleeper* sleeper, Sleeper::State state) {
  sleeper->state = state;
  asleep_.erase(std::find(asleep_.begin(), asleep_.end(), sleeper));
  ++running_;
  sleeper->cv.notify_one();
}

void World::wake_key(const void* key) {
  std::vector<Sleeper*> found;
  for (Sleeper* s : asleep_) {
    if (s->key == key) found.push_back(s);
  }
  for (Sleeper* s : found) wake(s, Sleeper::State::kWoken);
}

bool World::wait_quiet(Lock& lock) {
  if (quiet_.wait_for(lock, HANG_LIMIT, [&] { return running_ == 0; })) return true;
  violation("a thread neither waits nor ends: a hang (at " + std::to_string((now_ - START) / MS) +
            " ms)");
  return false;
}

bool World::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       Clock::time_point deadline) {
  std::int64_t at =
      deadline == Clock::time_point::max()
          ? NEVER
          : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                .count();
  Lock world(mutex_);
  touched_after_close("wait_until");
  // A call's thread wakes late for its deadline, as a slow or stopped one
  // would.
  if (at != NEVER && t_role.caller >= 0) {
    at += scenario_.callers[t_role.caller].calls[t_role.call].wakes_late * MS;
  }
  fall_asleep(&cv, at);
  // Asleep before the library's lock goes: a notify that follows it finds
  // this thread.
  lock.unlock();
  Sleeper::State state = sleep_registered(world);
  world.unlock();
  lock.lock();
  return state == Sleeper::State::kWoken;
}

void World::notify_all(std::condition_variable& cv) {
  Lock world(mutex_);
  touched_after_close("notify_all");
  wake_key(&cv);
}

// ---------------------------------------------------------------------------
// The kernel

std::int64_t World::process_offset(std::int64_t at) const {
  std::int64_t offset = WALL_START - START;
  for (auto [when, by] : process_steps_) {
    if (when <= at) offset += by;
  }
  return offset;
}

std::int64_t World::kernel_offset(std::int64_t at) const {
  std::int64_t offset = WALL_START - START;
  for (auto [when, by] : kernel_steps_) {
    if (when <= at) offset += by;
  }
  return offset;
}

SocketState* World::socket_of(int fd, const char* call) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end() || it->second.closed) {
    if (std::find(closed_fds_.begin(), closed_fds_.end(), fd) != closed_fds_.end()) {
      violation(std::string(call) + " on a closed descriptor");
    }
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

int World::socket(int, int type, int) {
  Lock world(mutex_);
  bool raw = (type & 0xf) == SOCK_RAW;
  int error = raw ? scenario_.raw_error : scenario_.datagram_error;
  if (error != 0) {
    errno = error;
    return -1;
  }
  int fd = next_fd_++;
  SocketState& s = sockets_[fd];
  s.kind = raw ? SocketKind::kRaw : SocketKind::kDatagram;
  return fd;
}

int World::setsockopt(int fd, int level, int name, const void* value, socklen_t size) {
  Lock world(mutex_);
  SocketState* s = socket_of(fd, "setsockopt");
  if (s == nullptr) return -1;
  int flag = 0;
  if (size >= sizeof(int)) std::memcpy(&flag, value, sizeof flag);
  if (level == IPPROTO_IP && name == IP_RECVERR) {
    s->recverr = flag != 0;
  } else if (level == IPPROTO_IP && name == IP_RECVTTL) {
    s->recvttl = flag != 0;
  } else if (level == SOL_SOCKET && name == SO_TIMESTAMPNS) {
    s->timestamps = flag != 0;
  } else if (level == SOL_SOCKET && name == SO_RXQ_OVFL) {
    s->rxq_ovfl = flag != 0;
  } else if (level == SOL_SOCKET && name == SO_ATTACH_FILTER) {
    const auto* program = static_cast<const sock_fprog*>(value);
    s->program.assign(program->filter, program->filter + program->len);
  } else if (level == SOL_RAW && name == ICMP_FILTER) {
    std::memcpy(&s->dropped_types, value, sizeof s->dropped_types);
  }
  return 0;
}

int World::getsockopt(int fd, int level, int name, void* value, socklen_t* size) {
  Lock world(mutex_);
  SocketState* s = socket_of(fd, "getsockopt");
  if (s == nullptr) return -1;
  if (level == SOL_SOCKET && name == SO_ERROR && *size >= sizeof(int)) {
    std::memcpy(value, &s->pending, sizeof(int));
    s->pending = 0;
    *size = sizeof(int);
    return 0;
  }
  if (level == SOL_SOCKET && name == SO_MEMINFO) {
    std::uint32_t meminfo[SK_MEMINFO_VARS] = {};
    meminfo[SK_MEMINFO_DROPS] = s->drops;
    *size = std::min<socklen_t>(*size, sizeof meminfo);
    std::memcpy(value, meminfo, *size);
    return 0;
  }
  errno = ENOPROTOOPT;
  return -1;
}

int World::bind(int fd, const sockaddr*, socklen_t) {
  Lock world(mutex_);
  SocketState* s = socket_of(fd, "bind");
  if (s == nullptr) return -1;
  s->identifier = 0x2a2a;
  return 0;
}

int World::getsockname(int fd, sockaddr* address, socklen_t* size) {
  Lock world(mutex_);
  SocketState* s = socket_of(fd, "getsockname");
  if (s == nullptr) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(s->identifier);
  *size = std::min<socklen_t>(*size, sizeof local);
  std::memcpy(address, &local, *size);
  return 0;
}

ssize_t World::sendmsg(int fd, const msghdr* message, int) {
  Lock world(mutex_);
  SocketState* s = socket_of(fd, "sendmsg");
  if (s == nullptr) return -1;
  if (t_role.caller < 0) {
    violation("a send from a thread that makes no call");
    errno = EINVAL;
    return -1;
  }
  const Call& plan = scenario_.callers[t_role.caller].calls[t_role.call];
  CallTrack& track = tracks_[t_role.caller][t_role.call];
  int attempt = track.attempts++;
  const auto* base = static_cast<const std::uint8_t*>(message->msg_iov[0].iov_base);
  Bytes packet(base, base + message->msg_iov[0].iov_len);
  // A datagram socket's pending error fails the next send, whichever
  // request it carries, and is cleared by it.
  if (s->kind == SocketKind::kDatagram && s->pending != 0) {
    errno = std::exchange(s->pending, 0);
    track.last_send_end = now_;
    return -1;
  }
  Send send = attempt < static_cast<int>(plan.sends.size()) ? plan.sends[attempt] : Send{};
  if (send.outcome != SendOutcome::kGoes) {
    if (send.blocks > 0) {
      fall_asleep(&t_sleeper, now_ + send.blocks * MS);
      sleep_registered(world);
    }
    track.last_send_end = now_;
    if (send.outcome == SendOutcome::kInterrupted) {
      errno = EINTR;
      return -1;
    }
    track.only_retryable = false;
    if (send.outcome == SendOutcome::kRefused) {
      if (packet.size() >= ICMP_HEADER_SIZE) {
        track.sequence = static_cast<std::uint16_t>((packet[6] << 8) | packet[7]);
        track.identifier = s->kind == SocketKind::kRaw
                               ? static_cast<std::uint16_t>((packet[4] << 8) | packet[5])
                               : s->identifier;
        local_refusal(track, now_);
      }
      errno = EPERM;
    } else {
      errno = ENOBUFS;
    }
    return -1;
  }
  if (packet.size() < ICMP_HEADER_SIZE || packet[0] != ICMP_TYPE_ECHO_REQUEST) {
    violation("a send that is no echo request");
  }
  if (s->kind == SocketKind::kRaw && internet_checksum(packet) != 0) {
    violation("a raw request with a wrong checksum");
  }
  track.left = true;
  track.sent = now_;
  track.last_send_end = now_;
  track.sequence = static_cast<std::uint16_t>((packet[6] << 8) | packet[7]);
  track.identifier = s->kind == SocketKind::kRaw
                         ? static_cast<std::uint16_t>((packet[4] << 8) | packet[5])
                         : s->identifier;
  track.data.assign(packet.begin() + ICMP_HEADER_SIZE, packet.end());
  schedule_answers(t_role.caller, t_role.call);
  return static_cast<ssize_t>(packet.size());
}

void World::schedule_answers(int caller, int call) {
  const Call& plan = scenario_.callers[caller].calls[call];
  CallTrack& track = tracks_[caller][call];
  for (const Answer& a : plan.answers) {
    for (int copy = 0; copy < (a.duplicate ? 2 : 1); ++copy) {
      AnswerRecord record;
      record.caller = caller;
      record.call = call;
      record.kind = a.kind;
      record.arrived = now_ + a.delay * MS;
      record.valid = a.forgery == Forgery::kNone && !a.cut;
      record.stamped = a.stamped;
      int index = static_cast<int>(answers_.size());
      answers_.push_back(record);
      track.answers.push_back(index);
      std::int64_t at = record.arrived;
      pending_.emplace(at, [this, index, a, caller, call, at] {
        answer_packet(index, a, tracks_[caller][call], at);
      });
    }
  }
}

// Queues entry (or counts it dropped), and sets the pending error a hard
// error or an error queue entry raises.
void World::arrive(Entry entry, bool to_error_queue, int hard_error, AnswerRecord* record) {
  SocketState& s = *socket_;
  if (s.closed) return;
  if (hard_error != 0 || (to_error_queue && s.recverr)) {
    s.pending = hard_error != 0 ? hard_error : static_cast<int>(entry.error.ee_errno);
    s.pending_visible = entry.visible;
  }
  if (to_error_queue && !s.recverr) return;
  entry.cost = entry.bytes.size() + ENTRY_OVERHEAD;
  if (s.memory + entry.cost > scenario_.receive_memory) {
    // The kernel counts what it drops from the receive queue (sk_drops),
    // never what the error queue could not take.
    if (!to_error_queue) ++s.drops;
    return;
  }
  s.memory += entry.cost;
  entry.dropcount = s.drops;
  if (record != nullptr) record->queued = true;
  (to_error_queue ? s.errors : s.normal).push_back(std::move(entry));
}

// What only sets the pending error: a hard error that a raw socket takes
// without an error queue.
Entry pending_error_at(std::int64_t visible) {
  Entry entry;
  entry.visible = visible;
  return entry;
}

void World::answer_packet(int index, const Answer& plan, CallTrack& track, std::int64_t at) {
  if (socket_ == nullptr || socket_->closed) return;
  SocketState& s = *socket_;
  AnswerRecord& record = answers_[index];
  std::uint16_t id = track.identifier;
  std::uint16_t seq = track.sequence;
  if (plan.forgery == Forgery::kSequence) seq ^= 0x8000;
  if (plan.forgery == Forgery::kIdentifier) id ^= 0x8000;
  bool elsewhere = plan.forgery == Forgery::kDestination;
  bool error = record.kind != AnswerKind::kEchoReply;
  std::uint32_t answerer =
      record.kind == AnswerKind::kEchoReply || record.kind == AnswerKind::kPortUnreachable
          ? (elsewhere && !error ? ELSEWHERE : DESTINATION)
          : ROUTER;
  std::uint8_t type = record.kind == AnswerKind::kTimeExceeded       ? ICMP_TYPE_TIME_EXCEEDED
                      : record.kind == AnswerKind::kParameterProblem ? ICMP_TYPE_PARAMETER_PROBLEM
                      : error                                        ? ICMP_TYPE_DEST_UNREACHABLE
                                                                     : ICMP_TYPE_ECHO_REPLY;
  std::uint8_t code = record.kind == AnswerKind::kPortUnreachable   ? 3
                      : record.kind == AnswerKind::kHostUnreachable ? 1
                                                                    : 0;
  // The kernel's ping_err and raw_err: a Parameter Problem is a hard
  // EPROTO on either socket.
  int error_errno = record.kind == AnswerKind::kPortUnreachable    ? ECONNREFUSED
                    : record.kind == AnswerKind::kParameterProblem ? EPROTO
                                                                   : EHOSTUNREACH;
  bool hard =
      record.kind == AnswerKind::kPortUnreachable || record.kind == AnswerKind::kParameterProblem;

  Entry entry;
  entry.arrived = at;
  entry.visible = at + plan.noticed_late * MS;
  entry.stamped = plan.stamped;
  entry.stamp_wall = at + kernel_offset(at);
  entry.answer = index;
  Bytes request = icmp_message(ICMP_TYPE_ECHO_REQUEST, 0, id, seq, track.data);
  if (s.kind == SocketKind::kDatagram) {
    // The kernel hands a datagram socket only what carries its identifier,
    // with a checksum it has checked.
    if (plan.forgery == Forgery::kIdentifier || plan.forgery == Forgery::kChecksum) return;
    if (!error) {
      entry.bytes = icmp_message(ICMP_TYPE_ECHO_REPLY, 0, id, seq, track.data);
      entry.peer = answerer;
    } else {
      entry.bytes = request;
      entry.peer = elsewhere ? ELSEWHERE : DESTINATION;
      entry.is_error = true;
      entry.error.ee_errno = static_cast<std::uint32_t>(error_errno);
      entry.error.ee_origin = SO_EE_ORIGIN_ICMP;
      entry.error.ee_type = type;
      entry.error.ee_code = code;
      entry.offender = answerer;
    }
    if (plan.cut) entry.bytes.resize(6);
    arrive(std::move(entry), error, 0, &record);
    return;
  }
  Bytes icmp =
      !error
          ? icmp_message(ICMP_TYPE_ECHO_REPLY, 0, id, seq, track.data)
          : error_about(type, code,
                        ip_datagram(SOURCE, elsewhere ? ELSEWHERE : DESTINATION, 1, request, 0, 1));
  if (plan.forgery == Forgery::kChecksum) icmp[2] ^= 0xff;
  entry.bytes = ip_datagram(answerer, SOURCE, 1, icmp, 0, ANSWER_TTL);
  entry.peer = answerer;
  if (plan.cut) entry.bytes.resize(6);
  // A raw socket is offered every ICMP message; its filters choose.
  Entry copy = entry;
  if (error && s.recverr) {
    copy.bytes = request;
    copy.is_error = true;
    copy.error.ee_errno = static_cast<std::uint32_t>(error_errno);
    copy.error.ee_origin = SO_EE_ORIGIN_ICMP;
    copy.error.ee_type = type;
    copy.error.ee_code = code;
    copy.offender = answerer;
    copy.answer = -1;
    arrive(std::move(copy), true, hard ? error_errno : 0, nullptr);
  } else if (hard) {
    arrive(pending_error_at(entry.visible), true, error_errno, nullptr);
  }
  bool dropped_type = (s.dropped_types >> type) & 1u;
  if (!dropped_type && (s.program.empty() || filter_keeps(s.program, entry.bytes))) {
    arrive(std::move(entry), false, 0, &record);
  }
}

void World::noise_packet(NoiseKind kind, std::int64_t at) {
  if (socket_ == nullptr || socket_->closed || socket_->kind == SocketKind::kDatagram) return;
  SocketState& s = *socket_;
  std::uint16_t foreign = static_cast<std::uint16_t>(s.identifier ^ 0x8000);
  Bytes request = icmp_message(ICMP_TYPE_ECHO_REQUEST, 0, foreign, 7, Bytes(32, 0x61));
  Bytes quoted = ip_datagram(SOURCE, ELSEWHERE, 1, request, 0, 1);
  Entry entry;
  entry.arrived = entry.visible = at;
  entry.stamp_wall = at + kernel_offset(at);
  std::uint8_t type = ICMP_TYPE_ECHO_REPLY;
  int error_errno = 0;
  if (kind == NoiseKind::kForeignEchoReply) {
    entry.bytes = ip_datagram(ELSEWHERE, SOURCE, 1,
                              icmp_message(ICMP_TYPE_ECHO_REPLY, 0, foreign, 7, Bytes(32, 0x61)));
    entry.peer = ELSEWHERE;
  } else {
    type = kind == NoiseKind::kForeignTimeExceeded ? ICMP_TYPE_TIME_EXCEEDED
                                                   : ICMP_TYPE_DEST_UNREACHABLE;
    std::uint8_t code = kind == NoiseKind::kForeignTimeExceeded ? 0 : 3;
    error_errno = kind == NoiseKind::kForeignTimeExceeded ? EHOSTUNREACH : ECONNREFUSED;
    entry.bytes = ip_datagram(ROUTER, SOURCE, 1, error_about(type, code, quoted));
    entry.peer = ROUTER;
    bool hard = kind == NoiseKind::kForeignHardError;
    if (s.recverr) {
      Entry queued = entry;
      queued.bytes = request;
      queued.is_error = true;
      queued.error.ee_errno = static_cast<std::uint32_t>(error_errno);
      queued.error.ee_origin = SO_EE_ORIGIN_ICMP;
      queued.error.ee_type = type;
      queued.error.ee_code = code;
      queued.offender = ROUTER;
      arrive(std::move(queued), true, hard ? error_errno : 0, nullptr);
    } else if (hard) {
      arrive(pending_error_at(at), true, error_errno, nullptr);
    }
  }
  bool dropped_type = (s.dropped_types >> type) & 1u;
  if (!dropped_type && (s.program.empty() || filter_keeps(s.program, entry.bytes))) {
    arrive(std::move(entry), false, 0, nullptr);
  }
}

// A reject rule's Port Unreachable, from this host, quoting the refused
// request: it comes back at once. It answers nothing.
void World::local_refusal(CallTrack& track, std::int64_t at) {
  if (socket_ == nullptr) return;
  SocketState& s = *socket_;
  Bytes request = icmp_message(ICMP_TYPE_ECHO_REQUEST, 0, track.identifier, track.sequence,
                               Bytes(track.data.size(), 0x30));
  Entry entry;
  // The kernel sends it inside the refused sendmsg: before anything that
  // happens once that call has returned.
  entry.arrived = at - 1;
  entry.visible = at;
  entry.stamp_wall = entry.arrived + kernel_offset(at);
  if (s.kind == SocketKind::kDatagram) {
    entry.bytes = request;
    entry.peer = DESTINATION;
    entry.is_error = true;
    entry.error.ee_errno = ECONNREFUSED;
    entry.error.ee_origin = SO_EE_ORIGIN_ICMP;
    entry.error.ee_type = ICMP_TYPE_DEST_UNREACHABLE;
    entry.error.ee_code = 3;
    entry.offender = SOURCE;
    arrive(std::move(entry), true, 0, nullptr);
    return;
  }
  entry.bytes = ip_datagram(SOURCE, SOURCE, 1,
                            error_about(ICMP_TYPE_DEST_UNREACHABLE, 3,
                                        ip_datagram(SOURCE, DESTINATION, 1, request, 0, 1)));
  entry.peer = SOURCE;
  arrive(pending_error_at(at), true, ECONNREFUSED, nullptr);
  if (s.program.empty() || filter_keeps(s.program, entry.bytes)) {
    arrive(std::move(entry), false, 0, nullptr);
  }
}

// Lays the pieces out as the kernel does; a piece that does not fit is cut
// off with MSG_CTRUNC, as recvmsg(2) says.
void put_control(msghdr* message,
                 const std::vector<std::pair<std::pair<int, int>, Bytes>>& pieces) {
  auto* control = static_cast<unsigned char*>(message->msg_control);
  std::size_t used = 0;
  for (const auto& [kind, data] : pieces) {
    if (used + CMSG_SPACE(data.size()) > message->msg_controllen) {
      message->msg_flags |= MSG_CTRUNC;
      break;
    }
    cmsghdr c{};
    c.cmsg_len = CMSG_LEN(data.size());
    c.cmsg_level = kind.first;
    c.cmsg_type = kind.second;
    std::memcpy(control + used, &c, sizeof c);
    std::memcpy(control + used + CMSG_LEN(0), data.data(), data.size());
    used += CMSG_SPACE(data.size());
  }
  message->msg_controllen = used;
}

template <typename T>
Bytes bytes_of(const T& value) {
  Bytes b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

ssize_t World::recvmsg(int fd, msghdr* message, int flags) {
  Lock world(mutex_);
  SocketState* s = socket_of(fd, "recvmsg");
  if (s == nullptr) return -1;
  bool error_queue = (flags & MSG_ERRQUEUE) != 0;
  if (!error_queue && s->pending != 0) {
    errno = std::exchange(s->pending, 0);
    return -1;
  }
  std::deque<Entry>& queue = error_queue ? s->errors : s->normal;
  if (queue.empty()) {
    errno = EAGAIN;
    return -1;
  }
  Entry entry = std::move(queue.front());
  queue.pop_front();
  s->memory -= entry.cost;
  if (error_queue) {
    // Taking an entry sets the pending error to the next one's, or clears it.
    s->pending = s->errors.empty() ? 0 : static_cast<int>(s->errors.front().error.ee_errno);
  }
  if (entry.answer >= 0) answers_[entry.answer].read_at = now_;
  message->msg_flags = 0;
  std::size_t size = std::min(entry.bytes.size(), message->msg_iov[0].iov_len);
  if (size > 0) std::memcpy(message->msg_iov[0].iov_base, entry.bytes.data(), size);
  if (size < entry.bytes.size()) message->msg_flags |= MSG_TRUNC;
  if (message->msg_name != nullptr && message->msg_namelen >= sizeof(sockaddr_in)) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = entry.peer;
    std::memcpy(message->msg_name, &peer, sizeof peer);
    message->msg_namelen = sizeof peer;
  }
  std::vector<std::pair<std::pair<int, int>, Bytes>> pieces;
  if (s->timestamps && entry.stamped) {
    timespec stamp{static_cast<time_t>(entry.stamp_wall / 1000000000),
                   static_cast<long>(entry.stamp_wall % 1000000000)};
    pieces.push_back({{SOL_SOCKET, SCM_TIMESTAMPNS}, bytes_of(stamp)});
  }
  if (s->rxq_ovfl && entry.dropcount > 0) {
    pieces.push_back({{SOL_SOCKET, SO_RXQ_OVFL}, bytes_of(entry.dropcount)});
  }
  if (s->recvttl && !error_queue) {
    int ttl = ANSWER_TTL;
    pieces.push_back({{IPPROTO_IP, IP_TTL}, bytes_of(ttl)});
  }
  if (entry.is_error) {
    sockaddr_in offender{};
    offender.sin_family = AF_INET;
    offender.sin_addr.s_addr = entry.offender;
    Bytes data = bytes_of(entry.error);
    Bytes from = bytes_of(offender);
    data.insert(data.end(), from.begin(), from.end());
    pieces.push_back({{IPPROTO_IP, IP_RECVERR}, data});
  }
  if (message->msg_control != nullptr) {
    put_control(message, pieces);
  } else {
    message->msg_controllen = 0;
  }
  return static_cast<ssize_t>(size);
}

bool World::socket_ready(const SocketState& s, short& events) const {
  events = 0;
  for (const Entry& e : s.normal) {
    if (e.visible <= now_) {
      events |= POLLIN;
      break;
    }
  }
  if (s.pending != 0 && s.pending_visible <= now_) events |= POLLERR;
  for (const Entry& e : s.errors) {
    if (e.visible <= now_) {
      events |= POLLERR;
      break;
    }
  }
  return events != 0;
}

int World::drop_capabilities() {
  Lock world(mutex_);
  without_capabilities_.push_back(std::this_thread::get_id());
  return 0;
}

int World::poll(pollfd* fds, nfds_t count, int) {
  Lock world(mutex_);
  // The receiver reads what the network sends: it must not do so with the
  // capabilities of the thread that opened the socket.
  if (std::find(without_capabilities_.begin(), without_capabilities_.end(),
                std::this_thread::get_id()) == without_capabilities_.end()) {
    violation("a poll from a thread that kept its capabilities");
  }
  if (!receiver_polling_) {
    // From here on the receiver is a thread of the scenario: it runs until
    // it waits in this poll.
    receiver_polling_ = true;
    ++running_;
    quiet_.notify_all();
  }
  if (count != 2) {
    violation("a poll of other than the socket and the stop signal");
    errno = EINVAL;
    return -1;
  }
  if (polls_ < scenario_.poll_interruptions + scenario_.poll_failures) {
    errno = polls_++ < scenario_.poll_interruptions ? EINTR : ENOMEM;
    return -1;
  }
  for (;;) {
    int ready = 0;
    fds[0].revents = fds[1].revents = 0;
    auto s = sockets_.find(fds[0].fd);
    if (s == sockets_.end() || s->second.closed) {
      violation("a poll of a socket that is closed");
      fds[0].revents = POLLNVAL;
      fds[1].revents = POLLIN;  // the receiver ends here
    } else {
      socket_ready(s->second, fds[0].revents);
    }
    auto e = eventfds_.find(fds[1].fd);
    if (e == eventfds_.end()) {
      violation("a poll of a stop signal that is closed");
      fds[1].revents = POLLNVAL;
    } else if (e->second > 0) {
      fds[1].revents = POLLIN;
    }
    ready = (fds[0].revents != 0) + (fds[1].revents != 0);
    if (ready > 0) {
      if (fds[1].revents != 0) {
        // It ends now, without another call.
        receiver_stopped_ = true;
        --running_;
        quiet_.notify_all();
      }
      return ready;
    }
    fall_asleep(&poll_key_, NEVER);
    sleep_registered(world);
  }
}

void World::wake_poll_if_ready() {
  if (socket_ == nullptr) return;
  short events;
  bool stop = wake_fd_ >= 0 && eventfds_.count(wake_fd_) && eventfds_[wake_fd_] > 0;
  if (stop || socket_ready(*socket_, events)) wake_key(&poll_key_);
}

int World::eventfd(unsigned int initial, int) {
  Lock world(mutex_);
  if (scenario_.eventfd_error != 0) {
    errno = scenario_.eventfd_error;
    return -1;
  }
  int fd = next_fd_++;
  eventfds_[fd] = initial;
  wake_fd_ = fd;
  return fd;
}

ssize_t World::write(int fd, const void* data, size_t size) {
  Lock world(mutex_);
  if (fd == 2) {
    standard_error_.append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
  }
  auto e = eventfds_.find(fd);
  if (e == eventfds_.end() || size != sizeof(std::uint64_t)) {
    if (std::find(closed_fds_.begin(), closed_fds_.end(), fd) != closed_fds_.end()) {
      violation("write on a closed descriptor");
    }
    errno = EBADF;
    return -1;
  }
  std::uint64_t value;
  std::memcpy(&value, data, sizeof value);
  e->second += value;
  wake_poll_if_ready();
  return static_cast<ssize_t>(size);
}

int World::close(int fd) {
  Lock world(mutex_);
  if (auto s = sockets_.find(fd); s != sockets_.end() && !s->second.closed) {
    s->second.closed = true;
    closed_fds_.push_back(fd);
    return 0;
  }
  if (eventfds_.erase(fd) != 0) {
    closed_fds_.push_back(fd);
    return 0;
  }
  violation("close of a descriptor that is not open: " + std::to_string(fd));
  errno = EBADF;
  return -1;
}

ssize_t World::getrandom(void* buffer, size_t size, unsigned int) {
  unsigned char bytes[4];
  std::uint32_t bits = scenario_.random_bits;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(bits >> (24 - 8 * i));
  std::memcpy(buffer, bytes, std::min<size_t>(size, 4));
  return static_cast<ssize_t>(std::min<size_t>(size, 4));
}

int World::clock_gettime(clockid_t clock, timespec* now) {
  Lock world(mutex_);
  touched_after_close("clock_gettime");
  std::int64_t at = clock == CLOCK_REALTIME ? now_ + process_offset(now_) : now_;
  now->tv_sec = static_cast<time_t>(at / 1000000000);
  now->tv_nsec = static_cast<long>(at % 1000000000);
  return 0;
}

// ---------------------------------------------------------------------------
// The seam's entry points

// What the world allocates in a call's thread is not the library's: the
// countdown of failing_allocation stops meanwhile.
class OwnAllocations {
 public:
  OwnAllocations() : saved_(std::exchange(failing_allocation(), 0)) {}
  ~OwnAllocations() { failing_allocation() = saved_; }
  OwnAllocations(const OwnAllocations&) = delete;
  OwnAllocations& operator=(const OwnAllocations&) = delete;

 private:
  int saved_;
};

int w_socket(int d, int t, int p) {
  OwnAllocations own;
  return g_world->socket(d, t, p);
}
int w_setsockopt(int fd, int l, int n, const void* v, socklen_t s) {
  OwnAllocations own;
  return g_world->setsockopt(fd, l, n, v, s);
}
int w_getsockopt(int fd, int l, int n, void* v, socklen_t* s) {
  OwnAllocations own;
  return g_world->getsockopt(fd, l, n, v, s);
}
int w_bind(int fd, const sockaddr* a, socklen_t s) {
  OwnAllocations own;
  return g_world->bind(fd, a, s);
}
int w_getsockname(int fd, sockaddr* a, socklen_t* s) {
  OwnAllocations own;
  return g_world->getsockname(fd, a, s);
}
ssize_t w_sendmsg(int fd, const msghdr* m, int f) {
  OwnAllocations own;
  return g_world->sendmsg(fd, m, f);
}
ssize_t w_recvmsg(int fd, msghdr* m, int f) {
  OwnAllocations own;
  return g_world->recvmsg(fd, m, f);
}
int w_poll(pollfd* fds, nfds_t n, int t) {
  OwnAllocations own;
  return g_world->poll(fds, n, t);
}
int w_eventfd(unsigned int i, int f) {
  OwnAllocations own;
  return g_world->eventfd(i, f);
}
ssize_t w_write(int fd, const void* d, size_t s) {
  OwnAllocations own;
  return g_world->write(fd, d, s);
}
int w_close(int fd) {
  OwnAllocations own;
  return g_world->close(fd);
}
ssize_t w_getrandom(void* b, size_t s, unsigned int f) {
  OwnAllocations own;
  return g_world->getrandom(b, s, f);
}
pid_t w_getpid() { return t_in_child ? OUR_PID + 1 : OUR_PID; }
int w_clock_gettime(clockid_t c, timespec* t) {
  OwnAllocations own;
  return g_world->clock_gettime(c, t);
}
bool w_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  Clock::time_point deadline) {
  OwnAllocations own;
  return g_world->wait_until(cv, lock, deadline);
}
void w_notify_all(std::condition_variable& cv) {
  OwnAllocations own;
  g_world->notify_all(cv);
}

int w_drop_capabilities() {
  OwnAllocations own;
  return g_world->drop_capabilities();
}

const SystemCalls WORLD_CALLS = {
    w_socket,     w_setsockopt,        w_getsockopt, w_bind,          w_getsockname,
    w_sendmsg,    w_recvmsg,           w_poll,       w_eventfd,       w_write,
    w_close,      w_getrandom,         w_getpid,     w_clock_gettime, w_wait_until,
    w_notify_all, w_drop_capabilities,
};

// ---------------------------------------------------------------------------
// The run

std::int64_t World::next_event() const {
  std::int64_t next = NEVER;
  for (const Sleeper* s : asleep_) next = std::min(next, s->deadline);
  if (!pending_.empty()) next = std::min(next, pending_.begin()->first);
  if (next_noise_ < noise_.size()) next = std::min(next, START + noise_[next_noise_].at * MS);
  if (next_step_ < steps_.size()) next = std::min(next, START + steps_[next_step_].at * MS);
  if (scenario_.close_at && !close_begun_) {
    next = std::min(next, START + std::max<Millis>(0, *scenario_.close_at) * MS);
  }
  if (socket_ != nullptr && receiver_polling_ && !receiver_stopped_) {
    for (const auto* queue : {&socket_->normal, &socket_->errors}) {
      for (const Entry& e : *queue) {
        if (e.visible > now_) next = std::min(next, e.visible);
      }
    }
    if (socket_->pending != 0 && socket_->pending_visible > now_) {
      next = std::min(next, socket_->pending_visible);
    }
  }
  return next;
}

void World::run_caller(int caller) {
  const Caller& plan = scenario_.callers[caller];
  std::int64_t previous;
  {
    Lock world(mutex_);
    previous = now_;
  }
  t_in_child = plan.forked_child;
  if (plan.forked_child) {
    int closed = IcmpCloseHandle(handle_);
    Lock world(mutex_);
    if (closed != 0) violation("a forked child closed its parent's handle");
  }
  for (std::size_t k = 0; k < plan.calls.size(); ++k) {
    const Call& call = plan.calls[k];
    CallTrack& track = tracks_[caller][k];
    {
      Lock world(mutex_);
      if (call.start_after > 0) {
        fall_asleep(&t_sleeper, previous + call.start_after * MS);
        sleep_registered(world);
      }
      track.started = true;
      track.start = now_;
      track.buffer.assign(call.reply_size + GUARD, GUARD_BYTE);
    }
    t_role = {caller, static_cast<int>(k)};
    Bytes data(call.data_size);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(k * 31 + i);
    IP_OPTION_INFORMATION options{call.ttl, 0, 0, 0, nullptr};
    failing_allocation() = call.failing_allocation;
    errno = 0;
    std::uint32_t records =
        IcmpSendEcho(handle_, DESTINATION, data.data(), call.data_size, &options,
                     track.buffer.data(), call.reply_size, call.timeout_ms);
    int error = errno;
    failing_allocation() = 0;
    std::string failed_call = IcmpLastFailedCall();
    t_role = {};
    Lock world(mutex_);
    track.returned = now_;
    previous = now_;
    CallResult& result = results_[caller][k];
    result.records = records;
    result.error = error;
    result.failed_call = failed_call;
    result.started = (track.start - START) / MS;
    result.returned = (now_ - START) / MS;
    if (call.reply_size >= sizeof(ICMP_ECHO_REPLY)) {
      std::memcpy(&result.reply, track.buffer.data(), sizeof result.reply);
      std::size_t offset = result.reply.DataOffset;
      std::size_t size = result.reply.DataSize;
      if (records != 0 && offset + size <= call.reply_size) {
        result.data.assign(track.buffer.begin() + static_cast<long>(offset),
                           track.buffer.begin() + static_cast<long>(offset + size));
      }
    }
    bool untouched = std::all_of(track.buffer.begin(), track.buffer.end(),
                                 [](std::uint8_t b) { return b == GUARD_BYTE; });
    if (plan.forked_child && (records != 0 || !untouched)) {
      violation("a forked child's call on its parent's handle did something");
    }
    for (std::size_t i = call.reply_size; i < track.buffer.size(); ++i) {
      if (track.buffer[i] != GUARD_BYTE) {
        violation("a reply buffer written past its size");
        break;
      }
    }
    // Whatever touches it from now on wrote into a call that has returned.
    std::fill(track.buffer.begin(), track.buffer.end(), CANARY_BYTE);
  }
  Lock world(mutex_);
  ++callers_done_;
  --running_;
  quiet_.notify_all();
}

void World::run_close() {
  IcmpCloseHandle(handle_);
  Lock world(mutex_);
  closed_ = true;
  // A call may still be on its way out of IcmpSendEcho, past the point
  // where it last touched the handle; one that sleeps in the library is
  // still inside it.
  for (const Sleeper* s : asleep_) {
    if (s->caller >= 0) violation("the close returned while a call still waited inside");
  }
  --running_;
  quiet_.notify_all();
}

void World::advance(Lock& lock) {
  std::int64_t at = next_event();
  if (at == NEVER) {
    violation("every thread waits and nothing is left to wake one");
    return;
  }
  now_ = std::max(now_, at);
  // The clock steps.
  while (next_step_ < steps_.size() && START + steps_[next_step_].at * MS <= now_) {
    const ClockStep& step = steps_[next_step_++];
    std::int64_t by = step.seconds * 1000 * MS;
    process_steps_.emplace_back(now_, by);
    if (step.kernel_sees_it) kernel_steps_.emplace_back(now_, by);
  }
  // Packets arrive.
  while (!pending_.empty() && pending_.begin()->first <= now_) {
    auto happen = std::move(pending_.begin()->second);
    pending_.erase(pending_.begin());
    happen();
  }
  while (next_noise_ < noise_.size() && START + noise_[next_noise_].at * MS <= now_) {
    const Noise& noise = noise_[next_noise_++];
    for (int i = 0; i < noise.count; ++i) noise_packet(noise.kind, now_);
  }
  // Deadlines fire, and what they woke runs.
  std::vector<Sleeper*> due;
  for (Sleeper* s : asleep_) {
    if (s->deadline <= now_) due.push_back(s);
  }
  for (Sleeper* s : due) wake(s, Sleeper::State::kTimedOut);
  if (!wait_quiet(lock)) return;
  // Only now does the receiver learn of what came.
  wake_poll_if_ready();
  if (!wait_quiet(lock)) return;
  if (scenario_.close_at && !close_begun_ && START + *scenario_.close_at * MS <= now_) {
    close_begun_ = true;
    close_began_ = now_;
    ++running_;
    closer_ = std::thread(&World::run_close, this);
  }
}

// A thread that never returns cannot be joined, nor the world ended under
// it: a hang ends the process, with what was found.
[[noreturn]] void end_on_hang(const std::vector<std::string>& violations) {
  for (const std::string& v : violations) std::fprintf(stderr, "icmp world: %s\n", v.c_str());
  std::abort();
}

Outcome World::run() {
  Outcome outcome;
  noise_ = scenario_.noise;
  std::stable_sort(noise_.begin(), noise_.end(),
                   [](const Noise& a, const Noise& b) { return a.at < b.at; });
  steps_ = scenario_.steps;
  std::stable_sort(steps_.begin(), steps_.end(),
                   [](const ClockStep& a, const ClockStep& b) { return a.at < b.at; });
  tracks_.resize(scenario_.callers.size());
  results_.resize(scenario_.callers.size());
  for (std::size_t c = 0; c < scenario_.callers.size(); ++c) {
    tracks_[c].resize(scenario_.callers[c].calls.size());
    results_[c].resize(scenario_.callers[c].calls.size());
  }
  g_world = this;
  set_system_calls(&WORLD_CALLS);

  handle_ = static_cast<Handle*>(IcmpCreateFile());
  outcome.opened = handle_ != INVALID_HANDLE_VALUE;
  if (!outcome.opened) {
    outcome.open_error = errno;
    outcome.open_failed_call = IcmpLastFailedCall();
    handle_ = nullptr;
  }
  {
    Lock world(mutex_);
    for (auto& [fd, s] : sockets_) {
      if (!s.closed) socket_ = &s;
    }
    if (outcome.opened && !quiet_.wait_for(world, HANG_LIMIT, [&] { return receiver_polling_; })) {
      violation("the receiver never polled");
      end_on_hang(violations_);
    }
  }
  // Calls that already wait, as far as registering them goes.
  for (std::size_t i = 0; handle_ != nullptr && i < scenario_.parked_waiters; ++i) {
    auto waiter = std::make_unique<Waiter>();
    parked_buffers_.emplace_back(60);
    waiter->destination = DESTINATION;
    waiter->reply_buffer = parked_buffers_.back().data();
    waiter->reply_size = 60;
    waiter->timeout = std::chrono::hours(1);
    if (!register_waiter(*handle_, *waiter)) break;
    parked_.push_back(std::move(waiter));
  }
  std::vector<std::thread> callers;
  {
    Lock world(mutex_);
    running_ += static_cast<int>(scenario_.callers.size());
  }
  for (std::size_t c = 0; c < scenario_.callers.size(); ++c) {
    callers.emplace_back(&World::run_caller, this, static_cast<int>(c));
  }
  Lock world(mutex_);
  // Until every call has returned and a close that began has ended.
  for (;;) {
    if (!wait_quiet(world)) end_on_hang(violations_);
    if (callers_done_ == callers.size() && (!close_begun_ || closed_)) break;
    std::size_t before = violations_.size();
    advance(world);
    if (violations_.size() != before) end_on_hang(violations_);
  }
  world.unlock();
  for (std::thread& t : callers) t.join();
  if (handle_ != nullptr && !close_begun_) {
    std::size_t registered;
    {
      std::lock_guard<std::mutex> handle_lock(handle_->mutex);
      registered = handle_->waiter_count;
      for (auto& waiter : parked_) unregister_waiter(*handle_, *waiter);
    }
    world.lock();
    if (registered != parked_.size()) violation("a call left its waiter registered");
    close_begun_ = true;
    close_began_ = now_;
    ++running_;
    closer_ = std::thread(&World::run_close, this);
    while (!closed_) {
      if (!wait_quiet(world)) end_on_hang(violations_);
      if (!closed_) advance(world);
    }
    world.unlock();
  }
  if (closer_.joinable()) closer_.join();
  set_system_calls(nullptr);
  g_world = nullptr;
  check(outcome);
  outcome.results = results_;
  outcome.standard_error = standard_error_;
  outcome.violations = violations_;
  return outcome;
}

// ---------------------------------------------------------------------------
// The checks

void World::check(Outcome& outcome) {
  if (outcome.opened != (scenario_.eventfd_error == 0 &&
                         (scenario_.datagram_error == 0 || scenario_.raw_error == 0))) {
    violation(outcome.opened ? "opened without a socket" : "failed to open with a socket");
  }
  if (!outcome.opened && scenario_.eventfd_error != 0 &&
      (outcome.open_error != scenario_.eventfd_error || outcome.open_failed_call != "eventfd")) {
    violation("open failed with " + outcome.open_failed_call + ", not eventfd");
  }
  if (!outcome.opened && scenario_.eventfd_error == 0) {
    int want = scenario_.datagram_error != EACCES && scenario_.datagram_error != EPERM
                   ? scenario_.datagram_error
                   : scenario_.raw_error;
    if (outcome.open_error != want || outcome.open_failed_call != "socket") {
      violation("open failed with " + outcome.open_failed_call + " " +
                std::to_string(outcome.open_error) + ", not socket " + std::to_string(want));
    }
  }
  for (auto& [fd, s] : sockets_) {
    if (!s.closed) violation("a socket left open");
  }
  if (!eventfds_.empty()) violation("an eventfd left open");
  if (outcome.opened && !receiver_stopped_) violation("the receiver was never told to stop");
  std::uint32_t drops = socket_ != nullptr ? socket_->drops : 0;
  std::string want_line = drops == 0 ? ""
                                     : "icmp: the kernel dropped " + std::to_string(drops) +
                                           " packets from the receive queue\n";
  if (standard_error_ != want_line) {
    violation("standard error reads '" + standard_error_ + "', not '" + want_line + "'");
  }
  for (std::size_t c = 0; c < tracks_.size(); ++c) {
    for (std::size_t k = 0; k < tracks_[c].size(); ++k) {
      check_call(static_cast<int>(c), static_cast<int>(k), outcome);
      for (std::uint8_t b : tracks_[c][k].buffer) {
        if (b != CANARY_BYTE) {
          violation("caller " + std::to_string(c) + " call " + std::to_string(k) +
                    ": its reply buffer was written after the call returned");
          break;
        }
      }
    }
  }
}

void World::check_call(int caller, int call, Outcome&) {
  const Call& plan = scenario_.callers[caller].calls[call];
  const CallTrack& t = tracks_[caller][call];
  const CallResult& r = results_[caller][call];
  std::string name = "caller " + std::to_string(caller) + " call " + std::to_string(call) + ": ";
  if (!t.started) return;
  bool closing = close_began_ <= t.returned;
  if (scenario_.callers[caller].forked_child) return;
  std::int64_t timeout = static_cast<std::int64_t>(plan.timeout_ms) * MS;
  std::int64_t deadline = t.sent + timeout;
  std::int64_t bound =
      std::max(t.last_send_end, t.left ? deadline : t.start) + plan.wakes_late * MS;
  if (t.returned > bound) {
    violation(name + "returned " + std::to_string((t.returned - bound) / MS) +
              " ms after its time-out");
  }
  bool buffer_holds_record = plan.reply_size >= sizeof(ICMP_ECHO_REPLY);
  std::uint32_t status = r.reply.Status;
  if (!t.left) {
    if (r.records != 0) violation(name + "answered, though its request never left");
    if (buffer_holds_record && handle_ != nullptr && !(closing && t.attempts == 0) &&
        status != IP_GENERAL_FAILURE && status != IP_NO_RESOURCES) {
      violation(name + "a request that never left gave status " + std::to_string(status));
    }
    if (t.attempts > 0 && t.only_retryable && t.attempts < SEND_ATTEMPTS && !closing) {
      violation(name + "gave up after " + std::to_string(t.attempts) +
                " attempts that met only interruptions and pending errors");
    }
    if (t.attempts > 0 && !t.only_retryable && r.failed_call != "sendmsg") {
      violation(name + "a refused send names '" + r.failed_call + "' as its cause");
    }
    return;
  }
  if (!buffer_holds_record) {
    if (r.records != 0) violation(name + "answered into a buffer too small for a record");
    return;
  }
  // Whether the process's wall clock stepped in [from, to]: a step at the
  // instant of the send may have come before it or after it.
  auto stepped = [&](std::int64_t from, std::int64_t to) {
    for (auto [when, by] : process_steps_) {
      if (when >= from && when <= to) return true;
    }
    return false;
  };
  bool any_step = stepped(t.sent, t.returned);
  // The arrival times the library may take for an answer: its true one
  // where the stamp, read on the process's wall clock, gives it back; the
  // read where the stamp is missing or wrong, or where the wall clock
  // stepped between the send and the read (the library cannot know that
  // steps cancelled out, so either may be taken then).
  auto arrivals = [&](const AnswerRecord& a) -> std::vector<std::int64_t> {
    bool exact = a.stamped && kernel_offset(a.arrived) == process_offset(a.read_at);
    if (!exact) return {a.read_at};
    if (!stepped(t.sent, a.read_at)) return {a.arrived};
    return {a.arrived, a.read_at};
  };
  // Answers that were read while the call waited and count whatever the
  // library took as their arrival.
  std::vector<int> accepted;
  std::vector<int> may_count;
  for (int index : t.answers) {
    const AnswerRecord& a = answers_[index];
    if (!a.valid || a.read_at < 0 || a.read_at > t.returned) continue;
    std::vector<std::int64_t> times = arrivals(a);
    auto in_time = [&](std::int64_t at) { return at <= deadline; };
    if (std::all_of(times.begin(), times.end(), in_time)) accepted.push_back(index);
    if (std::any_of(times.begin(), times.end(), in_time)) may_count.push_back(index);
  }
  if (r.records == 1) {
    bool matched = false;
    for (int index : may_count) {
      const AnswerRecord& a = answers_[index];
      std::vector<std::uint32_t> want_rtts;
      for (std::int64_t at : arrivals(a)) {
        if (at <= deadline) want_rtts.push_back(static_cast<std::uint32_t>((at - t.sent) / MS));
      }
      std::uint32_t want_address =
          a.kind == AnswerKind::kEchoReply || a.kind == AnswerKind::kPortUnreachable ? DESTINATION
                                                                                     : ROUTER;
      std::uint32_t want_status =
          a.kind == AnswerKind::kEchoReply          ? IP_SUCCESS
          : a.kind == AnswerKind::kTimeExceeded     ? IP_TTL_EXPIRED_TRANSIT
          : a.kind == AnswerKind::kPortUnreachable  ? IP_DEST_PORT_UNREACHABLE
          : a.kind == AnswerKind::kParameterProblem ? IP_PARAM_PROBLEM
                                                    : IP_DEST_HOST_UNREACHABLE;
      std::size_t room = plan.reply_size - sizeof(ICMP_ECHO_REPLY);
      Bytes want_data;
      if (a.kind == AnswerKind::kEchoReply) {
        want_data.assign(t.data.begin(),
                         t.data.begin() + static_cast<long>(std::min(room, t.data.size())));
      }
      bool rtt_holds =
          std::find(want_rtts.begin(), want_rtts.end(), r.reply.RoundTripTime) != want_rtts.end();
      if (r.reply.Address == want_address && status == want_status && rtt_holds &&
          r.data == want_data) {
        matched = true;
      }
    }
    if (!matched) {
      violation(name + "answered with " + std::to_string(status) + " from " +
                std::to_string(r.reply.Address) + " in " + std::to_string(r.reply.RoundTripTime) +
                " ms, which the world did not send in time");
    }
    if (r.reply.RoundTripTime > plan.timeout_ms) {
      violation(name + "a round trip above the time-out");
    }
    return;
  }
  if (status == IP_GENERAL_FAILURE && !closing) {
    violation(name + "a request that left failed without a close");
  }
  if (status == IP_REQ_TIMED_OUT && t.returned < deadline) {
    violation(name + "reported a time-out " + std::to_string((deadline - t.returned) / MS) +
              " ms early");
  }
  if (closing) return;
  if (!accepted.empty()) violation(name + "read an answer in time and still gave 0");
  // Where the wall clock stepped (for the process or the kernel) before the
  // call returned, stamps may not be trusted, and a late read may lose.
  bool clock_moved = any_step;
  for (auto [when, by] : kernel_steps_) clock_moved |= when <= t.returned;
  for (auto [when, by] : process_steps_) clock_moved |= when <= t.returned;
  if (clock_moved) return;
  for (int index : t.answers) {
    const AnswerRecord& a = answers_[index];
    if (a.valid && a.queued && a.stamped && a.arrived <= deadline) {
      violation(name + "lost an answer that arrived " + std::to_string((a.arrived - t.sent) / MS) +
                " ms after the send, within its time-out");
      break;
    }
  }
}

}  // namespace

Outcome run(const Scenario& scenario) {
  World world(scenario);
  return world.run();
}

}  // namespace icmp::world
