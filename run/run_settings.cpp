/*
 * Hands out one shared, read-only record, built on first call.
 */
#include "run/run_settings.h"

#include "built_in_settings.h"

const RunSettings& built_in_settings() {
  // Matched by position: swapped texts still compile.
  static const RunSettings settings{BUILT_IN_DESTINATION, BUILT_IN_FOLLOW_UP_PING,
                                    BUILT_IN_PING_SIZE, BUILT_IN_PING_COUNT};
  return settings;
}
