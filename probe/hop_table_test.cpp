#include "probe/hop_table.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(HopTable, StartsWithEveryCellEmpty) {
  HopTable table;
  for (int row = 0; row < MAX_HOPS; ++row) {
    for (int cell = 0; cell < CELLS_PER_ROW; ++cell) {
      EXPECT_EQ(table.cell_text(row, cell), "");
      EXPECT_TRUE(table.cell_equals(row, cell, ""));
      EXPECT_FALSE(table.cell_equals(row, cell, NO_REPLY_MARK));
    }
  }
}

TEST(HopTable, FillsAnAddressCellOnlyWhileItIsEmpty) {
  HopTable table;
  table.set_address_cell_if_empty(4, "198.18.0.1");
  table.set_address_cell_if_empty(4, "198.18.0.2");
  EXPECT_EQ(table.cell_text(4, ADDRESS_CELL), "198.18.0.1");

  table.set_address_cell(4, TIMEOUT_ADDRESS_TEXT);
  table.set_address_cell_if_empty(4, "198.18.0.2");
  EXPECT_EQ(table.cell_text(4, ADDRESS_CELL), TIMEOUT_ADDRESS_TEXT);

  table.set_address_cell(4, "198.18.0.3");
  EXPECT_EQ(table.cell_text(4, ADDRESS_CELL), "198.18.0.3");
}

TEST(HopTable, ReplacesATimeCellOnEveryWrite) {
  HopTable table;
  table.set_time_cell(0, 2, SUB_MS_TEXT);
  table.set_time_cell(0, 2, "0");
  EXPECT_EQ(table.cell_text(0, 2), "0");
  table.set_time_cell(0, 2, "123");
  EXPECT_EQ(table.cell_text(0, 2), "123");
}

TEST(HopTable, ComparesWholeTexts) {
  HopTable table;
  table.set_address_cell(0, "198.18.0.1");
  table.set_time_cell(0, 0, "*");
  table.set_time_cell(0, 1, "**");
  EXPECT_TRUE(table.cell_equals(0, ADDRESS_CELL, "198.18.0.1"));
  EXPECT_FALSE(table.cell_equals(0, ADDRESS_CELL, "198.18.0.10"));
  EXPECT_FALSE(table.cell_equals(0, ADDRESS_CELL, "198.18.0.1 "));
  EXPECT_FALSE(table.cell_equals(0, ADDRESS_CELL, "198.18.0."));
  EXPECT_TRUE(table.cell_equals(0, 0, NO_REPLY_MARK));
  EXPECT_FALSE(table.cell_equals(0, 1, NO_REPLY_MARK));
}

TEST(HopTable, WritesOnlyTheCellItIsGiven) {
  HopTable table;
  table.set_time_cell(7, 1, "12");
  table.set_address_cell(8, "198.18.0.9");
  for (int row = 0; row < MAX_HOPS; ++row) {
    for (int cell = 0; cell < CELLS_PER_ROW; ++cell) {
      bool written = (row == 7 && cell == 1) || (row == 8 && cell == ADDRESS_CELL);
      EXPECT_EQ(table.cell_text(row, cell).empty(), !written) << row << "," << cell;
    }
  }
}

TEST(HopTable, IgnoresCellsOutsideTheTable) {
  HopTable table;
  table.set_time_cell(30, 0, "1");
  table.set_time_cell(-1, 0, "1");
  table.set_time_cell(0, 3, "1");  // the address cell is no time cell
  table.set_address_cell(30, "198.18.0.1");
  EXPECT_EQ(table.cell_text(0, ADDRESS_CELL), "");
  EXPECT_EQ(table.cell_text(30, 0), "");
  EXPECT_EQ(table.cell_text(0, 4), "");
}

TEST(HopTable, KeepsExactlyOneWholeAddressWhenTwoProbesRace) {
  // Long texts, so that a torn store would show.
  const std::string first(200, 'a');
  const std::string second(300, 'b');
  for (int round = 0; round < 200; ++round) {
    HopTable table;
    std::thread one([&] { table.set_address_cell_if_empty(3, first); });
    std::thread two([&] { table.set_address_cell_if_empty(3, second); });
    one.join();
    two.join();
    std::string kept = table.cell_text(3, ADDRESS_CELL);
    ASSERT_TRUE(kept == first || kept == second) << kept.size();
  }
}

}  // namespace
