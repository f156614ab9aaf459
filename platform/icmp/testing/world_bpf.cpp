// The classic BPF interpreter of the world (icmp_world.h, filter_keeps):
// the statements the library's answer filter uses, run as the kernel runs
// them on a raw socket's arriving datagram (socket(7), SO_ATTACH_FILTER;
// the kernel's Documentation/networking/filter.rst). A load past the end of
// the packet ends the program with 0, which drops the packet.
#include <linux/filter.h>

#include <cstdint>
#include <vector>

#include "platform/icmp/testing/icmp_world.h"

namespace icmp::world {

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

}  // namespace icmp::world
