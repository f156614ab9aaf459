#include "platform/privileges.h"

namespace platform {

std::string drop_capabilities() { return ""; }

}  // namespace platform
