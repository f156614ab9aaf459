#include "report/hop_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/command_channel.h"

namespace {

std::vector<std::string> commands;
void record_command(const std::string& line) { commands.push_back(line); }

class HopReport : public testing::Test {
 protected:
  void SetUp() override {
    commands.clear();
    set_command_sink(record_command);
  }
  void TearDown() override { set_command_sink(nullptr); }

  void fill_row(int row_number, std::vector<std::string> cells) {
    for (int probe = 0; probe < PROBES_PER_HOP; ++probe) {
      if (!cells[probe].empty()) table.set_time_cell(row_number - 1, probe, cells[probe]);
    }
    if (!cells[3].empty()) table.set_address_cell(row_number - 1, cells[3]);
  }

  HopTable table;
};

TEST_F(HopReport, BuildsRowLinesByteForByte) {
  struct RowCase {
    int row_number;
    std::vector<std::string> cells;
    const char* line;
  };
  const RowCase cases[] = {
      {1, {"^<1", "^<1", "1", "192.168.1.1"}, "echo  1\t^<1ms\t^<1ms\t 1ms\t192.168.1.1\t"},
      {3, {"12", "8", "10", "10.0.0.1"}, "echo  3\t12ms\t 8ms\t10ms\t10.0.0.1\t"},
      {5, {"*", "*", "*", "Request time out."}, "echo  5\t *\t *\t *\tRequest time out.\t"},
      {12,
       {"123", "*", "15", "Request time out."},
       "echo 12\t123ms\t *\t15ms\tRequest time out.\t"},
      {9, {"0", "", "4294967295", ""}, "echo  9\t 0ms\t  ms\t4294967295ms\t  \t"},
      {30, {"", "", "", ""}, "echo 30\t  ms\t  ms\t  ms\t  \t"},
  };
  for (const RowCase& c : cases) {
    fill_row(c.row_number, c.cells);
    EXPECT_EQ(hop_row_command(table, c.row_number - 1), c.line) << c.row_number;
  }
}

TEST_F(HopReport, HandsALongCellOverWhole) {
  std::string address(5000, '9');
  table.set_address_cell(0, address);
  EXPECT_EQ(hop_row_command(table, 0), "echo  1\t  ms\t  ms\t  ms\t" + address + "\t");
}

TEST_F(HopReport, CountsRowsUpToTheFirstThatReachedTheDestination) {
  const std::string destination = "10.0.0.1";
  EXPECT_EQ(hop_count(table, destination), 30);  // empty table

  table.set_address_cell(2, "10.0.0.10");
  table.set_address_cell(3, TIMEOUT_ADDRESS_TEXT);
  EXPECT_EQ(hop_count(table, destination), 30);  // whole texts only

  table.set_address_cell(29, destination);
  EXPECT_EQ(hop_count(table, destination), 30);  // a match in the last row

  table.set_address_cell(8, destination);
  table.set_address_cell(4, destination);
  EXPECT_EQ(hop_count(table, destination), 5);  // the first match wins

  table.set_address_cell(0, destination);
  EXPECT_EQ(hop_count(table, destination), 1);
}

TEST_F(HopReport, FollowsEveryRowWithAnEmptyLine) {
  fill_row(1, {"^<1", "^<1", "1", "192.168.1.1"});
  fill_row(2, {"1", "2", "3", "10.0.0.1"});
  print_hop_rows(table, 2);
  EXPECT_EQ(commands,
            (std::vector<std::string>{"echo  1\t^<1ms\t^<1ms\t 1ms\t192.168.1.1\t", "echo.",
                                      "echo  2\t 1ms\t 2ms\t 3ms\t10.0.0.1\t", "echo."}));
}

TEST_F(HopReport, ShowsAllThirtyEmptyRowsOfAnUntouchedTable) {
  print_hop_rows(table, hop_count(table, "10.0.0.1"));
  ASSERT_EQ(commands.size(), 60u);
  for (int row = 0; row < 30; ++row) {
    char number[8];
    std::snprintf(number, sizeof number, "%2d", row + 1);
    EXPECT_EQ(commands[2 * row], "echo " + std::string(number) + "\t  ms\t  ms\t  ms\t  \t");
    EXPECT_EQ(commands[2 * row + 1], "echo.");
  }
}

}  // namespace
