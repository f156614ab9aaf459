#include "platform/standard_streams.h"

namespace platform {

// The program opens Windows handles, never C runtime descriptors, and no
// handle is ever given a closed standard handle's place.
void hold_standard_streams() {}

}  // namespace platform
