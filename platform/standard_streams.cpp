#include "platform/standard_streams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/command_interpreter.h"

namespace platform {

bool say_if_output_lost() {
  std::string reason = lost_output();
  // What printf wrote (a start-up failure's message) is still in the
  // buffer, or failed on its way out of it.
  int flushed = std::fflush(stdout);
  int error = errno;
  if (reason.empty() && (flushed != 0 || std::ferror(stdout))) reason = std::strerror(error);
  if (reason.empty()) return false;
  std::fprintf(stderr, "hoptrace: the report could not be written to standard output: %s\n",
               reason.c_str());
  return true;
}

}  // namespace platform
