#include "run/run_driver.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/network.h"
#include "report/command_channel.h"

namespace {

TEST(RunDriver, ResolvesAddressTextsWithoutALookUp) {
  struct Case {
    const char* destination;
    const char* dotted_text;
  };
  const Case cases[] = {
      {"198.18.0.1", "198.18.0.1"},
      {"198.18.1", "198.18.0.1"},       // short form: the last part fills 16 bits
      {"0xc6120001", "198.18.0.1"},     // hexadecimal
      {"0306.022.0.01", "198.18.0.1"},  // octal parts
  };
  for (const Case& c : cases) {
    DestinationAddress resolved;
    DestinationForm form = DestinationForm::NAME;
    ASSERT_TRUE(resolve_destination(c.destination, resolved, form)) << c.destination;
    EXPECT_EQ(form, DestinationForm::ADDRESS) << c.destination;
    EXPECT_EQ(resolved.dotted_text, c.dotted_text) << c.destination;
    EXPECT_EQ(resolved.address, platform::inet_addr(c.dotted_text)) << c.destination;
  }
}

TEST(RunDriver, BuildsTheBannerWholeInBothForms) {
  DestinationAddress resolved{platform::inet_addr("10.0.0.1"), "10.0.0.1"};
  std::string address_form = banner_command("10.0.0.1", resolved, DestinationForm::ADDRESS);
  EXPECT_EQ(address_form, "echo traceroute to 10.0.0.1:\n\n");
  EXPECT_EQ(address_form.size(), 30u);
  EXPECT_EQ(banner_command("10.1", resolved, DestinationForm::ADDRESS),
            "echo traceroute to 10.1:\n\n");
  EXPECT_EQ(banner_command("a.example", resolved, DestinationForm::NAME),
            "echo traceroute to a.example(10.0.0.1):\n\n");
  std::string long_name(10000, 'x');
  EXPECT_EQ(banner_command(long_name, resolved, DestinationForm::NAME),
            "echo traceroute to " + long_name + "(10.0.0.1):\n\n");
}

// Each command, its first line, on the descriptor where the stand-in ICMP
// library reports its close and its unloading, so that one file holds the
// order of both.
void log_command(const std::string& line) {
  std::string logged = "command: " + line.substr(0, line.find('\n')) + "\n";
  ASSERT_EQ(::write(STDERR_FILENO, logged.data(), logged.size()),
            static_cast<ssize_t>(logged.size()));
}

// A whole run against the stand-in ICMP library that the build puts beside
// this test program (tests/fake_icmp), which answers TTL 1 and 2 from
// routers and TTL 3 from the destination: the handle is closed and the
// library unloaded after the banner and before the first hop row.
TEST(RunDriver, ReleasesTheIcmpLibraryBeforeTheFirstRow) {
#ifdef _WIN32
  // There icmp.dll is the system's, which would send: no stand-in reports.
  GTEST_SKIP() << "needs the stand-in ICMP library";
#endif
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  int kept_error = ::dup(STDERR_FILENO);
  ASSERT_GE(kept_error, 0);
  ASSERT_GE(::dup2(::fileno(log), STDERR_FILENO), 0);
  set_command_sink(log_command);
  int status = run_trace(RunSettings{"198.18.0.1", "false", "5", "5"});
  set_command_sink(nullptr);
  ::dup2(kept_error, STDERR_FILENO);
  ::close(kept_error);

  EXPECT_EQ(status, 0);
  std::vector<std::string> lines;
  std::rewind(log);
  char line[256];
  while (std::fgets(line, sizeof line, log) != nullptr) lines.emplace_back(line);
  std::fclose(log);
  const std::vector<std::string> first = {
      "command: echo traceroute to 198.18.0.1:\n",
      "command: echo.\n",
      "closed: sends=90 ",
      "unloaded: closes=1\n",
      "command: echo  1\t",
  };
  ASSERT_GE(lines.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, first[i].size()), first[i]) << "line " << i + 1;
  }
}

}  // namespace
