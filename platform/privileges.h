// The privileges a process holds beyond those of its user.
#ifndef HOPTRACE_PLATFORM_PRIVILEGES_H_
#define HOPTRACE_PLATFORM_PRIVILEGES_H_

#include <string>

namespace platform {

// Gives up every capability of the calling thread: its effective, permitted,
// inheritable and ambient sets are emptied for good. Called once the ICMP
// socket is open, since nothing after it needs a privilege: an open socket
// stays usable. Threads started afterwards start with none; the threads that
// exist already keep theirs (capabilities belong to each thread), so each of
// them must call it itself. The user ids stay as they are (root stays root),
// and so does the bounding set, so a program started later gains what its
// own file grants it. Empty on success, else the failed call and why
// ("capset: Operation not permitted"). On Windows, which grants no such
// privilege to a program, it does nothing.
std::string drop_capabilities();

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_PRIVILEGES_H_
