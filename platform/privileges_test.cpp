#include "platform/privileges.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <thread>

namespace {

// The capability sets of the calling thread, by their names in
// /proc/thread-self/status (proc(5)).
std::map<std::string, std::string> own_capability_sets() {
  std::map<std::string, std::string> sets;
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    for (const char* name : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
      std::string prefix = std::string(name) + ":\t";
      if (line.rfind(prefix, 0) == 0) sets[name] = line.substr(prefix.size());
    }
  }
  return sets;
}

const std::map<std::string, std::string> NO_CAPABILITY = {
    {"CapInh", "0000000000000000"},
    {"CapPrm", "0000000000000000"},
    {"CapEff", "0000000000000000"},
    {"CapAmb", "0000000000000000"},
};

// On its own thread, so that the test process keeps what it holds (root's
// full sets in CI, where this is the case that counts).
TEST(DropCapabilities, EmptiesEverySetOfTheThreadAndOfThreadsItStartsLater) {
  std::string error;
  std::map<std::string, std::string> own, started_later;
  std::thread([&] {
    error = platform::drop_capabilities();
    own = own_capability_sets();
    std::thread([&] { started_later = own_capability_sets(); }).join();
  }).join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(own, NO_CAPABILITY);
  EXPECT_EQ(started_later, NO_CAPABILITY);
}

}  // namespace
