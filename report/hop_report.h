// The hop report: how many rows of the hop table are shown, and the rows.
#ifndef HOPTRACE_REPORT_HOP_REPORT_H_
#define HOPTRACE_REPORT_HOP_REPORT_H_

#include <string>

#include "probe/hop_table.h"

// The number of rows shown, 1 to 30: the row number of the first row whose
// address cell holds `dotted_text`, else 30. Main thread, after the probes.
int hop_count(const HopTable& table, const std::string& dotted_text);

// The echo command of row index `row`, built whole.
std::string hop_row_command(const HopTable& table, int row);

// Shows rows 1 to `count`, each as its row command followed by "echo.".
void print_hop_rows(const HopTable& table, int count);

#endif  // HOPTRACE_REPORT_HOP_REPORT_H_
