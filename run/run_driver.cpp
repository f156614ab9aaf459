#include "run/run_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/format_text.h"
#include "platform/network.h"
#include "platform/standard_streams.h"
#include "probe/hop_table.h"
#include "probe/icmp_binding.h"
#include "probe/probe_scheduler.h"
#include "report/command_channel.h"
#include "report/follow_up.h"
#include "report/hop_report.h"

void fail_startup(const std::string& message) {
  std::printf("%s", message.c_str());
  platform::say_if_output_lost();
  std::exit(STARTUP_FAILURE_STATUS);
}

bool resolve_destination(const std::string& destination, DestinationAddress& resolved,
                         DestinationForm& form) {
  std::uint32_t address = platform::inet_addr(destination.c_str());
  if (address != INADDR_NONE) {
    form = DestinationForm::ADDRESS;
  } else {
    const platform::hostent* host = platform::gethostbyname(destination.c_str());
    // An entry without any address resolves to nothing we could trace.
    if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
      return false;
    }
    // The first address's four bytes in the order stored, which is network
    // byte order already.
    std::memcpy(&address, host->h_addr_list[0], sizeof address);
    form = DestinationForm::NAME;
  }
  resolved.address = address;
  resolved.dotted_text = platform::inet_ntoa(platform::in_addr{address});
  return true;
}

std::string banner_command(const std::string& destination, const DestinationAddress& resolved,
                           DestinationForm form) {
  if (form == DestinationForm::NAME) {
    return platform::format_text("echo traceroute to %s(%s):\n\n", destination.c_str(),
                                 resolved.dotted_text.c_str());
  }
  return platform::format_text("echo traceroute to %s:\n\n", destination.c_str());
}

int run_trace(const RunSettings& settings) {
  platform::hold_standard_streams();
  platform::WSADATA wsa_data;
  if (platform::WSAStartup(0x0202, &wsa_data) != 0) fail_startup("WSAStartup failed.\n");

  DestinationAddress destination;
  DestinationForm form;
  if (!resolve_destination(settings.destination, destination, form)) {
    fail_startup(
        platform::format_text("Invalid IP or domain name: %s\n", settings.destination.c_str()));
  }
  run_command(banner_command(settings.destination, destination, form));
  run_command("echo.");

  bind_icmp();
  run_probes(destination);
  release_icmp();
  platform::WSACleanup();

  HopTable& table = hop_table();
  int count = hop_count(table, destination.dotted_text);
  print_hop_rows(table, count);
  run_follow_up_pings(settings, table, count);
  print_closing_lines();
  return platform::say_if_output_lost() ? LOST_REPORT_STATUS : 0;
}
