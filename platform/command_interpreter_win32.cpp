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

}  // namespace platform
