// A raw ICMP sender for the route lab: the flooders of flood.sh and
// foreign_errors.sh, and the foreign pinger of foreign_pinger.sh.
//
//   lab_pinger DEST IDENTIFIER FIRST COUNT SECONDS GAP_US [time-exceeded QUOTED_DEST]
//
// Sends echo requests (RFC 792) to DEST with the given identifier and the
// sequence numbers FIRST, FIRST+1, ..., FIRST+COUNT-1 (mod 65536), over and
// over, waiting at least GAP_US microseconds after each (0: as fast as the kernel
// takes them), until SECONDS have passed or it is sent SIGTERM or SIGINT.
// Then prints "sent N failed M" and exits 0. With "time-exceeded" it sends
// DEST Time Exceeded messages instead, each quoting such an echo request as
// DEST would have sent it to QUOTED_DEST, as a router on the way would.
//
// DEST must be a lab address (198.18.0.0/15) and SECONDS at most 60, so that
// a stray or forgotten sender stays inside the lab and stops by itself. It
// reads nothing: its socket's ICMP filter drops every type before it is
// queued (raw(7), ICMP_FILTER).
#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr std::uint32_t LAB_NETWORK = 0xC6120000;  // 198.18.0.0
constexpr std::uint32_t LAB_MASK = 0xFFFE0000;     // /15
constexpr long MAX_SECONDS = 60;
constexpr std::size_t DATA_SIZE = 32;

volatile std::sig_atomic_t g_stop = 0;

void stop(int) { g_stop = 1; }

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "lab_pinger: %s\nusage: lab_pinger DEST IDENTIFIER FIRST COUNT SECONDS GAP_US "
               "[time-exceeded QUOTED_DEST]\n",
               why);
  std::exit(2);
}

// A whole unsigned number in [0, max], decimal or 0x hexadecimal.
unsigned long number(const char* text, unsigned long max, const char* what) {
  char* end = nullptr;
  errno = 0;
  unsigned long value = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > max) {
    usage((std::string(what) + " must be a number from 0 to " + std::to_string(max)).c_str());
  }
  return value;
}

std::uint16_t checksum(const std::uint8_t* bytes, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (size % 2) sum += bytes[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && argc != 9) usage("six or eight arguments wanted");
  bool time_exceeded = argc == 9;
  in_addr quoted_to{};
  if (time_exceeded && (std::strcmp(argv[7], "time-exceeded") != 0 ||
                        inet_pton(AF_INET, argv[8], &quoted_to) != 1)) {
    usage("the seventh argument is time-exceeded, the eighth a dotted IPv4 address");
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) usage("DEST must be a dotted IPv4 address");
  if ((ntohl(to.sin_addr.s_addr) & LAB_MASK) != LAB_NETWORK) {
    usage("DEST must be a lab address, in 198.18.0.0/15");
  }
  auto identifier = static_cast<std::uint16_t>(number(argv[2], 0xFFFF, "IDENTIFIER"));
  auto first = static_cast<std::uint16_t>(number(argv[3], 0xFFFF, "FIRST"));
  unsigned long count = number(argv[4], 0x10000, "COUNT");
  if (count == 0) usage("COUNT must be at least 1");
  long seconds = static_cast<long>(number(argv[5], MAX_SECONDS, "SECONDS"));
  auto gap = std::chrono::microseconds(number(argv[6], 1000000, "GAP_US"));

  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) {
    std::perror("lab_pinger: raw ICMP socket");
    return 1;
  }
  icmp_filter filter{};
  filter.data = ~0U;
  if (setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
    std::perror("lab_pinger: ICMP_FILTER");
    return 1;
  }
  // The gaps are short: no timer slack on top of them (prctl(2)).
  prctl(PR_SET_TIMERSLACK, 1UL);
  std::signal(SIGTERM, stop);
  std::signal(SIGINT, stop);

  // The echo request, or a Time Exceeded that quotes one: its IP header
  // (RFC 791, from DEST to QUOTED_DEST, TTL 1) and the first 8 bytes of its
  // data, the ICMP header (RFC 792).
  constexpr std::size_t QUOTE = 20 + 8;
  std::uint8_t buffer[8 + QUOTE + DATA_SIZE] = {};
  std::uint8_t* echo = time_exceeded ? buffer + 8 + 20 : buffer;
  std::size_t size = time_exceeded ? 8 + QUOTE : 8 + DATA_SIZE;
  echo[0] = ICMP_ECHO;
  echo[4] = static_cast<std::uint8_t>(identifier >> 8);
  echo[5] = static_cast<std::uint8_t>(identifier & 0xFF);
  if (time_exceeded) {
    buffer[0] = ICMP_TIME_EXCEEDED;
    std::uint8_t* ip = buffer + 8;
    ip[0] = 0x45;
    ip[3] = 20 + 8 + DATA_SIZE;  // the request's whole length, as it left
    ip[8] = 1;
    ip[9] = IPPROTO_ICMP;
    std::memcpy(ip + 12, &to.sin_addr, 4);
    std::memcpy(ip + 16, &quoted_to, 4);
    std::uint16_t sum = checksum(ip, 20);
    ip[10] = static_cast<std::uint8_t>(sum >> 8);
    ip[11] = static_cast<std::uint8_t>(sum & 0xFF);
  } else {
    std::memset(buffer + 8, 'L', DATA_SIZE);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  unsigned long long sent = 0, failed = 0;
  unsigned long step = 0;
  while (!g_stop) {
    // At full rate the clock is read every 256 requests only, so that it
    // costs nothing.
    if ((gap.count() > 0 || (sent + failed) % 256 == 0) &&
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    auto sequence = static_cast<std::uint16_t>(first + step);
    step = (step + 1) % count;
    echo[6] = static_cast<std::uint8_t>(sequence >> 8);
    echo[7] = static_cast<std::uint8_t>(sequence & 0xFF);
    buffer[2] = buffer[3] = 0;
    std::uint16_t sum = checksum(buffer, size);
    buffer[2] = static_cast<std::uint8_t>(sum >> 8);
    buffer[3] = static_cast<std::uint8_t>(sum & 0xFF);
    if (sendto(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(size)) {
      ++sent;
    } else {
      ++failed;  // ENOBUFS and the like under the flood: the next one goes on
    }
    if (gap.count() > 0) std::this_thread::sleep_for(gap);
  }
  std::printf("sent %llu failed %llu\n", sent, failed);
  close(fd);
  return 0;
}
