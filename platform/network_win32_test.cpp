#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/network.h"
#include "platform/windows_sdk.h"

namespace {

TEST(NetworkWin32, StartsVersionTwoTwoAndUndoesAStartOfAnotherVersion) {
  platform::WSADATA data{};
  ASSERT_EQ(platform::WSAStartup(0x0202, &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);
  EXPECT_EQ(platform::WSACleanup(), 0);
  // Asked for 3.3, Winsock starts with 2.2 and says so; that start is undone.
  EXPECT_EQ(platform::WSAStartup(0x0303, &data), WSAVERNOTSUPPORTED);
  EXPECT_NE(platform::WSACleanup(), 0);
  EXPECT_EQ(::WSAGetLastError(), WSANOTINITIALISED);
}

TEST(NetworkWin32, ReadsAddressTextsAsTheSystemDoes) {
  struct Case {
    const char* text;
    std::uint32_t address;  // in network byte order, as bytes a.b.c.d
  };
  auto bytes = [](unsigned a, unsigned b, unsigned c, unsigned d) {
    unsigned char raw[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                            static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    std::uint32_t address;
    std::memcpy(&address, raw, sizeof address);
    return address;
  };
  const Case cases[] = {
      {"198.18.0.1", bytes(198, 18, 0, 1)},
      {"198.18.1", bytes(198, 18, 0, 1)},
      {"0xc6120001", bytes(198, 18, 0, 1)},
      {"0306.022.0.01", bytes(198, 18, 0, 1)},
      {"0.0.0.0", 0},
      // Not an address.
      {"", INADDR_NONE},
      {"198.18.0.256", INADDR_NONE},
      {"198.18.0.1.2", INADDR_NONE},
      {"far-end.lab.test", INADDR_NONE},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::inet_addr(c.text), c.address) << c.text;
}

TEST(NetworkWin32, KeepsADottedTextUntilTheSameThreadsNextCall) {
  const char* text = platform::inet_ntoa(platform::in_addr{platform::inet_addr("198.18.0.1")});
  // Winsock's own buffer is overwritten by any of its calls on this thread,
  // and ours by another thread's call: neither touches the text.
  ::in_addr other{};
  other.s_addr = platform::inet_addr("198.18.7.7");
  EXPECT_STREQ(::inet_ntoa(other), "198.18.7.7");
  std::thread([] {
    EXPECT_STREQ(platform::inet_ntoa(platform::in_addr{platform::inet_addr("198.19.255.255")}),
                 "198.19.255.255");
  }).join();
  EXPECT_STREQ(text, "198.18.0.1");
  EXPECT_STREQ(platform::inet_ntoa(platform::in_addr{platform::inet_addr("198.18.0.2")}),
               "198.18.0.2");
}

// The addresses of `entry` as dotted texts, or "null". They are copied out
// first: Winsock's entry lasts only until the thread's next Winsock call.
std::string addresses_of(const platform::hostent* entry) {
  if (entry == nullptr) return "null";
  std::vector<std::uint32_t> addresses;
  for (char** address = entry->h_addr_list; *address != nullptr; ++address) {
    std::uint32_t raw;
    std::memcpy(&raw, *address, sizeof raw);
    addresses.push_back(raw);
  }
  std::string texts;
  for (std::uint32_t address : addresses) {
    if (!texts.empty()) texts += " ";
    texts += platform::inet_ntoa(platform::in_addr{address});
  }
  return texts;
}

class NetworkWin32Resolution : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(platform::WSAStartup(0x0202, &data_), 0); }
  void TearDown() override { platform::WSACleanup(); }
  platform::WSADATA data_{};
};

TEST_F(NetworkWin32Resolution, TakesAnAddressTextWithoutALookUp) {
  const platform::hostent* entry = platform::gethostbyname("198.18.0.1");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->h_addrtype, AF_INET);
  EXPECT_EQ(entry->h_length, 4);
  EXPECT_EQ(addresses_of(entry), "198.18.0.1");
}

// Names are looked up only inside the route lab, whose source namespace has
// a hosts file of its own and no way to the host's resolver: the lab names
// one of its entries in HOPTRACE_TEST_HOSTS_ENTRY ("ADDRESS NAME").
TEST_F(NetworkWin32Resolution, ResolvesANameOfTheHostsFileAndNotOneOutsideIt) {
  const char* entry_text = std::getenv("HOPTRACE_TEST_HOSTS_ENTRY");
  if (entry_text == nullptr || std::strchr(entry_text, ' ') == nullptr) {
    GTEST_SKIP() << "names resolve only in the route lab (HOPTRACE_TEST_HOSTS_ENTRY unset): "
                    "elsewhere a look-up would reach the host's resolver";
  }
  std::string line = entry_text;
  std::string address = line.substr(0, line.find(' '));
  std::string name = line.substr(line.find(' ') + 1);
  EXPECT_EQ(addresses_of(platform::gethostbyname(name.c_str())), address) << name;
  EXPECT_EQ(platform::gethostbyname(("nowhere." + name).c_str()), nullptr);
}

}  // namespace
