/*
 * Checks the table's store and read rules on tables of its own, never on the one the process
 * shares. The first tests use one thread and fixed texts to pin down replacement, comparison,
 * placement and bounds. The last one lets thirty threads write together and checks, after joining
 * them, that whole texts survived.
 */
#include "probe/hop_table.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(HopTable, FillsAnAddressCellOnlyWhileItIsEmpty) {
  HopTable table;
  table.set_address_cell_if_empty(4, "198.18.0.1");
  table.set_address_cell_if_empty(4, "198.18.0.2");
  EXPECT_EQ(table.cell_text(4, ADDRESS_CELL), "198.18.0.1");

  // A plain store replaces a filled cell, and the text it leaves counts as filled too, so the
  // offer after it is refused.
  table.set_address_cell(4, TIMEOUT_ADDRESS_TEXT);
  table.set_address_cell_if_empty(4, "198.18.0.2");
  EXPECT_EQ(table.cell_text(4, ADDRESS_CELL), TIMEOUT_ADDRESS_TEXT);

  table.set_address_cell(4, "198.18.0.3");
  EXPECT_EQ(table.cell_text(4, ADDRESS_CELL), "198.18.0.3");
}

TEST(HopTable, ComparesWholeTexts) {
  HopTable table;
  table.set_address_cell(0, "198.18.0.1");
  table.set_time_cell(0, 0, "*");
  table.set_time_cell(0, 1, "**");
  EXPECT_TRUE(table.cell_equals(0, ADDRESS_CELL, "198.18.0.1"));
  // One digit more, a trailing space and a missing last digit: neither a prefix match nor a
  // trimmed one would pass all three.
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
  // Walks all 120 cells, so a store that also reached a neighbouring row or column would be
  // caught.
  for (int row = 0; row < MAX_HOPS; ++row) {
    for (int cell = 0; cell < CELLS_PER_ROW; ++cell) {
      bool written = (row == 7 && cell == 1) || (row == 8 && cell == ADDRESS_CELL);
      EXPECT_EQ(table.cell_text(row, cell).empty(), !written) << row << "," << cell;
    }
  }
}

TEST(HopTable, IgnoresCellsOutsideTheTable) {
  HopTable table;
  // Rows end at 29, so 30 is the first one past the table.
  table.set_time_cell(30, 0, "1");
  table.set_time_cell(-1, 0, "1");
  table.set_time_cell(0, 3, "1");  // the address cell is no time cell
  table.set_address_cell(30, "198.18.0.1");
  // Still empty: the time store at index 3 did not land in the address cell.
  EXPECT_EQ(table.cell_text(0, ADDRESS_CELL), "");
  EXPECT_EQ(table.cell_text(30, 0), "");
  EXPECT_EQ(table.cell_text(0, 4), "");
}

TEST(HopTable, KeepsEachCellsLastWholeTextWhileProbesWriteAtOnce) {
  // The probes of rows 0 to 9 at once, as a run has them: each writes its
  // time cell twice, the second text replacing the first, and offers its
  // own address to the row. Long texts, so that a torn store would show.
  // Rows 10 to 29 are written by no one and read as they started: empty.
  constexpr int WRITTEN_ROWS = 10;
  // Length and character both tell the writer: row 2, probe 1 stores 101 times 'c' as its time and
  // offers 300 times '1' as its address.
  auto time_text = [](int row, int probe) { return std::string(100 + probe, 'a' + row); };
  auto address_text = [](int probe) { return std::string(200 + 100 * probe, '0' + probe); };
  for (int round = 0; round < 100; ++round) {
    HopTable table;
    std::vector<std::thread> probes;
    for (int row = 0; row < WRITTEN_ROWS; ++row) {
      for (int probe = 0; probe < PROBES_PER_HOP; ++probe) {
        // row and probe are copied because the loops move on while the thread runs; the table is
        // shared by reference and outlives the threads through the join below.
        probes.emplace_back([&, row, probe] {
          table.set_time_cell(row, probe, SUB_MS_TEXT);
          table.set_time_cell(row, probe, time_text(row, probe));
          table.set_address_cell_if_empty(row, address_text(probe));
        });
      }
    }
    for (std::thread& probe : probes) probe.join();
    for (int row = 0; row < WRITTEN_ROWS; ++row) {
      for (int probe = 0; probe < PROBES_PER_HOP; ++probe) {
        ASSERT_EQ(table.cell_text(row, probe), time_text(row, probe)) << row << "," << probe;
      }
      // Which of the three offers comes first is up to the thread scheduling, so any one of them
      // is right, as long as it is whole.
      std::string kept = table.cell_text(row, ADDRESS_CELL);
      ASSERT_TRUE(kept == address_text(0) || kept == address_text(1) || kept == address_text(2))
          << row << ": " << kept.size();
    }
    for (int row = WRITTEN_ROWS; row < MAX_HOPS; ++row) {
      for (int cell = 0; cell < CELLS_PER_ROW; ++cell) {
        ASSERT_TRUE(table.cell_equals(row, cell, "")) << row << "," << cell;
        ASSERT_FALSE(table.cell_equals(row, cell, NO_REPLY_MARK)) << row << "," << cell;
      }
    }
  }
}

}  // namespace
