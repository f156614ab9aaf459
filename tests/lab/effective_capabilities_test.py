#!/usr/bin/env python3
"""effective_capabilities.awk on small traces written here, one rule each."""
import os
import subprocess
import unittest

AWK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "effective_capabilities.awk")
TRACER = "/usr/bin/hoptrace"
PING = "/usr/libexec/hoptrace/ping"

EXEC_TRACER = '100 execve("/usr/bin/hoptrace", ["hoptrace"], 0x7ffd /* 20 vars */) = 0'
LOWERED = "capget({version=_LINUX_CAPABILITY_VERSION_3, pid=0}, {effective=0, permitted=1<<CAP_NET_RAW, inheritable=0}) = 0"
IN_EFFECT = ("capget({version=_LINUX_CAPABILITY_VERSION_3, pid=0}, {effective=1<<CAP_NET_RAW, "
             "permitted=1<<CAP_NET_RAW, inheritable=0}) = 0")
RAISE = ("capset({version=_LINUX_CAPABILITY_VERSION_3, pid=0}, {effective=1<<CAP_NET_RAW, "
         "permitted=1<<CAP_NET_RAW, inheritable=0}) = 0")
DROP = "capset({version=_LINUX_CAPABILITY_VERSION_3, pid=0}, {effective=0, permitted=0, inheritable=0}) = 0"
SPAWN = "clone3({flags=CLONE_VM|CLONE_VFORK, exit_signal=SIGCHLD, stack=0x7f, stack_size=0x9000}, 88"
THREAD = "clone3({flags=CLONE_VM|CLONE_THREAD, stack=0x7f, stack_size=0x9000}, 88"
EXEC_PING = 'execve("/usr/libexec/hoptrace/ping", ["ping"], 0x7ffd /* 20 vars */) = 0'
OPEN_HOSTS = 'openat(AT_FDCWD, "/etc/hosts", O_RDONLY|O_CLOEXEC) = 3'
ICMP_SOCKET = "socket(AF_INET, SOCK_DGRAM|SOCK_CLOEXEC, IPPROTO_ICMP) = 3"

CASES = [
    # name, trace, summary line, violations named (a text each shows)
    ("a program lowered at its exec, and its spawned ping, the clone's return first",
     [EXEC_TRACER, "100 " + LOWERED, f"100 {SPAWN}) = 101", "101 " + EXEC_PING, "101 " + LOWERED],
     "execs 2 verified 2 raised 0 hosts 0 violations 0", []),
    ("the same, the ping's exec shown before the vfork's return, as strace may",
     [EXEC_TRACER, "100 " + LOWERED, f"100 {SPAWN} <unfinished ...>", "101 " + EXEC_PING,
      "100 <... clone3 resumed>) = 101", "101 " + LOWERED],
     "execs 2 verified 2 raised 0 hosts 0 violations 0", []),
    ("a capability in effect from the exec",
     [EXEC_TRACER, "100 " + OPEN_HOSTS, "100 " + IN_EFFECT],
     "execs 1 verified 0 raised 0 hosts 1 violations 2", ["in effect from its exec", "/etc/hosts"]),
    ("a file opened while raised, the ICMP socket opened while raised, a file after the drop",
     [EXEC_TRACER, "100 " + LOWERED, "100 " + RAISE, "100 " + ICMP_SOCKET,
      '100 openat(AT_FDCWD, "/etc/passwd", O_RDONLY) = 4', "100 " + DROP, "100 " + OPEN_HOSTS],
     "execs 1 verified 1 raised 1 hosts 1 violations 1", ["/etc/passwd"]),
    ("a thread made while raised opens a file before its creator's clone returned",
     [EXEC_TRACER, "100 " + LOWERED, "100 " + RAISE, f"100 {THREAD} <unfinished ...>",
      '101 openat(AT_FDCWD, "/etc/passwd", O_RDONLY) = 3', "100 <... clone3 resumed>) = 101", "100 " + DROP],
     "execs 1 verified 1 raised 1 hosts 0 violations 1", ["before its creator's clone returned"]),
    ("a thread made while lowered opens a file before its creator's clone returned",
     [EXEC_TRACER, "100 " + LOWERED, f"100 {THREAD} <unfinished ...>", "101 " + OPEN_HOSTS,
      "100 <... clone3 resumed>) = 101"],
     "execs 1 verified 1 raised 0 hosts 1 violations 0", []),
    ("a thread that no clone's return names",
     [EXEC_TRACER, "100 " + LOWERED, "102 " + OPEN_HOSTS],
     "execs 1 verified 1 raised 0 hosts 1 violations 1", ["/etc/hosts"]),
]


class EffectiveCapabilities(unittest.TestCase):
    def test_each_rule_on_a_trace_of_its_own(self):
        for name, trace, summary, named in CASES:
            with self.subTest(name):
                verdict = subprocess.run(
                    ["awk", "-v", f"CAP_FILES={TRACER} {PING}", "-f", AWK],
                    input="\n".join(trace) + "\n", capture_output=True, text=True, check=True).stdout
                lines = verdict.splitlines()
                self.assertEqual(lines[-1], summary, verdict)
                for text in named:
                    self.assertTrue(any(text in line for line in lines[:-1]), verdict)


if __name__ == "__main__":
    unittest.main()
