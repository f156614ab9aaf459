#include "platform/command_interpreter.h"

#include <cstdio>
#include <cstdlib>

namespace platform {

int system(const char* command) {
  // The interpreter writes straight to the console: what we wrote must be
  // out before it starts.
  std::fflush(stdout);
  int status = std::system(command);
  std::fflush(stdout);
  return status;
}

// The system's interpreter and ping write to the console themselves; what
// they could not write is theirs to say.
std::string lost_output() { return std::string(); }

}  // namespace platform
