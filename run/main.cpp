// The process entry. Compiled into every executable with the generated
// header of its own built-in settings; the command line is not read.
#include "built_in_settings.h"
#include "run/run_driver.h"
#include "run/run_settings.h"

int main() {
  static const RunSettings settings{BUILT_IN_DESTINATION, BUILT_IN_FOLLOW_UP_PING,
                                    BUILT_IN_PING_SIZE, BUILT_IN_PING_COUNT};
  return run_trace(settings);
}
