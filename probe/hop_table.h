// The hop table: every outcome of the trace, kept as the very text the
// report shows. 30 rows (the row of TTL t has index t - 1) by 4 cells: the
// time cells 0 to 2, one per probe of the TTL, and the address cell.
#ifndef HOPTRACE_PROBE_HOP_TABLE_H_
#define HOPTRACE_PROBE_HOP_TABLE_H_

#include <mutex>
#include <string>

inline constexpr int MAX_HOPS = 30;
inline constexpr int PROBES_PER_HOP = 3;
inline constexpr int CELLS_PER_ROW = 4;
inline constexpr int ADDRESS_CELL = 3;

inline constexpr char SUB_MS_TEXT[] = "^<1";                         // a 0 ms answer
inline constexpr char NO_REPLY_MARK[] = "*";                         // a probe without answer
inline constexpr char TIMEOUT_ADDRESS_TEXT[] = "Request time out.";  // a row with one

// Written by the probe threads, each store under the table's one lock; read
// by the main thread once every probe thread has ended. Rows outside 0 to 29,
// cells outside 0 to 3 and probe indexes outside 0 to 2 are ignored (and read
// as empty).
class HopTable {
 public:
  // Replaces the text of time cell [row][probe_index].
  void set_time_cell(int row, int probe_index, std::string text);
  // Replaces the text of the row's address cell.
  void set_address_cell(int row, std::string text);
  // Stores `text` in the row's address cell only if the cell is empty; the
  // test and the store are one step.
  void set_address_cell_if_empty(int row, std::string text);

  // A copy of cell [row][cell].
  std::string cell_text(int row, int cell) const;
  // True when cell [row][cell] holds exactly `text`.
  bool cell_equals(int row, int cell, const std::string& text) const;

  // Empties every cell. For tests; a run never clears its table.
  void clear();

 private:
  mutable std::mutex lock_;
  std::string cells_[MAX_HOPS][CELLS_PER_ROW];
};

// The table of the process, empty before main runs.
HopTable& hop_table();

#endif  // HOPTRACE_PROBE_HOP_TABLE_H_
