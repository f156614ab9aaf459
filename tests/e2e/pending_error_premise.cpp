// What the ICMP library's simulated kernel assumes of a ping socket with
// IP_RECVERR, measured on a real one inside a network namespace made by
// pending_error_premise_test.sh: 198.18.0.1 is the namespace's own address,
// and 198.18.0.3, on the same link, never answers the neighbour's
// solicitation, so that the kernel sends this host a Host Unreachable for
// each request to it.
//   - Each ICMP error sets the pending error; a read of the normal queue
//     gives it in place of a packet and clears it; a read of the error
//     queue raises it again while another ICMP entry waits behind the one
//     taken, and clears it with the last. So a reader of the normal queue
//     meets it twice before the echo reply that waited all along.
//   - A send too long fails with EMSGSIZE and queues an entry of local
//     origin that raises no pending error, stamped when it is read rather
//     than when anything arrived.
// Exit status 0 when all holds; else 1, with what was seen.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/icmp/linux_errqueue.h"

namespace {

int g_fd = -1;
int g_failures = 0;

void expect(bool holds, const std::string& what) {
  if (!holds) {
    std::printf("not as assumed: %s\n", what.c_str());
    ++g_failures;
  }
}

ssize_t send_echo(const char* address, int sequence, std::size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, address, &to.sin_addr);
  std::vector<unsigned char> packet(size, 0);
  packet[0] = 8;  // echo request
  packet[7] = static_cast<unsigned char>(sequence);
  return sendto(g_fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

struct Read {
  ssize_t got = -1;
  int error = 0;
  int origin = -1;  // ee_origin of an error-queue entry
  bool stamped = false;
  timespec stamp{};
};

Read read_once(bool error_queue) {
  static unsigned char buffer[70000];
  alignas(cmsghdr) char control[512];
  iovec iov{buffer, sizeof buffer};
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  Read r;
  r.got = recvmsg(g_fd, &message, MSG_DONTWAIT | (error_queue ? MSG_ERRQUEUE : 0));
  if (r.got < 0) {
    r.error = errno;
    return r;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR) {
      sock_extended_err e;
      std::memcpy(&e, CMSG_DATA(c), sizeof e);
      r.origin = e.ee_origin;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      std::memcpy(&r.stamp, CMSG_DATA(c), sizeof r.stamp);
      r.stamped = true;
    }
  }
  return r;
}

std::string seen(const Read& r) {
  return r.got < 0 ? std::string("-1 ") + std::strerror(r.error)
                   : std::to_string(r.got) + " bytes, origin " + std::to_string(r.origin);
}

long long ns_of(const timespec& t) { return t.tv_sec * 1000000000LL + t.tv_nsec; }

}  // namespace

int main() {
  g_fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
  if (g_fd < 0) {
    std::printf("no ping socket: %s\n", std::strerror(errno));
    return 1;
  }
  int on = 1;
  setsockopt(g_fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  setsockopt(g_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);

  // The reply first, then three requests that each bring a Host Unreachable.
  expect(send_echo("198.18.0.1", 1, 16) == 16, "the send to this host goes");
  for (int i = 0; i < 3; ++i) expect(send_echo("198.18.0.3", 10 + i, 16) == 16, "a send goes");
  usleep(1500000);  // the neighbour's solicitation fails well within it
  struct Step {
    bool error_queue;
    ssize_t got;  // -1: fails with error
    int error;
  } steps[] = {
      {false, -1, EHOSTUNREACH},  // the pending error, in place of the reply
      {true, 16, 0},              // an entry; two more behind raise it again
      {false, -1, EHOSTUNREACH},  // so the normal queue gives it once more
      {true, 16, 0},              // raised again: one more behind
      {true, 16, 0},              // the last: cleared
      {false, 16, 0},             // the reply, which waited all along
      {false, -1, EAGAIN},
  };
  for (const Step& step : steps) {
    Read r = read_once(step.error_queue);
    bool holds = step.got < 0 ? r.got < 0 && r.error == step.error : r.got == step.got;
    if (step.error_queue && r.got >= 0) holds = holds && r.origin == SO_EE_ORIGIN_ICMP;
    expect(holds,
           std::string(step.error_queue ? "error queue" : "normal queue") + ": got " + seen(r));
  }

  // A datagram too long for IPv4 fails at once, and its entry is stamped
  // when read, long after the send.
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  ssize_t sent = send_echo("198.18.0.1", 2, 65520);
  expect(sent < 0 && errno == EMSGSIZE, "a send too long fails with EMSGSIZE");
  usleep(200000);
  Read normal = read_once(false);
  expect(normal.got < 0 && normal.error == EAGAIN,
         "a local entry raises no pending error: got " + seen(normal));
  Read local = read_once(true);
  expect(local.got >= 0 && local.origin == SO_EE_ORIGIN_LOCAL,
         "a local entry on the error queue: got " + seen(local));
  expect(local.stamped && ns_of(local.stamp) - ns_of(before) >= 150000000LL,
         "the local entry is stamped at its read, not its send");
  return g_failures == 0 ? 0 : 1;
}
