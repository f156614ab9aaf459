#include "report/hop_report.h"

#include "platform/format_text.h"
#include "report/command_channel.h"

int hop_count(const HopTable& table, const std::string& dotted_text) {
  for (int row = 0; row < MAX_HOPS; ++row) {
    if (table.cell_equals(row, ADDRESS_CELL, dotted_text)) return row + 1;
  }
  return MAX_HOPS;
}

std::string hop_row_command(const HopTable& table, int row) {
  std::string traceNodeBuf = platform::format_text("echo %2d\t", row + 1);
  for (int cell = 0; cell < CELLS_PER_ROW; ++cell) {
    std::string text = table.cell_text(row, cell);
    // A missing reply and the address get no unit; every other time does.
    bool bare = cell == ADDRESS_CELL || table.cell_equals(row, cell, NO_REPLY_MARK);
    traceNodeBuf += platform::format_text(bare ? "%2s\t" : "%2sms\t", text.c_str());
  }
  return traceNodeBuf;
}

void print_hop_rows(const HopTable& table, int count) {
  for (int row = 0; row < count; ++row) {
    run_command(hop_row_command(table, row));
    run_command("echo.");
  }
}
