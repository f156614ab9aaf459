#include "report/follow_up.h"

#include <string>

#include "report/command_channel.h"

void run_follow_up_pings(const RunSettings& settings, const HopTable& table, int count) {
  std::string IsPing = settings.follow_up_ping;
  if (IsPing != "true") return;
  for (int row = 0; row < count; ++row) {
    std::string PingHost = table.cell_text(row, ADDRESS_CELL);
    // A row whose probes could not even start has no address to ping.
    if (PingHost == TIMEOUT_ADDRESS_TEXT || PingHost.empty()) continue;
    std::string PingStrt =
        "ping " + PingHost + " -l " + settings.ping_size + " -n " + settings.ping_count;
    run_command("echo tracert-ping");
    run_command(PingStrt);
    run_command("echo.");
  }
}

void print_closing_lines() {
  run_command("echo.");
  run_command(CLOSING_MESSAGE);
  run_command("echo.");
}
