#include <unistd.h>

#include <cstdio>

#include "platform/command_interpreter.h"
#include "platform/console.h"

namespace platform {

namespace {

class ProcessConsole : public CommandConsole {
 public:
  void write_output(std::string_view bytes) override {
    static const std::string codeset = console_codeset();
    std::string shown = render_for_console(bytes, codeset);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
  }

  void write_error(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }

  int run_ping(const std::vector<std::string>& /*arguments*/) override {
    write_error("ping: this build has no ping command\n");
    return -1;
  }
};

}  // namespace

int system(const char* command) {
  if (command == nullptr) return 1;  // An interpreter is there.
  ProcessConsole console;
  return interpret_command(command, console);
}

}  // namespace platform
