// The ICMP library's simulated world held against the real kernel: every
// scenario below runs in the world (platform/icmp/testing/icmp_world.h) and
// on the kernel, and the two outcomes must agree call by call.
//
//   icmp_world_matches_kernel plan FILE
//     writes the far side's plan (tests/lab/icmp_far_side.py): what comes
//     back for each request, by its TTL, which tells the calls apart;
//   icmp_world_matches_kernel compare datagram|raw
//     runs every scenario in the world over that socket kind, then on the
//     kernel, with the library's own calls but for what the scenario's
//     reading side does (a receiver held off, a thread that wakes late),
//     while the far side answers from the other namespace; and compares.
//     The socket the kernel gives must be of that kind
//     (icmp_world_matches_kernel.sh sets ping_group_range for it).
//
// Compared for every call: its return, the record's status, answering
// address and TTL, the echoed data, errno and the failed call it names, and
// how many attempts its send took (so that a pending error the kernel
// raises, or does not, shows); its round trip within what the timing of a
// real network allows (ROUND_TRIP_SLACK_MS more than the world's, never
// less); and for the run the open and what the library wrote to standard
// error. The world's checker judges its run as it judges every run. Any
// difference fails, whichever side is wrong. Exit status 0 when all agree,
// 1 otherwise. The kernel run is meant to run at a real-time priority, as
// the far side is, so that no send comes late enough to meet, or to miss,
// an answer that the scenario places 10 ms away.
//
// Each call's request carries a TTL of its own, across all scenarios, and
// the world's request data. A flood before a raw socket's filters
// (Scenario::flood_before_filters) is asked of the far side by a request of
// FLOOD_TTL that the kernel run sends on the new socket before the library
// sets its filters, and lets land. Timings leave the far side a margin
// (TIMING_MARGIN_MS) wherever an answer is meant to come before or after a
// moment, so that a busy machine cannot turn one into the other.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp/icmp_api.h"
#include "platform/icmp/icmp_socket.h"
#include "platform/icmp/icmp_system.h"
#include "platform/icmp/testing/icmp_world.h"

namespace {

using namespace icmp::world;
using icmp::SocketKind;

constexpr std::uint32_t ROUND_TRIP_SLACK_MS = 25;
constexpr Millis TIMING_MARGIN_MS = 50;
// The TTL of the answers, other than the world's default, so that a TTL
// taken from the wrong place shows.
constexpr std::uint8_t ANSWER_TTL = 57;
// What the world fills a reply buffer with before the call, and so does the
// kernel run: a call that writes no record leaves it.
constexpr std::uint8_t UNWRITTEN = 0xEE;
constexpr std::uint8_t FLOOD_TTL = 254;
constexpr int FLOOD = 2000;
constexpr auto FLOOD_LANDS = std::chrono::milliseconds(300);

struct Named {
  std::string name;
  Scenario scenario;
};

// Calls with TTLs of their own, 1 up, across every scenario.
class Calls {
 public:
  Call make(std::uint32_t timeout_ms, std::vector<Answer> answers, Millis start_after = 0) {
    Call call;
    call.ttl = next_++;
    call.timeout_ms = timeout_ms;
    call.answers = std::move(answers);
    call.start_after = start_after;
    return call;
  }

 private:
  std::uint8_t next_ = 1;
};

Answer answer(Message message, Millis delay, Node from = Node::kRouter) {
  Answer a;
  a.message = message;
  a.from = message.type == 0 ? Node::kDestination : from;
  a.ttl = ANSWER_TTL;
  a.delay = delay;
  return a;
}

Answer forged(Answer a, Forgery forgery, int copies = 1) {
  a.forgery = forgery;
  a.copies = copies;
  return a;
}

std::vector<Named> scenarios() {
  Calls calls;
  std::vector<Named> all;
  {
    // A trace's worth of calls at once, one for each row of the kernel
    // table, each answered by its row's message.
    Scenario s;
    for (const KernelRow& row : kernel_table()) {
      s.callers.push_back({{calls.make(500, {answer(row.message, 20)})}});
    }
    all.push_back({"every row of the kernel table answers a call of its own, all at once", s});
  }
  {
    // Row by row, 80 ms apart: its message comes 10 ms after its call's
    // send and raises the pending error (where the row says it does), which
    // the next call's send meets 10 ms later, since the receiver is held off
    // and reads nothing; that call, its time up 40 ms after its send, reads
    // for itself what waits ahead of its own answer, and nothing else
    // happens within 10 ms of anything.
    Scenario s;
    Millis at = 0;
    for (const KernelRow& row : kernel_table()) {
      if (row.message.type == 0) continue;
      s.callers.push_back({{calls.make(3000, {answer(row.message, 10)}, at)}});
      s.callers.push_back({{calls.make(40, {answer(ECHO_REPLY, 10)}, at + 20)}});
      at += 80;
    }
    s.receiver_held_until = at + 200;
    all.push_back({"each row's pending error meets the next send, the receiver held off", s});
  }
  {
    // The receiver held off: Time Exceeded for three calls wait on the
    // error queue, raising the pending error, ahead of two calls' own
    // answers, an echo reply and a Time Exceeded, which they read late.
    Scenario s;
    s.receiver_held_until = 400;
    for (Millis delay : {20, 30, 40}) {
      s.callers.push_back({{calls.make(600, {answer(TIME_EXCEEDED, delay)})}});
    }
    s.callers.push_back({{calls.make(150, {answer(ECHO_REPLY, 60)})}});
    s.callers.push_back({{calls.make(150, {answer(TIME_EXCEEDED, 70)})}});
    all.push_back({"pending errors and other calls' entries ahead of a late read", s});
  }
  {
    // Copies the network made: read by the receiver, and by a late read.
    Scenario s;
    s.callers.push_back({{calls.make(300, {forged(answer(ECHO_REPLY, 30), Forgery::kNone, 2)})}});
    s.callers.push_back(
        {{calls.make(300, {forged(answer(TIME_EXCEEDED, 40), Forgery::kNone, 3)})}});
    Scenario late = s;
    late.callers.clear();
    late.receiver_held_until = 150;
    late.callers.push_back({{calls.make(80, {forged(answer(ECHO_REPLY, 10), Forgery::kNone, 2)})}});
    late.callers.push_back(
        {{calls.make(80, {forged(answer(TIME_EXCEEDED, 20), Forgery::kNone, 2)})}});
    all.push_back({"an answer in copies counts once, with the first", s});
    all.push_back({"an answer in copies read late counts once, with the first", late});
  }
  {
    // Answers a margin before and after the deadline; read by the receiver,
    // by a late read, and by a thread that wakes late.
    Scenario s;
    constexpr std::uint32_t TIMEOUT = 200;
    for (Message m : {ECHO_REPLY, TIME_EXCEEDED}) {
      s.callers.push_back({{calls.make(TIMEOUT, {answer(m, TIMEOUT - TIMING_MARGIN_MS)})}});
      s.callers.push_back({{calls.make(TIMEOUT, {answer(m, TIMEOUT + TIMING_MARGIN_MS)})}});
    }
    Call oversleeps = calls.make(TIMEOUT, {answer(ECHO_REPLY, TIMEOUT - TIMING_MARGIN_MS)});
    oversleeps.wakes_late = 100;
    s.callers.push_back({{oversleeps}});
    all.push_back({"answers just before and just after the deadline", s});
    Scenario held = s;
    held.receiver_held_until = 2 * TIMEOUT;
    for (Caller& caller : held.callers) caller.calls[0].ttl = calls.make(0, {}).ttl;
    all.push_back({"answers just before and just after the deadline, the receiver held off", held});
  }
  {
    // A close while calls wait: the one answered before it keeps its
    // answer, the others return at once, and what comes after the close
    // answers nothing.
    Scenario s;
    s.close_at = 150;
    s.callers.push_back({{calls.make(1000, {answer(ECHO_REPLY, 150 - TIMING_MARGIN_MS)})}});
    s.callers.push_back({{calls.make(1000, {answer(ECHO_REPLY, 150 + TIMING_MARGIN_MS)})}});
    s.callers.push_back({{calls.make(1000, {answer(TIME_EXCEEDED, 150 + TIMING_MARGIN_MS)})}});
    s.callers.push_back({{calls.make(1000, {})}});
    all.push_back({"a close cuts the waiting calls short, and an answer after it is none", s});
  }
  {
    // Forgeries of every kind, by the hundred where the filters or the
    // kernel must drop them, ahead of the true answer; and a call that
    // gets only forgeries.
    Scenario s;
    auto forgeries = [](Millis from) {
      return std::vector<Answer>{
          forged(answer(ECHO_REPLY, from), Forgery::kIdentifier, 100),
          forged(answer(TIME_EXCEEDED, from + 2), Forgery::kIdentifier, 100),
          forged(answer(ECHO_REPLY, from + 4), Forgery::kSequence),
          forged(answer(TIME_EXCEEDED, from + 6), Forgery::kSequence),
          forged(answer(TIME_EXCEEDED, from + 8), Forgery::kDestination),
          forged(answer(PORT_UNREACHABLE, from + 10), Forgery::kChecksum),
          forged(answer(ECHO_REPLY, from + 12), Forgery::kChecksum),
          forged(answer(ECHO_REPLY, from + 14), Forgery::kDestination),
      };
    };
    std::vector<Answer> then_true = forgeries(10);
    Answer cut = answer(ECHO_REPLY, 26);
    cut.cut = true;
    then_true.push_back(cut);
    Answer elsewhere = answer(ECHO_REPLY, 28);
    elsewhere.from = Node::kElsewhere;
    then_true.push_back(elsewhere);
    then_true.push_back(answer(ECHO_REPLY, 40));
    s.callers.push_back({{calls.make(300, then_true)}});
    s.callers.push_back({{calls.make(300, forgeries(10))}});
    all.push_back({"forged answers, by the hundred, answer nothing", s});
  }
  {
    // Request data of several sizes, echoed into reply buffers that hold
    // it whole, cut it, hold none of it, or hold no record at all.
    Scenario s;
    const std::pair<std::uint16_t, std::uint32_t> sizes[] = {
        {0, 60}, {8, 60}, {32, 60}, {200, 300}, {200, 100}, {32, 28}, {32, 20}};
    for (auto [data_size, reply_size] : sizes) {
      Call call = calls.make(300, {answer(ECHO_REPLY, 10)});
      call.data_size = data_size;
      call.reply_size = reply_size;
      s.callers.push_back({{call}});
    }
    all.push_back({"request data of several sizes, echoed into buffers that cut it", s});
  }
  {
    // Other pingers' echo replies by the thousand fill a raw socket's queue
    // before its filters are in place: what it drops then is no loss of an
    // answer, and the calls after go as ever. (A datagram socket has no
    // such moment.)
    Scenario s;
    s.flood_before_filters = FLOOD;
    s.callers.push_back({{calls.make(300, {answer(ECHO_REPLY, 20)})}});
    s.callers.push_back({{calls.make(300, {answer(TIME_EXCEEDED, 30)})}});
    all.push_back({"a flood before a raw socket's filters is no loss of answers", s});
  }
  return all;
}

// ---------------------------------------------------------------------------
// The far side's plan

const char* forgery_name(Forgery forgery) {
  switch (forgery) {
    case Forgery::kNone:
      return "none";
    case Forgery::kSequence:
      return "sequence";
    case Forgery::kIdentifier:
      return "identifier";
    case Forgery::kDestination:
      return "destination";
    case Forgery::kChecksum:
      return "checksum";
  }
  return "none";
}

std::string dotted(IPAddr address) {
  in_addr a{address};
  return inet_ntoa(a);
}

int write_plan(const char* path) {
  std::ofstream out(path);
  out << "# TTL DELAY_MS TYPE CODE FROM ANSWER_TTL COPIES FORGERY CUT\n";
  out << "# the flood before a raw socket's filters: other pingers' echo replies\n";
  for (int i = 0; i < FLOOD; ++i) {
    out << int(FLOOD_TTL) << " 0 0 0 " << dotted(elsewhere_address()) << " 61 1 identifier 0\n";
  }
  for (const Named& named : scenarios()) {
    out << "# " << named.name << "\n";
    for (const Caller& caller : named.scenario.callers) {
      for (const Call& call : caller.calls) {
        for (const Answer& a : call.answers) {
          out << int(call.ttl) << ' ' << a.delay << ' ' << int(a.message.type) << ' '
              << int(a.message.code) << ' ' << dotted(sender_of(a)) << ' ' << int(a.ttl) << ' '
              << a.copies << ' ' << forgery_name(a.forgery) << ' ' << (a.cut ? 1 : 0) << '\n';
        }
      }
    }
  }
  return out ? 0 : 1;
}

// ---------------------------------------------------------------------------
// The kernel's run

// What the scenario's reading side does to the library's own calls: the
// receiver's wait for traffic sees nothing (but the stop signal) until the
// scenario holds it off no longer, and a call's thread sleeps its late
// wake past each deadline; and what the library writes to standard error.
struct KernelRun {
  const Scenario* scenario = nullptr;
  icmp::Clock::time_point start;
  std::mutex mutex;
  std::string standard_error;
};
KernelRun g_run;
thread_local const Call* t_call = nullptr;
thread_local int t_attempts = 0;

const icmp::SystemCalls& real() { return icmp::real_system_calls(); }

int held_poll(pollfd* fds, nfds_t count, int timeout_ms) {
  auto held_until = g_run.start + std::chrono::milliseconds(g_run.scenario->receiver_held_until);
  for (;;) {
    auto now = icmp::now(real());
    if (now >= held_until || count != 2) break;
    pollfd stop = fds[1];
    stop.revents = 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(held_until - now).count();
    int got = ::poll(&stop, 1, static_cast<int>(left));
    if (got < 0) return got;
    if (got > 0) {
      fds[0].revents = 0;
      fds[1].revents = stop.revents;
      return 1;
    }
  }
  return ::poll(fds, count, timeout_ms);
}

bool late_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     icmp::Clock::time_point deadline) {
  if (t_call != nullptr && deadline != icmp::Clock::time_point::max()) {
    deadline += std::chrono::milliseconds(t_call->wakes_late);
  }
  return real().wait_until(cv, lock, deadline);
}

ssize_t counted_sendmsg(int fd, const msghdr* message, int flags) {
  ++t_attempts;
  return ::sendmsg(fd, message, flags);
}

// The raw socket, right after it opened and before the library sets its
// filters: the far side is asked for the flood, which lands meanwhile.
int flooded_socket(int domain, int type, int protocol) {
  int fd = ::socket(domain, type, protocol);
  if (fd < 0 || (type & 0xf) != SOCK_RAW || g_run.scenario->flood_before_filters == 0) return fd;
  std::uint8_t request[8] = {8, 0, 0, 0, 0x5a, 0x5a, 0, 1};
  std::uint16_t sum = icmp::internet_checksum(request);
  std::memcpy(&request[2], &sum, sizeof sum);
  int ttl = FLOOD_TTL;
  setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = destination_address();
  sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  std::this_thread::sleep_for(FLOOD_LANDS);
  return fd;
}

ssize_t kept_write(int fd, const void* data, size_t size) {
  if (fd != 2) return ::write(fd, data, size);
  std::lock_guard<std::mutex> lock(g_run.mutex);
  g_run.standard_error.append(static_cast<const char*>(data), size);
  return static_cast<ssize_t>(size);
}

icmp::SystemCalls kernel_calls() {
  icmp::SystemCalls calls = real();
  calls.poll = held_poll;
  calls.wait_until = late_wait_until;
  calls.write = kept_write;
  calls.sendmsg = counted_sendmsg;
  calls.socket = flooded_socket;
  return calls;
}
const icmp::SystemCalls KERNEL_CALLS = kernel_calls();

Millis since(icmp::Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(icmp::now(real()) - start).count();
}

// Runs scenario on the kernel; false, with a message, where the socket is
// not of kind or cannot be opened.
bool run_on_kernel(const Scenario& scenario, SocketKind kind, Outcome& outcome) {
  g_run.scenario = &scenario;
  g_run.standard_error.clear();
  // The scenario's time starts with the open, as the world's does: the
  // receiver is held off from its first wait.
  g_run.start = icmp::now(real());
  icmp::set_system_calls(&KERNEL_CALLS);
  HANDLE handle = IcmpCreateFile();
  icmp::set_system_calls(nullptr);
  outcome.opened = handle != INVALID_HANDLE_VALUE;
  if (!outcome.opened) {
    std::fprintf(stderr, "IcmpCreateFile failed: %s: %s\n", IcmpLastFailedCall(),
                 std::strerror(errno));
    return false;
  }
  if (static_cast<icmp::Handle*>(handle)->kind != kind) {
    std::fprintf(stderr, "the kernel gave the other kind of socket\n");
    IcmpCloseHandle(handle);
    return false;
  }
  outcome.results.assign(scenario.callers.size(), {});
  std::vector<std::thread> threads;
  for (std::size_t c = 0; c < scenario.callers.size(); ++c) {
    outcome.results[c].resize(scenario.callers[c].calls.size());
    threads.emplace_back([&, c] {
      auto previous = g_run.start;
      for (std::size_t k = 0; k < scenario.callers[c].calls.size(); ++k) {
        const Call& call = scenario.callers[c].calls[k];
        std::this_thread::sleep_until(previous + std::chrono::milliseconds(call.start_after));
        std::vector<std::uint8_t> data = request_data(k, call.data_size);
        std::vector<std::uint8_t> buffer(call.reply_size, UNWRITTEN);
        IP_OPTION_INFORMATION options{call.ttl, 0, 0, 0, nullptr};
        CallResult& result = outcome.results[c][k];
        result.started = since(g_run.start);
        t_call = &call;
        t_attempts = 0;
        errno = EDOM;
        result.records = IcmpSendEcho(handle, destination_address(), data.data(), call.data_size,
                                      &options, buffer.data(), call.reply_size, call.timeout_ms);
        result.error = errno;
        result.attempts = t_attempts;
        t_call = nullptr;
        result.failed_call = IcmpLastFailedCall();
        previous = icmp::now(real());
        result.returned = since(g_run.start);
        if (call.reply_size >= sizeof(ICMP_ECHO_REPLY)) {
          std::memcpy(&result.reply, buffer.data(), sizeof result.reply);
          std::size_t offset = result.reply.DataOffset, size = result.reply.DataSize;
          if (result.records != 0 && offset + size <= call.reply_size) {
            result.data.assign(buffer.begin() + static_cast<long>(offset),
                               buffer.begin() + static_cast<long>(offset + size));
          }
        }
      }
    });
  }
  if (scenario.close_at) {
    std::this_thread::sleep_until(g_run.start + std::chrono::milliseconds(*scenario.close_at));
    IcmpCloseHandle(handle);
  }
  for (std::thread& thread : threads) thread.join();
  if (!scenario.close_at) IcmpCloseHandle(handle);
  std::lock_guard<std::mutex> lock(g_run.mutex);
  outcome.standard_error = g_run.standard_error;
  return true;
}

// Waits until the far side has sent the last answer of scenario, so that
// none comes during the next one.
void let_answers_pass(const Scenario& scenario) {
  Millis last = 0;
  for (const Caller& caller : scenario.callers) {
    Millis start = 0;
    for (const Call& call : caller.calls) {
      start += call.start_after;
      for (const Answer& a : call.answers) last = std::max(last, start + a.delay + a.copies);
      start += call.timeout_ms;
    }
  }
  std::this_thread::sleep_until(g_run.start + std::chrono::milliseconds(last + 100));
}

// ---------------------------------------------------------------------------
// The comparison

std::string describe(const CallResult& r) {
  char line[256];
  std::snprintf(line, sizeof line,
                "records %u, status %u, from %s, TTL %u, %zu bytes, round trip %u ms, %d attempts, "
                "errno %d%s%s",
                r.records, r.reply.Status, dotted(r.reply.Address).c_str(), r.reply.Options.Ttl,
                r.data.size(), r.reply.RoundTripTime, r.attempts, r.error,
                r.failed_call.empty() ? "" : ", failed call ", r.failed_call.c_str());
  return line;
}

bool same(const CallResult& world, const CallResult& kernel) {
  if (world.records != kernel.records || world.reply.Status != kernel.reply.Status ||
      world.error != kernel.error || world.failed_call != kernel.failed_call ||
      world.attempts != kernel.attempts) {
    return false;
  }
  if (world.records == 0) return true;
  return world.reply.Address == kernel.reply.Address &&
         world.reply.Options.Ttl == kernel.reply.Options.Ttl && world.data == kernel.data &&
         kernel.reply.RoundTripTime >= world.reply.RoundTripTime &&
         kernel.reply.RoundTripTime <= world.reply.RoundTripTime + ROUND_TRIP_SLACK_MS;
}

int compare(SocketKind kind) {
  int differences = 0;
  for (const Named& named : scenarios()) {
    Scenario world_scenario = named.scenario;
    if (kind == SocketKind::kRaw) world_scenario.datagram_error = EACCES;
    Outcome world = run(world_scenario);
    Outcome kernel;
    if (!run_on_kernel(named.scenario, kind, kernel)) return 2;
    let_answers_pass(named.scenario);
    int before = differences;
    for (const Violation& v : world.violations) {
      std::printf("  the world's checker: %s\n", v.text().c_str());
      ++differences;
    }
    if (world.opened != kernel.opened || world.standard_error != kernel.standard_error) {
      std::printf("  the run: world %s, '%s'; kernel %s, '%s'\n",
                  world.opened ? "opened" : "not opened", world.standard_error.c_str(),
                  kernel.opened ? "opened" : "not opened", kernel.standard_error.c_str());
      ++differences;
    }
    for (std::size_t c = 0; c < named.scenario.callers.size(); ++c) {
      for (std::size_t k = 0; k < named.scenario.callers[c].calls.size(); ++k) {
        const CallResult& w = world.results[c][k];
        const CallResult& r = kernel.results[c][k];
        if (same(w, r)) continue;
        const Call& call = named.scenario.callers[c].calls[k];
        std::printf("  call of TTL %u (caller %zu, call %zu):\n    world:  %s\n    kernel: %s\n",
                    call.ttl, c, k, describe(w).c_str(), describe(r).c_str());
        ++differences;
      }
    }
    std::printf("%s %s\n", differences == before ? "ok  " : "FAIL", named.name.c_str());
    std::fflush(stdout);
  }
  return differences == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "plan") == 0) return write_plan(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "compare") == 0) {
    if (std::strcmp(argv[2], "datagram") == 0) return compare(SocketKind::kDatagram);
    if (std::strcmp(argv[2], "raw") == 0) return compare(SocketKind::kRaw);
  }
  std::fprintf(stderr, "usage: %s plan FILE | compare datagram|raw\n", argv[0]);
  return 2;
}
