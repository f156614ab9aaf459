// The parts of the simulated world (icmp_world.h) and what they share. One
// object, World, holds the whole state under one mutex; its members are
// defined by what they model:
//   world_clock.h           the virtual clock and the wall clock's steps;
//   world_kernel.cpp        the socket, its queues and the socket calls,
//                           waiting and waking, and the seam's entry points;
//   world_kernel_table.cpp  what the kernel does with each kind of ICMP
//                           message that comes back;
//   world_network.cpp       what comes back from the network: answers,
//                           noise, a reject rule's refusals;
//   world_checker.h         what the library did against what happened,
//                           fed by hooks at each step;
//   icmp_world.cpp          the run: the callers, the close, time moving on.
#ifndef HOPTRACE_PLATFORM_ICMP_TESTING_WORLD_INTERNAL_H_
#define HOPTRACE_PLATFORM_ICMP_TESTING_WORLD_INTERNAL_H_

#include <linux/filter.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp/icmp_socket.h"
#include "platform/icmp/icmp_system.h"
#include "platform/icmp/testing/icmp_test_control.h"
#include "platform/icmp/testing/icmp_test_packets.h"
#include "platform/icmp/testing/icmp_world.h"
#include "platform/icmp/testing/world_checker.h"
#include "platform/icmp/testing/world_clock.h"

namespace icmp::world {

using testing_packets::Bytes;
using testing_packets::ErrorEntry;

inline constexpr int FIRST_FD = 100;
inline constexpr pid_t OUR_PID = 4242;
// The socket buffer sizes of a fresh Debian host (socket(7): rmem_default,
// rmem_max), and the least SO_RCVBUF sets (the kernel's SOCK_MIN_RCVBUF).
inline constexpr std::size_t RMEM_DEFAULT = 212992;
inline constexpr std::size_t SOCK_MIN_RCVBUF = 2304;
// How long a thread may go on without waiting in the seam or ending: far
// beyond any real step, so that only a thread that never yields trips it.
inline constexpr auto HANG_LIMIT = std::chrono::seconds(5);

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

extern thread_local Sleeper t_sleeper;
extern thread_local Role t_role;
extern thread_local bool t_in_child;  // the thread stands for a child made by fork

// A packet in one of the socket's queues.
struct Entry {
  Bytes bytes;
  std::uint32_t peer = 0;
  std::size_t wire_size = 0;  // the datagram as it came, for its truesize
  std::uint8_t ttl = 0;       // of the datagram, for IP_TTL
  std::int64_t arrived = 0;
  std::int64_t visible = 0;
  bool stamped = true;
  std::int64_t stamp_wall = 0;
  bool stamped_at_read = false;  // an entry the kernel made, not a packet it took in
  std::uint32_t dropcount = 0;
  bool is_error = false;
  ErrorEntry error;  // what an error-queue entry carries
  int answer = -1;   // the checker's id of its answer, -1 for noise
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
  std::size_t rcvbuf = RMEM_DEFAULT;  // sk_rcvbuf
  std::size_t memory = 0;             // sk_rmem_alloc
  std::uint32_t drops = 0;
  // Of those, the ones dropped while a raw socket had no filter program.
  std::uint32_t drops_unfiltered = 0;
};

// How the network knows a request that left: what its answers are built of.
struct SentRequestBytes {
  std::uint16_t identifier = 0;
  std::uint16_t sequence = 0;
  Bytes data;
};

class World {
 public:
  World(const Scenario& scenario, const Library& library)
      : scenario_(scenario), library_(library), checker_(scenario, clock_) {}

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

  // Waiting and waking, under mutex_ (world_kernel.cpp).
  void fall_asleep(const void* key, std::int64_t deadline);
  Sleeper::State sleep_registered(Lock& lock);
  void wake(Sleeper* sleeper, Sleeper::State state);
  void wake_key(const void* key);
  bool wait_quiet(Lock& lock);
  // A step of the seam by this thread, for the checker.
  void seam_call(const char* name);

  // The kernel, under mutex_ (world_kernel.cpp).
  SocketState* socket_of(int fd, const char* call);
  bool socket_ready(const SocketState& s, short& events) const;
  bool receiver_held() const;
  void wake_poll_if_ready();
  std::size_t truesize(const Entry& entry) const;
  void arrive(Entry entry, bool to_error_queue);
  void raise_pending(int error, std::int64_t visible);

  // The network, under mutex_ (world_network.cpp).
  void schedule_answers(int caller, int call, const SentRequestBytes& request);
  void answer_packet(int answer, const Answer& plan, const SentRequestBytes& request,
                     std::int64_t at);
  void offer_icmp_error(Entry packet, const ErrorEntry& queued, DatagramGets datagram);
  void offer_packet(Entry packet);
  void noise_packet(NoiseKind kind, std::int64_t at);
  void local_refusal(const SentRequestBytes& request, std::int64_t at);

  // The run (icmp_world.cpp).
  std::int64_t next_event() const;
  void happen_until(std::int64_t target);
  bool advance(Lock& lock);
  void pass(std::int64_t nanoseconds);
  void run_caller(int caller);
  void run_close();

  const Scenario& scenario_;
  const Library& library_;
  int slot_ = -1;  // of the run (take_slot)
  std::mutex mutex_;
  std::condition_variable quiet_;
  int running_ = 0;  // threads of the scenario that can go on without time passing
  std::vector<Sleeper*> asleep_;
  VirtualClock clock_;
  Checker checker_;
  std::size_t wall_reads_ = 0;

  std::map<int, SocketState> sockets_;
  std::map<int, std::uint64_t> eventfds_;
  std::vector<int> closed_fds_;
  int next_fd_ = FIRST_FD;
  SocketState* socket_ = nullptr;  // the handle's socket, once opened
  int wake_fd_ = -1;
  Handle* handle_ = nullptr;
  bool closed_ = false;  // IcmpCloseHandle has returned
  bool close_begun_ = false;
  bool receiver_polling_ = false;
  bool receiver_stopped_ = false;
  int polls_ = 0;
  const char poll_key_ = 0;
  std::string standard_error_;
  // The attempts to send each call made, by the scenario's plan of them.
  std::vector<std::vector<int>> attempts_;

  std::multimap<std::int64_t, std::function<void()>> pending_;
  std::size_t next_noise_ = 0, next_step_ = 0, next_spurious_ = 0;
  std::vector<Noise> noise_;
  std::vector<ClockStep> steps_;
  std::vector<Millis> spurious_;

  std::vector<std::unique_ptr<Waiter>> parked_;
  std::size_t callers_done_ = 0;
  std::thread closer_;
  std::vector<Bytes> parked_buffers_;
};

// The worlds that may run at once in one process: each takes a slot of its
// own for its run, and the calls of that slot (world_calls) lead to it alone,
// so that the handle it opens, which takes its calls when it opens, talks to
// that world and no other. A run waits for a free slot (WORLD_SLOTS).
int take_slot(World* world);
void give_back_slot(int slot);
const SystemCalls& world_calls(int slot);

}  // namespace icmp::world

#endif  // HOPTRACE_PLATFORM_ICMP_TESTING_WORLD_INTERNAL_H_
