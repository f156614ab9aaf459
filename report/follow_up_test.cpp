#include "report/follow_up.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "report/command_channel.h"

namespace {

std::vector<std::string> commands;
void record_command(const std::string& line) { commands.push_back(line); }

const std::vector<std::string> CLOSING = {"echo.", "echo \xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.",
                                          "echo."};

class FollowUp : public testing::Test {
 protected:
  void SetUp() override {
    commands.clear();
    set_command_sink(record_command);
  }
  void TearDown() override { set_command_sink(nullptr); }

  // Rows 1 to `count` with addresses 198.18.0.<row>, except the timed-out
  // ones and the empty ones (whose probes could not start).
  void fill(int count, std::vector<int> timed_out_rows = {}, std::vector<int> empty_rows = {}) {
    auto holds = [](const std::vector<int>& rows, int row) {
      return std::find(rows.begin(), rows.end(), row) != rows.end();
    };
    for (int row = 1; row <= count; ++row) {
      if (holds(empty_rows, row)) continue;
      table.set_address_cell(row - 1, holds(timed_out_rows, row)
                                          ? TIMEOUT_ADDRESS_TEXT
                                          : "198.18.0." + std::to_string(row));
    }
  }
  void run(const char* follow_up_ping, int count) {
    RunSettings settings{"198.18.0.12", follow_up_ping, "5", "5"};
    run_follow_up_pings(settings, table, count);
    print_closing_lines();
  }

  HopTable table;
};

std::vector<std::string> ping_block(int row) {
  return {"echo tracert-ping", "ping 198.18.0." + std::to_string(row) + " -l 5 -n 5", "echo."};
}

TEST_F(FollowUp, PingsEveryShownRowWithAnAddressInOrder) {
  fill(30, {3, 7});
  run("true", 12);
  std::vector<std::string> expected;
  for (int row : {1, 2, 4, 5, 6, 8, 9, 10, 11, 12}) {
    auto block = ping_block(row);
    expected.insert(expected.end(), block.begin(), block.end());
  }
  expected.insert(expected.end(), CLOSING.begin(), CLOSING.end());
  EXPECT_EQ(commands, expected);
}

TEST_F(FollowUp, PingsTheSameAddressAgainInAnotherRow) {
  table.set_address_cell(0, "198.18.0.1");
  table.set_address_cell(1, "198.18.0.1");
  run("true", 2);
  EXPECT_EQ(commands.size(), 9u);
  EXPECT_EQ(commands[1], "ping 198.18.0.1 -l 5 -n 5");
  EXPECT_EQ(commands[4], "ping 198.18.0.1 -l 5 -n 5");
}

TEST_F(FollowUp, RunsOnlyTheClosingLinesWhenNothingIsToBePinged) {
  struct Case {
    const char* name;
    const char* follow_up_ping;
    std::vector<int> timed_out;
    std::vector<int> empty;
  };
  const Case cases[] = {
      {"every row timed out", "true", {1, 2, 3}, {}},
      {"no row with an address: probes that could not start", "true", {2}, {1, 3}},
      {"switch in capitals", "True", {}, {}},
      {"switch with a blank", "true ", {}, {}},
      {"switch empty", "", {}, {}},
      {"switch off", "false", {}, {}},
  };
  for (const Case& c : cases) {
    commands.clear();
    table.clear();
    fill(3, c.timed_out, c.empty);
    run(c.follow_up_ping, 3);
    EXPECT_EQ(commands, CLOSING) << c.name;
  }
}

TEST_F(FollowUp, PassesSizeAndCountAsTheyStand) {
  table.set_address_cell(0, "198.18.0.1");
  RunSettings settings{"198.18.0.1", "true", "00", "1 -x"};
  run_follow_up_pings(settings, table, 1);
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[1], "ping 198.18.0.1 -l 00 -n 1 -x");
}

TEST_F(FollowUp, NeverReadsRowsBeyondTheCount) {
  fill(30);
  run("true", 1);
  EXPECT_EQ(commands.size(), 6u);
}

// What `run` writes to standard output, through the real command interpreter.
std::string standard_output_of(void (*run)()) {
  std::fflush(stdout);
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) return "tmpfile failed";
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fileno(capture), STDOUT_FILENO);
  run();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string bytes;
  std::rewind(capture);
  for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture))
    bytes += static_cast<char>(c);
  std::fclose(capture);
  return bytes;
}

TEST(ClosingMessage, ReachesStandardOutputAsTheBytesOfCodePage936) {
  set_command_sink(nullptr);
  // An empty line; "trace complete" in code page 936 (B8FA D7D9 CDEA B3C9)
  // and a full stop; an empty line. Redirected output keeps the bytes as
  // they are. The system's interpreter on Windows ends its lines with CR LF.
#ifdef _WIN32
  const std::string line_end = "\r\n";
#else
  const std::string line_end = "\n";
#endif
  EXPECT_EQ(standard_output_of(print_closing_lines),
            line_end + "\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9." + line_end + line_end);
}

}  // namespace
