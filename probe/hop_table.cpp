/*
 * Keeps the cell texts behind one lock per table. Indexes are checked before the lock is taken, so
 * a store outside the table changes nothing and a read there gives an empty text.
 */
#include "probe/hop_table.h"

#include <utility>

namespace {

bool is_cell(int row, int cell) {
  return row >= 0 && row < MAX_HOPS && cell >= 0 && cell < CELLS_PER_ROW;
}

// Not constinit: std::mutex over the Windows thread library (winpthreads) is
// set up by a run-time call, so only Linux could initialise this as a constant.
HopTable the_hop_table;

}  // namespace

HopTable& hop_table() { return the_hop_table; }

void HopTable::set_time_cell(int row, int probe_index, std::string text) {
  // is_cell alone would let index 3 through, which is the address cell.
  if (probe_index < 0 || probe_index >= PROBES_PER_HOP || !is_cell(row, probe_index)) return;
  std::lock_guard<std::mutex> hold(lock_);
  // The old text moves into the parameter, which outlives the lock guard, so its memory is freed
  // after the lock is released.
  cells_[row][probe_index].swap(text);
}

void HopTable::set_address_cell(int row, std::string text) {
  if (!is_cell(row, ADDRESS_CELL)) return;
  std::lock_guard<std::mutex> hold(lock_);
  cells_[row][ADDRESS_CELL].swap(text);
}

void HopTable::set_address_cell_if_empty(int row, std::string text) {
  if (!is_cell(row, ADDRESS_CELL)) return;
  std::lock_guard<std::mutex> hold(lock_);
  if (cells_[row][ADDRESS_CELL].empty()) cells_[row][ADDRESS_CELL].swap(text);
}

std::string HopTable::cell_text(int row, int cell) const {
  if (!is_cell(row, cell)) return std::string();
  std::lock_guard<std::mutex> hold(lock_);
  return cells_[row][cell];
}

bool HopTable::cell_equals(int row, int cell, const std::string& text) const {
  // An outside cell reads as empty, so it equals only the empty text.
  if (!is_cell(row, cell)) return text.empty();
  std::lock_guard<std::mutex> hold(lock_);
  return cells_[row][cell] == text;
}

void HopTable::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto& row : cells_) {
    for (auto& cell : row) cell.clear();
  }
}
