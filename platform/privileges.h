// The privileges a process holds beyond those of its user: on Linux its
// capabilities (capabilities(7)), which the package grants the tracer and its
// ping (CAP_NET_RAW) and which root holds in full.
//
// Nothing runs with a capability in effect but the opening of the ICMP
// socket: main lowers the effective set first thing, the socket's opening
// raises into it what the socket needs, and once the socket is open every
// set is emptied for good:
//
//   lower_capabilities();          // first thing in main
//   ...                            // files read, names resolved: with none
//   raise_socket_capabilities();
//   IcmpCreateFile();
//   drop_capabilities();           // for the rest of the run
//
// Capabilities belong to each thread: a thread started later starts with
// those of the thread that starts it. Each call returns empty on success,
// else the failed call and why ("capset: Operation not permitted"); the
// caller ends the run on a failure. On Windows, which grants no such
// privilege to a program, each does nothing.
#ifndef HOPTRACE_PLATFORM_PRIVILEGES_H_
#define HOPTRACE_PLATFORM_PRIVILEGES_H_

#include <string>

namespace platform {

// Empties the calling thread's effective set and keeps its permitted one,
// from which raise_socket_capabilities takes what it raises.
std::string lower_capabilities();

// Puts into the calling thread's effective set the capabilities that
// opening the ICMP socket uses, where its permitted set holds them:
// CAP_NET_RAW for a raw socket, CAP_NET_ADMIN for a receive queue beyond
// net.core.rmem_max (SO_RCVBUFFORCE). Nothing else.
std::string raise_socket_capabilities();

// Gives up every capability of the calling thread: its effective, permitted,
// inheritable and ambient sets are emptied for good. The user ids stay as
// they are (root stays root), and so does the bounding set, so a program
// started later gains what the kernel grants it on its start: what its own
// file grants, and all of them to root. A thread that holds none already
// makes no call, so a sandbox that refuses every change of capabilities
// does not stop a program that holds none.
std::string drop_capabilities();

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_PRIVILEGES_H_
