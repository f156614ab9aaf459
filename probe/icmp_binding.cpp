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

[[noreturn]] void fail(const char* message) {
  std::printf("%s", message);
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
  binding.handle = binding.create_file();
  if (binding.handle == INVALID_HANDLE_VALUE) fail("\tUnable to open ICMP file.\n");
  // The one handle is open before any probe starts: nothing from here on
  // needs a capability, and the probe threads start without one.
  std::string not_dropped = platform::drop_capabilities();
  if (!not_dropped.empty()) std::fprintf(stderr, "hoptrace: %s\n", not_dropped.c_str());
  std::memset(binding.request_data, REQUEST_DATA_BYTE, sizeof binding.request_data);
}

void release_icmp() {
  IcmpBinding& binding = the_icmp_binding;
  binding.close_handle(binding.handle);
  platform::FreeLibrary(binding.module);
  binding = IcmpBinding{};
}
