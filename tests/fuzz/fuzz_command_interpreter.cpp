// Feeds arbitrary command lines to the interpreter. Besides the sanitizers'
// own checks: an echo shows exactly one line, and nothing but ping ever runs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/command_interpreter.h"

namespace {

class CheckingConsole : public platform::CommandConsole {
 public:
  void write_output(std::string_view bytes) override { output += bytes; }
  void write_error(std::string_view bytes) override { error += bytes; }
  int run_ping(const std::vector<std::string>& arguments) override {
    for (const std::string& word : arguments) {
      if (word.empty() || word.find_first_of(" \t\n") != std::string::npos) std::abort();
    }
    ++pings;
    return 0;
  }
  std::string output;
  std::string error;
  int pings = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  CheckingConsole console;
  platform::interpret_command(line, console);
  std::size_t line_ends = 0;
  for (char c : console.output) line_ends += c == '\n';
  bool echoed = !console.output.empty();
  if (echoed && (line_ends != 1 || console.output.back() != '\n')) std::abort();
  if (echoed + (console.pings > 0) + !console.error.empty() != 1) std::abort();
  return 0;
}
