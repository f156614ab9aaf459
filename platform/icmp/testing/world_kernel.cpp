// The world's kernel: the one ICMP socket, its queues and pending error,
// the eventfd, and the socket calls of the library's seam; how a thread of
// the scenario waits and is woken; and the seam's entry points. Each step
// that the checker judges is told to it as it happens (world_checker.h).
#include <errno.h>
#include <linux/icmp.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/icmp/testing/world_internal.h"

namespace icmp::world {

using namespace testing_packets;

thread_local Sleeper t_sleeper;
thread_local Role t_role;
thread_local bool t_in_child = false;

namespace {
std::mutex g_slots_mutex;
std::condition_variable g_slot_free;
World* g_worlds[WORLD_SLOTS] = {};
}  // namespace

int take_slot(World* world) {
  std::unique_lock<std::mutex> lock(g_slots_mutex);
  for (;;) {
    for (int slot = 0; slot < WORLD_SLOTS; ++slot) {
      if (g_worlds[slot] == nullptr) {
        g_worlds[slot] = world;
        return slot;
      }
    }
    g_slot_free.wait(lock);
  }
}

void give_back_slot(int slot) {
  std::lock_guard<std::mutex> lock(g_slots_mutex);
  g_worlds[slot] = nullptr;
  g_slot_free.notify_one();
}

int& failing_allocation() {
  thread_local int countdown = 0;
  return countdown;
}

void World::seam_call(const char* name) { checker_.seam_call(name, t_role.caller >= 0); }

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
  checker_.violation(Invariant::kNoHang, "a thread neither waits nor ends (at " +
                                             std::to_string((clock_.now() - START) / MS) + " ms)");
  return false;
}

// The wait ends on the kernel's clock; its verdict is the C++ library's,
// read from the C library's clock, which a preload may have moved
// (Scenario::cxx_clock_shift).
bool World::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       Clock::time_point deadline) {
  std::int64_t at =
      deadline == Clock::time_point::max()
          ? NEVER
          : std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                .count();
  Lock world(mutex_);
  seam_call("wait_until");
  checker_.timed_wait(at, clock_.now());
  // A thread that spins on a deadline long past is told the time is up, as
  // the C++ library would tell it once its clock passed the deadline.
  if (checker_.busy_waiting()) return false;
  // A call's thread wakes late for its deadline, as a slow or stopped one
  // would.
  std::int64_t wake_at = at;
  if (at != NEVER && t_role.caller >= 0) {
    wake_at += scenario_.callers[t_role.caller].calls[t_role.call].wakes_late * MS;
  }
  fall_asleep(&cv, wake_at);
  // Asleep before the library's lock goes: a notify that follows it finds
  // this thread.
  lock.unlock();
  sleep_registered(world);
  bool before_deadline = at == NEVER || clock_.now() + scenario_.cxx_clock_shift * MS < at;
  world.unlock();
  lock.lock();
  return before_deadline;
}

void World::notify_all(std::condition_variable& cv) {
  Lock world(mutex_);
  seam_call("notify_all");
  wake_key(&cv);
}

// ---------------------------------------------------------------------------
// The socket

SocketState* World::socket_of(int fd, const char* call) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end() || it->second.closed) {
    if (std::find(closed_fds_.begin(), closed_fds_.end(), fd) != closed_fds_.end()) {
      checker_.closed_descriptor_used(std::string(call) + " on a closed descriptor");
    }
    errno = EBADF;
    return nullptr;
  }
  return &it->second;
}

int World::socket(int, int type, int) {
  Lock world(mutex_);
  seam_call("socket");
  bool raw = (type & 0xf) == SOCK_RAW;
  int error = raw ? scenario_.raw_error : scenario_.datagram_error;
  if (error != 0) {
    errno = error;
    return -1;
  }
  int fd = next_fd_++;
  SocketState& s = sockets_[fd];
  s.kind = raw ? SocketKind::kRaw : SocketKind::kDatagram;
  socket_ = &s;
  checker_.socket_opened(s.kind);
  for (int i = 0; raw && i < scenario_.flood_before_filters; ++i) {
    noise_packet(NoiseKind::kForeignEchoReply, clock_.now());
  }
  return fd;
}

int World::setsockopt(int fd, int level, int name, const void* value, socklen_t size) {
  Lock world(mutex_);
  seam_call("setsockopt");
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
  } else if (level == SOL_SOCKET && (name == SO_RCVBUF || name == SO_RCVBUFFORCE)) {
    // socket(7): the kernel doubles what it is asked for; SO_RCVBUF holds it
    // to rmem_max first, and SO_RCVBUFFORCE is for CAP_NET_ADMIN alone.
    if (name == SO_RCVBUFFORCE && !scenario_.net_admin) {
      errno = EPERM;
      return -1;
    }
    std::size_t asked = flag < 0 ? 0 : static_cast<std::size_t>(flag);
    if (name == SO_RCVBUF) asked = std::min(asked, scenario_.rmem_max);
    s->rcvbuf = std::max(2 * asked, SOCK_MIN_RCVBUF);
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
  seam_call("getsockopt");
  SocketState* s = socket_of(fd, "getsockopt");
  if (s == nullptr) return -1;
  if (level == SOL_SOCKET && name == SO_ERROR && *size >= sizeof(int)) {
    std::memcpy(value, &s->pending, sizeof(int));
    s->pending = 0;
    *size = sizeof(int);
    return 0;
  }
  if (level == SOL_SOCKET && name == SO_RCVBUF && *size >= sizeof(int)) {
    int granted = static_cast<int>(s->rcvbuf);
    std::memcpy(value, &granted, sizeof granted);
    *size = sizeof granted;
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
  seam_call("bind");
  SocketState* s = socket_of(fd, "bind");
  if (s == nullptr) return -1;
  s->identifier = 0x2a2a;
  return 0;
}

int World::getsockname(int fd, sockaddr* address, socklen_t* size) {
  Lock world(mutex_);
  seam_call("getsockname");
  SocketState* s = socket_of(fd, "getsockname");
  if (s == nullptr) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(s->identifier);
  *size = std::min<socklen_t>(*size, sizeof local);
  std::memcpy(address, &local, *size);
  return 0;
}

// What the kernel charges a queued packet (skb->truesize): the buffer the
// driver took it in (room ahead of it and its link header, to a cache line),
// the shared info behind it and the sk_buff itself; or what the scenario
// says each packet costs.
std::size_t World::truesize(const Entry& entry) const {
  if (scenario_.truesize != 0) return scenario_.truesize;
  constexpr std::size_t kHeadroom = 64, kLinkHeader = 14, kSharedInfo = 320, kSkBuff = 256;
  std::size_t data = (kHeadroom + kLinkHeader + entry.wire_size + 63) / 64 * 64;
  return data + kSharedInfo + kSkBuff;
}

// The socket's pending error (sk_err), which poll reports as POLLERR once
// visible.
void World::raise_pending(int error, std::int64_t visible) {
  SocketState& s = *socket_;
  if (s.closed) return;
  s.pending = error;
  s.pending_visible = visible;
  checker_.pending_error_raised();
}

// Queues entry, or counts it dropped. The receive queue takes a packet
// while what it holds is below the buffer size, however large the packet
// (sock_queue_rcv_skb); the error queue only one that fits below it
// (sock_queue_err_skb). A host short of memory (receive_memory) lowers
// the bound.
void World::arrive(Entry entry, bool to_error_queue) {
  SocketState& s = *socket_;
  if (s.closed) return;
  entry.cost = truesize(entry);
  std::size_t limit = std::min(s.rcvbuf, scenario_.receive_memory);
  bool room = to_error_queue ? s.memory + entry.cost < limit : s.memory < limit;
  if (!room) {
    // The kernel counts what it drops from the receive queue (sk_drops),
    // never what the error queue could not take.
    if (!to_error_queue) {
      ++s.drops;
      if (s.kind == SocketKind::kRaw && s.program.empty()) ++s.drops_unfiltered;
    }
    return;
  }
  s.memory += entry.cost;
  entry.dropcount = s.drops;
  if (entry.answer >= 0) checker_.answer_queued(entry.answer, to_error_queue ? 1 : 0);
  (to_error_queue ? s.errors : s.normal).push_back(std::move(entry));
}

ssize_t World::sendmsg(int fd, const msghdr* message, int) {
  Lock world(mutex_);
  seam_call("sendmsg");
  SocketState* s = socket_of(fd, "sendmsg");
  if (s == nullptr) return -1;
  if (t_role.caller < 0) {
    checker_.send_without_call();
    errno = EINVAL;
    return -1;
  }
  const int caller = t_role.caller, call = t_role.call;
  const Call& plan = scenario_.callers[caller].calls[call];
  int attempt = attempts_[caller][call]++;
  const auto* base = static_cast<const std::uint8_t*>(message->msg_iov[0].iov_base);
  Bytes packet(base, base + message->msg_iov[0].iov_len);
  // A datagram socket's pending error fails the next send, whichever
  // request it carries, and is cleared by it.
  if (s->kind == SocketKind::kDatagram && s->pending != 0) {
    errno = std::exchange(s->pending, 0);
    checker_.send_attempt(caller, call, clock_.now(), false, true);
    return -1;
  }
  Send send = attempt < static_cast<int>(plan.sends.size()) ? plan.sends[attempt] : Send{};
  SentRequestBytes request;
  if (packet.size() >= ICMP_HEADER_SIZE) {
    request.sequence = static_cast<std::uint16_t>((packet[6] << 8) | packet[7]);
    request.identifier = s->kind == SocketKind::kRaw
                             ? static_cast<std::uint16_t>((packet[4] << 8) | packet[5])
                             : s->identifier;
    request.data.assign(packet.begin() + ICMP_HEADER_SIZE, packet.end());
  }
  if (send.outcome != SendOutcome::kGoes) {
    if (send.blocks > 0) {
      fall_asleep(&t_sleeper, clock_.now() + send.blocks * MS);
      sleep_registered(world);
    }
    switch (send.outcome) {
      case SendOutcome::kInterrupted:
        errno = EINTR;
        break;
      case SendOutcome::kTooLong:
        // The kernel's own refusal (ip_local_error): an entry quoting no
        // packet, stamped when it is read. EMSGSIZE is also what a Frag
        // Needed leaves as the pending error, so that a datagram socket's
        // library may take it for one and send again.
        if (s->recverr) {
          Entry local;
          local.peer = DESTINATION;
          local.is_error = true;
          local.stamped_at_read = true;
          local.error = error_entry({}, DESTINATION, EMSGSIZE, 0, 0, 0, SO_EE_ORIGIN_LOCAL);
          local.arrived = local.visible = clock_.now();
          arrive(std::move(local), true);
        }
        errno = EMSGSIZE;
        break;
      case SendOutcome::kRefused:
        if (packet.size() >= ICMP_HEADER_SIZE) local_refusal(request, clock_.now());
        errno = EPERM;
        break;
      default:
        errno = ENOBUFS;
        break;
    }
    int error = errno;
    bool retryable = send.outcome == SendOutcome::kInterrupted ||
                     (send.outcome == SendOutcome::kTooLong && s->kind == SocketKind::kDatagram);
    checker_.send_attempt(caller, call, clock_.now(), false, retryable);
    errno = error;
    return -1;
  }
  checker_.send_attempt(caller, call, clock_.now(), true, false);
  checker_.request_left(caller, call, packet);
  if (packet.size() >= ICMP_HEADER_SIZE) schedule_answers(caller, call, request);
  return static_cast<ssize_t>(packet.size());
}

ssize_t World::recvmsg(int fd, msghdr* message, int flags) {
  Lock world(mutex_);
  seam_call("recvmsg");
  SocketState* s = socket_of(fd, "recvmsg");
  if (s == nullptr) return -1;
  bool error_queue = (flags & MSG_ERRQUEUE) != 0;
  // Every read takes its time, whatever it gives.
  pass(scenario_.read_ns);
  if (!error_queue && s->pending != 0) {
    checker_.received_nothing();
    errno = std::exchange(s->pending, 0);
    return -1;
  }
  std::deque<Entry>& queue = error_queue ? s->errors : s->normal;
  if (queue.empty()) {
    checker_.received_nothing();
    errno = EAGAIN;
    return -1;
  }
  Entry entry = std::move(queue.front());
  queue.pop_front();
  checker_.received(t_role.caller, t_role.call, error_queue ? 1 : 0, entry.answer, entry.arrived,
                    clock_.now(),
                    clock_.kernel_offset(entry.arrived) - clock_.process_offset(clock_.now()),
                    entry.stamped && !entry.stamped_at_read && s->timestamps);
  s->memory -= entry.cost;
  if (error_queue) {
    // Taking an entry raises the pending error again where an ICMP entry
    // waits behind it, and clears it where an ICMP entry was taken and
    // none follows (sock_dequeue_err_skb; measured on a ping socket).
    auto from_icmp = [](const Entry& e) { return e.error.error.ee_origin == SO_EE_ORIGIN_ICMP; };
    if (!s->errors.empty() && from_icmp(s->errors.front())) {
      s->pending = static_cast<int>(s->errors.front().error.error.ee_errno);
      checker_.pending_error_raised();
    } else if (from_icmp(entry)) {
      s->pending = 0;
    }
  }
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
  std::vector<ControlPiece> pieces;
  // The kernel stamps an entry of its own making as it hands it out.
  if (entry.stamped_at_read) entry.stamp_wall = clock_.now() + clock_.kernel_offset(clock_.now());
  if (s->timestamps && entry.stamped) {
    timespec stamp{static_cast<time_t>(entry.stamp_wall / 1000000000),
                   static_cast<long>(entry.stamp_wall % 1000000000)};
    pieces.push_back({SOL_SOCKET, SCM_TIMESTAMPNS, bytes_of(stamp)});
  }
  if (s->rxq_ovfl && entry.dropcount > 0) {
    pieces.push_back({SOL_SOCKET, SO_RXQ_OVFL, bytes_of(entry.dropcount)});
  }
  // The TTL of the datagram that brought the packet, or the ICMP error
  // behind an error-queue entry (ip_recv_error gives the control messages
  // of an entry of ICMP origin); none for an entry the kernel made.
  if (s->recvttl && !entry.stamped_at_read) {
    int ttl = entry.ttl;
    pieces.push_back({IPPROTO_IP, IP_TTL, bytes_of(ttl)});
  }
  if (entry.is_error) pieces.push_back(entry.error.control());
  if (message->msg_control != nullptr) {
    put_control(message, pieces);
  } else {
    message->msg_controllen = 0;
  }
  return static_cast<ssize_t>(size);
}

bool World::receiver_held() const {
  return clock_.now() < START + scenario_.receiver_held_until * MS;
}

bool World::socket_ready(const SocketState& s, short& events) const {
  events = 0;
  if (receiver_held()) return false;
  for (const Entry& e : s.normal) {
    if (e.visible <= clock_.now()) {
      events |= POLLIN;
      break;
    }
  }
  if (s.pending != 0 && s.pending_visible <= clock_.now()) events |= POLLERR;
  for (const Entry& e : s.errors) {
    if (e.visible <= clock_.now()) {
      events |= POLLERR;
      break;
    }
  }
  return events != 0;
}

int World::drop_capabilities() {
  Lock world(mutex_);
  seam_call("drop_capabilities");
  if (scenario_.drop_error != 0) {
    errno = scenario_.drop_error;
    return -1;
  }
  checker_.capabilities_dropped();
  return 0;
}

int World::poll(pollfd* fds, nfds_t count, int) {
  Lock world(mutex_);
  seam_call("poll");
  if (!receiver_polling_) {
    // From here on the receiver is a thread of the scenario: it runs until
    // it waits in this poll.
    receiver_polling_ = true;
    ++running_;
    quiet_.notify_all();
  }
  if (count != 2) {
    checker_.polls(static_cast<unsigned>(count), true, true);
    errno = EINVAL;
    return -1;
  }
  auto socket_open = [&] {
    auto s = sockets_.find(fds[0].fd);
    return s != sockets_.end() && !s->second.closed;
  };
  checker_.polls(2, socket_open(), eventfds_.count(fds[1].fd) != 0);
  if (polls_ < scenario_.poll_interruptions + scenario_.poll_failures) {
    errno = polls_++ < scenario_.poll_interruptions ? EINTR : ENOMEM;
    return -1;
  }
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    if (!socket_open()) {
      fds[0].revents = POLLNVAL;
      fds[1].revents = POLLIN;  // the receiver ends here
    } else {
      const SocketState& state = sockets_.find(fds[0].fd)->second;
      socket_ready(state, fds[0].revents);
      // POLLERR for the pending error itself (error-queue entries make it
      // too, and raise no pending error when of local origin).
      if ((fds[0].revents & POLLERR) != 0 && state.pending != 0 &&
          state.pending_visible <= clock_.now() && checker_.pending_error_reported()) {
        fds[1].revents = POLLIN;  // the receiver ends here
      }
    }
    auto e = eventfds_.find(fds[1].fd);
    if (e == eventfds_.end()) {
      fds[1].revents = POLLNVAL;
    } else if (e->second > 0) {
      fds[1].revents = POLLIN;
    }
    int ready = (fds[0].revents != 0) + (fds[1].revents != 0);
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
    checker_.polls(2, socket_open(), eventfds_.count(fds[1].fd) != 0);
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
  seam_call("eventfd");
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
  seam_call("write");
  if (fd == 2) {
    standard_error_.append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
  }
  auto e = eventfds_.find(fd);
  if (e == eventfds_.end() || size != sizeof(std::uint64_t)) {
    if (std::find(closed_fds_.begin(), closed_fds_.end(), fd) != closed_fds_.end()) {
      checker_.closed_descriptor_used("write on a closed descriptor");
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
  seam_call("close");
  if (auto s = sockets_.find(fd); s != sockets_.end() && !s->second.closed) {
    s->second.closed = true;
    closed_fds_.push_back(fd);
    return 0;
  }
  if (eventfds_.erase(fd) != 0) {
    closed_fds_.push_back(fd);
    return 0;
  }
  checker_.closed_descriptor_used("close of a descriptor that is not open: " + std::to_string(fd));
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

// A read of a clock takes its time, and a read of the wall clock may come
// late after the call began, as for a thread preempted in between.
int World::clock_gettime(clockid_t clock, timespec* now) {
  Lock world(mutex_);
  seam_call("clock_gettime");
  std::int64_t at;
  if (clock == CLOCK_REALTIME) {
    if (wall_reads_ < scenario_.preempted_ns.size()) pass(scenario_.preempted_ns[wall_reads_]);
    ++wall_reads_;
    at = clock_.now() + clock_.process_offset(clock_.now());
  } else {
    at = clock_.now();
  }
  checker_.clock_read(clock, clock_.now());
  pass(scenario_.clock_read_ns);
  now->tv_sec = static_cast<time_t>(at / 1000000000);
  now->tv_nsec = static_cast<long>(at % 1000000000);
  return 0;
}

namespace {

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

// Each call of the seam, in one form: to the member of the same name of the
// world in Slot, with the world's own allocations set apart. The slot's
// world is read without a lock: it is set before the slot's calls are
// handed out and cleared after the last one returned.
template <int Slot, auto Member>
struct ToWorld;
template <int Slot, typename Result, typename... Args, Result (World::*Member)(Args...)>
struct ToWorld<Slot, Member> {
  static Result call(Args... args) {
    OwnAllocations own;
    return (g_worlds[Slot]->*Member)(args...);
  }
};

// The one call the world does not answer: a forked child's own process id.
pid_t w_getpid() { return t_in_child ? OUR_PID + 1 : OUR_PID; }

template <int Slot>
constexpr SystemCalls calls_of_slot() {
  return {
      ToWorld<Slot, &World::socket>::call,
      ToWorld<Slot, &World::setsockopt>::call,
      ToWorld<Slot, &World::getsockopt>::call,
      ToWorld<Slot, &World::bind>::call,
      ToWorld<Slot, &World::getsockname>::call,
      ToWorld<Slot, &World::sendmsg>::call,
      ToWorld<Slot, &World::recvmsg>::call,
      ToWorld<Slot, &World::poll>::call,
      ToWorld<Slot, &World::eventfd>::call,
      ToWorld<Slot, &World::write>::call,
      ToWorld<Slot, &World::close>::call,
      ToWorld<Slot, &World::getrandom>::call,
      w_getpid,
      ToWorld<Slot, &World::clock_gettime>::call,
      ToWorld<Slot, &World::wait_until>::call,
      ToWorld<Slot, &World::notify_all>::call,
      ToWorld<Slot, &World::drop_capabilities>::call,
  };
}

template <int... Slots>
constexpr std::array<SystemCalls, WORLD_SLOTS> slot_calls(std::integer_sequence<int, Slots...>) {
  return {calls_of_slot<Slots>()...};
}

constexpr std::array<SystemCalls, WORLD_SLOTS> WORLD_CALLS =
    slot_calls(std::make_integer_sequence<int, WORLD_SLOTS>());

}  // namespace

const SystemCalls& world_calls(int slot) { return WORLD_CALLS[slot]; }

}  // namespace icmp::world
