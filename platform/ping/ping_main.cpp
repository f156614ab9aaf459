// The ping command: `ping HOST [-l SIZE] [-n COUNT]`. Sends COUNT echo
// requests of SIZE data bytes through the ICMP library, one second apart,
// shows a line for each and the statistics at the end (also after Ctrl-C).
//
// Exit status: 0 when at least one echo reply came, 1 when none did or the
// command line or host is wrong, 2 when no ICMP socket may be opened, 3
// (ping::OUTPUT_LOST_STATUS) when some of its lines could not be written,
// -1 (255) when a capability could not be put out of effect or given up
// (platform/privileges.h), before any request.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/icmp/icmp_api.h"
#include "platform/ping/ping_args.h"
#include "platform/ping/ping_report.h"
#include "platform/ping/ping_status.h"
#include "platform/privileges.h"
#include "platform/standard_streams.h"

namespace {

constexpr std::uint32_t REPLY_TIMEOUT_MS = 4000;
constexpr int CAPABILITY_FAILURE_STATUS = -1;
constexpr auto REQUEST_INTERVAL = std::chrono::seconds(1);
// Beyond the record and the echoed data, room for what the library may add
// for an ICMP error (an ICMP header's worth and more).
constexpr std::size_t REPLY_ROOM = 64;

using Clock = std::chrono::steady_clock;

// Set when a line could not be written: the pings go on, and the status
// says so at the end.
bool output_lost = false;

// Each line goes out whole and at once: the tracer's own lines and ours
// share one standard output, and a reader of a pipe sees each reply as it
// comes.
void print_line(const std::string& line) {
  if (std::fputs(line.c_str(), stdout) == EOF || std::fputc('\n', stdout) == EOF ||
      std::fflush(stdout) == EOF) {
    output_lost = true;
  }
}

void print_error(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

struct Target {
  IPAddr address = 0;
  std::string name;  // empty when the host was given as an address
};

// The host as an IPv4 address text (any form inet_addr(3) takes), else as a
// name through the system resolver, IPv4 only. False with the message shown
// when it is neither.
bool find_target(const std::string& host, Target& target) {
  in_addr parsed{};
  // inet_aton(3) takes what inet_addr takes, and also 255.255.255.255, which
  // inet_addr cannot tell from its error value. The C library's parser stops
  // at a blank and ignores the rest, so a word with one is no address.
  bool has_blank = host.find_first_of(" \t\n\v\f\r") != std::string::npos;
  if (!host.empty() && !has_blank && inet_aton(host.c_str(), &parsed) != 0) {
    target.address = parsed.s_addr;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  int error = host.empty() ? EAI_NONAME : getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (error != 0) {
    const char* why = error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error);
    print_error("ping: cannot find host " + ping::quoted(host) + ": " + why);
    return false;
  }
  target.address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  target.name = host;
  freeaddrinfo(found);
  return true;
}

// Ctrl-C ends a run early but still shows its statistics. SIGINT is blocked
// in every thread (the ICMP library's receiver thread takes the mask of the
// thread that calls IcmpCreateFile) and taken only in the wait between
// requests, so it never cuts into a send or a line being written.
sigset_t interrupt_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  return signals;
}

// Waits until `when`; true when Ctrl-C came first or is pending already.
bool interrupted_before(Clock::time_point when) {
  sigset_t signals = interrupt_signals();
  for (;;) {
    auto left = std::max(when - Clock::now(), Clock::duration::zero());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(seconds.count());
    timeout.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count());
    if (sigtimedwait(&signals, nullptr, &timeout) == SIGINT) return true;
    // sigtimedwait(2): EAGAIN is the time reached; EINTR another signal.
    if (errno == EAGAIN) return false;
  }
}

int run_pings(HANDLE icmp, const Target& target, const ping::PingArguments& arguments) {
  std::vector<unsigned char> data(arguments.size);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>('a' + i % 23);
  std::vector<unsigned char> reply_buffer(sizeof(ICMP_ECHO_REPLY) + arguments.size + REPLY_ROOM);
  const auto reply_size = static_cast<std::uint32_t>(reply_buffer.size());

  print_line(ping::opening_line(target.name, target.address, arguments.size));
  ping::PingStatistics statistics;
  Clock::time_point next_send = Clock::now();
  for (std::uint32_t request = 0; request < arguments.count; ++request) {
    // Requests go one interval apart counted from send to send, whatever
    // the answers took; one that waited out its time-out goes at once.
    if (interrupted_before(next_send)) break;
    next_send = Clock::now() + REQUEST_INTERVAL;
    // A call that gives 0 says why in the record; clear the last answer so
    // that it cannot be read again should a call leave the record as it was.
    std::memset(reply_buffer.data(), 0, sizeof(ICMP_ECHO_REPLY));
    ICMP_ECHO_REPLY reply{};
    std::uint32_t records = IcmpSendEcho(icmp, target.address, data.data(), arguments.size, nullptr,
                                         reply_buffer.data(), reply_size, REPLY_TIMEOUT_MS);
    int error = errno;
    std::memcpy(&reply, reply_buffer.data(), sizeof reply);
    // A request that could not be sent says why on standard error, beside
    // the line that stands for it.
    if (records == 0 && IcmpLastFailedCall()[0] != '\0') {
      print_error(std::string("ping: ") + IcmpLastFailedCall() + ": " + std::strerror(error));
    }
    ++statistics.sent;
    if (ping::is_echo_reply(records, reply)) statistics.add_reply(reply.RoundTripTime);
    print_line(ping::answer_line(records, reply));
  }
  for (const std::string& line : ping::statistics_lines(target.address, statistics)) {
    print_line(line);
  }
  return statistics.received != 0 ? 0 : 1;
}

int real_main(int argc, char** argv) {
  ping::ParsedArguments parsed =
      ping::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.error.empty()) {
    print_error(parsed.error);
    print_error(ping::USAGE_LINE);
    return 1;
  }
  Target target;
  if (!find_target(parsed.arguments.host, target)) return 1;

  sigset_t signals = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The capabilities that the socket needs are in effect for its opening
  // alone, and given up for good once it is open: nothing after it needs
  // one.
  std::string not_raised = platform::raise_socket_capabilities();
  if (!not_raised.empty()) {
    print_error("ping: " + not_raised);
    return CAPABILITY_FAILURE_STATUS;
  }
  HANDLE icmp = IcmpCreateFile();
  int error = errno;
  std::string failed_call = IcmpLastFailedCall();
  std::string not_dropped = platform::drop_capabilities();
  if (!not_dropped.empty()) {
    print_error("ping: " + not_dropped);
    return CAPABILITY_FAILURE_STATUS;
  }
  if (icmp == INVALID_HANDLE_VALUE) {
    if (failed_call == "socket" && (error == EACCES || error == EPERM)) {
      print_error(
          "ping: cannot open an ICMP socket: needs net.ipv4.ping_group_range to include your "
          "group, or CAP_NET_RAW (root)");
      return 2;
    }
    print_error("ping: " + failed_call + ": " + std::strerror(error));
    // The library's receiver thread could not give up its capabilities.
    return failed_call == "capset" ? CAPABILITY_FAILURE_STATUS : 2;
  }
  int status = run_pings(icmp, target, parsed.arguments);
  IcmpCloseHandle(icmp);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything reads a file or resolves a name: no capability is in
  // effect until the ICMP socket is opened.
  std::string not_lowered = platform::lower_capabilities();
  if (!not_lowered.empty()) {
    print_error("ping: " + not_lowered);
    return CAPABILITY_FAILURE_STATUS;
  }
  platform::hold_standard_streams();
  int status = real_main(argc, argv);
  return output_lost ? ping::OUTPUT_LOST_STATUS : status;
}
