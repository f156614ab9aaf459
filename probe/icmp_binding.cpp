#include "probe/icmp_binding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/privileges.h"
#include "platform/standard_streams.h"

namespace {

IcmpBinding the_icmp_binding;

template <typename Entry>
Entry find_entry(platform::HMODULE module, const char* name) {
  return reinterpret_cast<Entry>(platform::GetProcAddress(module, name));
}

[[noreturn]] void fail(const std::string& message) {
  std::printf("%s", message.c_str());
  platform::say_if_output_lost();
  std::exit(-1);
}

}  // namespace

IcmpBinding& icmp_binding() { return the_icmp_binding; }

void bind_icmp() {
  IcmpBinding& binding = the_icmp_binding;
  binding.module = platform::LoadLibraryExA("icmp.dll", nullptr, 0);
  if (binding.module == nullptr) fail("fail to load icmp.dll\n");
  binding.create_file = find_entry<platform::IcmpCreateFileFn>(binding.module, "IcmpCreateFile");
  binding.close_handle = find_entry<platform::IcmpCloseHandleFn>(binding.module, "IcmpCloseHandle");
  binding.send_echo = find_entry<platform::IcmpSendEchoFn>(binding.module, "IcmpSendEcho");
  // A library without all three entry points is no ICMP library we can use:
  // calling through a missing one would crash the run.
  if (binding.create_file == nullptr || binding.close_handle == nullptr ||
      binding.send_echo == nullptr) {
    fail("fail to load icmp.dll\n");
  }
  // The capabilities that the socket needs are in effect for its opening
  // alone. Once the one handle is open, before any probe starts, they are
  // given up for good: nothing from here on needs one, and the probe
  // threads start without any.
  std::string not_raised = platform::raise_socket_capabilities();
  if (!not_raised.empty()) fail("hoptrace: " + not_raised + "\n");
  binding.handle = binding.create_file();
  std::string not_dropped = platform::drop_capabilities();
  if (!not_dropped.empty()) fail("hoptrace: " + not_dropped + "\n");
  if (binding.handle == INVALID_HANDLE_VALUE) fail("\tUnable to open ICMP file.\n");
  std::memset(binding.request_data, REQUEST_DATA_BYTE, sizeof binding.request_data);
}

void release_icmp() {
  IcmpBinding& binding = the_icmp_binding;
  binding.close_handle(binding.handle);
  platform::FreeLibrary(binding.module);
  binding = IcmpBinding{};
}
