// The process entry. Compiled into every executable with the generated
// header of its own built-in settings; the command line is not read.
#include <string>

#include "built_in_settings.h"
#include "platform/privileges.h"
#include "run/run_driver.h"
#include "settings/run_settings.h"

int main() {
  // Before anything reads a file or resolves a name: no capability is in
  // effect until the ICMP socket is opened (bind_icmp).
  std::string not_lowered = platform::lower_capabilities();
  if (!not_lowered.empty()) fail_startup("hoptrace: " + not_lowered + "\n");
  static const RunSettings settings{BUILT_IN_DESTINATION, BUILT_IN_FOLLOW_UP_PING,
                                    BUILT_IN_PING_SIZE, BUILT_IN_PING_COUNT};
  return run_trace(settings);
}
