/*
 * Gives the empty string, which callers read as success, every time.
 */
#include "platform/privileges.h"

namespace platform {

std::string lower_capabilities() { return ""; }

std::string raise_socket_capabilities() { return ""; }

std::string drop_capabilities() { return ""; }

}  // namespace platform
