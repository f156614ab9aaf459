// packet_floor DESTINATION
//
// The least program that makes the trace's schedule and its packets: the
// platform floor's thread starts, pauses and wait (platform/threads.h, the
// program's own numbers), and in each thread one ICMP datagram socket of its
// own (a ping socket, icmp(7)), one echo request to DESTINATION with its
// probe's TTL and the probe's data, one poll for the answer for as long as a
// probe waits for one, and one read of what the poll found: the echo reply,
// or the Time Exceeded that the socket's error queue holds (ip(7),
// IP_RECVERR). The kernel sets each socket's identifier and the checksum.
// Needs the datagram socket open to the caller's group
// (net.ipv4.ping_group_range). Prints nothing unless a call fails, and then
// says which and exits 1; bench/run.sh times it as it times the program, and
// the program's CPU time is judged against it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/threads.h"
#include "probe/hop_table.h"
#include "probe/icmp_binding.h"
#include "probe/probe_scheduler.h"

namespace {

constexpr int STARTS = MAX_HOPS * PROBES_PER_HOP;

in_addr destination{};
std::atomic<int> failures{0};

void fail(const char* call) {
  std::fprintf(stderr, "packet_floor: %s: %s\n", call, std::strerror(errno));
  ++failures;
}

void probe(void* argument) {
  int start = static_cast<int>(reinterpret_cast<std::uintptr_t>(argument));
  int ttl = start / PROBES_PER_HOP + 1;
  int on = 1;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    fail("socket");
    platform::_endthread();
  }
  if (::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) fail("setsockopt IP_TTL");
  if (::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on) != 0) fail("setsockopt IP_RECVERR");
  unsigned char request[sizeof(icmphdr) + REQUEST_DATA_SIZE];
  std::memset(request, REQUEST_DATA_BYTE, sizeof request);
  icmphdr header{};
  header.type = ICMP_ECHO;
  header.un.echo.sequence = htons(static_cast<std::uint16_t>(start));
  std::memcpy(request, &header, sizeof header);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr = destination;
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
    fail("sendto");
  } else {
    pollfd waiting{fd, POLLIN, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(ECHO_TIMEOUT_MS));
    unsigned char answer[1024];
    unsigned char control[512];
    iovec part{answer, sizeof answer};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (ready < 0) {
      fail("poll");
    } else if (ready > 0 &&
               ::recvmsg(fd, &message, (waiting.revents & POLLERR) != 0 ? MSG_ERRQUEUE : 0) < 0) {
      fail("recvmsg");
    }
  }
  ::close(fd);
  platform::_endthread();
}

int real_main(int argc, char** argv) {
  if (argc != 2 || ::inet_pton(AF_INET, argv[1], &destination) != 1) {
    std::fprintf(stderr, "usage: packet_floor DESTINATION (a dotted IPv4 address)\n");
    return 2;
  }
  std::uintptr_t threads[STARTS];
  for (int k = 0; k < STARTS; ++k) {
    threads[k] = platform::_beginthread(probe, 0, reinterpret_cast<void*>(std::uintptr_t(k)));
    platform::Sleep(PROBE_START_SPACING_MS);
  }
  platform::wait_for_threads(threads, STARTS);
  for (std::uintptr_t thread : threads) {
    if (thread == platform::THREAD_START_FAILED) {
      std::fprintf(stderr, "packet_floor: a thread could not start\n");
      return 1;
    }
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return real_main(argc, argv); }
