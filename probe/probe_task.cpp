#include "probe/probe_task.h"

#include <cstring>

#include "platform/network.h"
#include "platform/threads.h"
#include "probe/hop_table.h"
#include "probe/icmp_binding.h"

namespace {

std::string dotted_text_of(std::uint32_t address) {
  // Copied at once: the conversion's buffer is reused by this thread's next
  // call.
  return std::string(platform::inet_ntoa(platform::in_addr{address}));
}

}  // namespace

std::string decimal_text(std::uint32_t value) { return std::to_string(value); }

void probe_once(const ProbeRequest& request) {
  const IcmpBinding& binding = icmp_binding();
  IP_OPTION_INFORMATION IpOption{};
  IpOption.Ttl = static_cast<std::uint8_t>(request.ttl & 0xff);
  int cell = request.probe_index;
  alignas(ICMP_ECHO_REPLY) unsigned char reply[REPLY_BUFFER_SIZE] = {};

  std::uint32_t answers = binding.send_echo(
      binding.handle, request.address, const_cast<unsigned char*>(binding.request_data),
      REQUEST_DATA_SIZE, &IpOption, reply, REPLY_BUFFER_SIZE, ECHO_TIMEOUT_MS);

  int row = IpOption.Ttl - 1;
  HopTable& table = hop_table();
  if (answers == 0) {
    table.set_time_cell(row, cell, NO_REPLY_MARK);
    table.set_address_cell(row, TIMEOUT_ADDRESS_TEXT);
    return;
  }

  ICMP_ECHO_REPLY answer;
  std::memcpy(&answer, reply, sizeof answer);
  std::string time_text =
      answer.RoundTripTime == 0 ? std::string(SUB_MS_TEXT) : decimal_text(answer.RoundTripTime);
  table.set_time_cell(row, cell, time_text);
  std::string answerer = dotted_text_of(answer.Address);
  table.set_address_cell_if_empty(row, answerer);
  // The request's address is the run's destination address: the scheduler
  // fills it from that one value.
  if (answer.Address == request.address) {
    // The destination's own times read as plain numbers, 0 included.
    table.set_time_cell(row, cell, decimal_text(answer.RoundTripTime));
    table.set_address_cell(row, answerer);
  }
}

void probe_task(void* request) {
  auto* order = static_cast<ProbeRequest*>(request);
  probe_once(*order);
  delete order;
  platform::_endthread();
}
