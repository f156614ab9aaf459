// Feeds arbitrary command lines to ping's argument reader: words separated by
// NUL bytes, as the kernel hands argv over. A good line must be one the
// reader could only have accepted within its limits; a bad one must say why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/ping/ping_args.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  ping::ParsedArguments parsed = ping::parse_arguments(words);
  if (parsed.error.empty()) {
    const ping::PingArguments& arguments = parsed.arguments;
    if (arguments.host.empty() || arguments.size > ping::MAX_SIZE || arguments.count == 0) {
      std::abort();
    }
  } else if (parsed.error.find('\n') != std::string::npos) {
    std::abort();  // The message is one line.
  }
  return 0;
}
