#include "platform/privileges.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "tests/audit_arch.h"

namespace {

// The capability sets of the calling thread, by their names in
// /proc/thread-self/status (proc(5)), as numbers.
std::map<std::string, std::uint64_t> own_capability_sets() {
  std::map<std::string, std::uint64_t> sets;
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    for (const char* name : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
      std::string prefix = std::string(name) + ":\t";
      if (line.rfind(prefix, 0) == 0)
        sets[name] = std::stoull(line.substr(prefix.size()), nullptr, 16);
    }
  }
  return sets;
}

const std::map<std::string, std::uint64_t> NO_CAPABILITY = {
    {"CapInh", 0}, {"CapPrm", 0}, {"CapEff", 0}, {"CapAmb", 0}};

constexpr std::uint64_t SOCKET_CAPABILITIES =
    (std::uint64_t{1} << CAP_NET_RAW) | (std::uint64_t{1} << CAP_NET_ADMIN);

bool holds_any(const std::map<std::string, std::uint64_t>& sets) { return sets != NO_CAPABILITY; }

#ifdef HOPTRACE_AUDIT_ARCH
// Makes every later capset(2) of the calling thread, and of threads it
// starts, fail with EPERM, as a sandbox's seccomp filter does; the other
// threads of the process are left alone (seccomp(2) without TSYNC). Empty
// on success, else the call that failed and why.
std::string refuse_capset_in_this_thread() {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, HOPTRACE_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_capset, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // no_new_privs is the thread's own too: a filter without CAP_SYS_ADMIN
  // needs it (prctl(2)).
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    return std::string("prctl PR_SET_NO_NEW_PRIVS: ") + std::strerror(errno);
  }
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    return std::string("prctl PR_SET_SECCOMP: ") + std::strerror(errno);
  }
  return "";
}
#endif

// Each on a thread of its own, so that the test process keeps what it holds
// (root's full sets in CI, where this is the case that counts).
TEST(Capabilities, AreOutOfEffectUntilRaisedForTheSocketAndThenGoneFromEverySet) {
  std::string lowered, raised, dropped;
  std::map<std::string, std::uint64_t> before, low, high, gone, started_later;
  std::thread([&] {
    before = own_capability_sets();
    lowered = platform::lower_capabilities();
    low = own_capability_sets();
    raised = platform::raise_socket_capabilities();
    high = own_capability_sets();
    dropped = platform::drop_capabilities();
    gone = own_capability_sets();
    std::thread([&] { started_later = own_capability_sets(); }).join();
  }).join();
  EXPECT_EQ(lowered, "");
  EXPECT_EQ(low["CapEff"], 0u);
  EXPECT_EQ(low["CapPrm"], before["CapPrm"]);
  EXPECT_EQ(raised, "");
  EXPECT_EQ(high["CapEff"], before["CapPrm"] & SOCKET_CAPABILITIES);
  EXPECT_EQ(high["CapPrm"], before["CapPrm"]);
  EXPECT_EQ(dropped, "");
  EXPECT_EQ(gone, NO_CAPABILITY);
  EXPECT_EQ(started_later, NO_CAPABILITY);
}

TEST(Capabilities, ARefusedCapsetFailsAThreadThatHoldsSomeAndNoThreadThatHoldsNone) {
#ifndef HOPTRACE_AUDIT_ARCH
  GTEST_SKIP() << "no audit architecture known for this machine (tests/audit_arch.h): "
                  "no seccomp filter can tell its own calls";
#else
  // A filter on a thread that ends at once: whether this system takes one.
  // qemu-user refuses every filter (EINVAL), which would hold for the
  // emulator's own calls, and so does a kernel built without them.
  std::string probe;
  std::thread([&] { probe = refuse_capset_in_this_thread(); }).join();
  if (probe == std::string("prctl PR_SET_SECCOMP: ") + std::strerror(EINVAL)) {
    GTEST_SKIP() << "this system takes no seccomp filter (" << probe << ")";
  }
  ASSERT_EQ(probe, "");

  std::string refused, lowered, dropped;
  bool held = false;
  std::thread([&] {
    held = holds_any(own_capability_sets());
    refused = refuse_capset_in_this_thread();
    if (!refused.empty()) return;
    lowered = platform::lower_capabilities();
    dropped = platform::drop_capabilities();
  }).join();
  ASSERT_EQ(refused, "");
  if (held) {
    EXPECT_EQ(lowered, "capset: Operation not permitted");
    EXPECT_EQ(dropped, "capset: Operation not permitted");
  }
  std::string dropped_first, lowered_none = "not called", dropped_none = "not called";
  std::map<std::string, std::uint64_t> after;
  std::thread([&] {
    dropped_first = platform::drop_capabilities();
    refused = refuse_capset_in_this_thread();
    if (!dropped_first.empty() || !refused.empty()) return;
    lowered_none = platform::lower_capabilities();
    dropped_none = platform::drop_capabilities();
    after = own_capability_sets();
  }).join();
  ASSERT_EQ(dropped_first, "");
  ASSERT_EQ(refused, "");
  EXPECT_EQ(lowered_none, "");
  EXPECT_EQ(dropped_none, "");
  EXPECT_EQ(after, NO_CAPABILITY);
#endif
}

}  // namespace
