# Reads what strace -f -e trace=execve,open,openat,connect,socket,capset,clone,clone3
# wrote of a run (one system call a line, each after its thread's id) and
# prints a line for every file opened, and every socket opened or connected
# other than the ICMP socket, while a capability was in effect in that
# thread. A thread has its capabilities in effect from the exec of one of
# the files in CAP_FILES (a blank-separated list: those with a file
# capability that the run's user gains) until it empties its effective set
# with capset, and again from a capset with a nonempty effective set until
# the next that empties it; a new thread starts with its creator's. Before
# the program's first capset the dynamic loader runs, whose opens of its
# cache and of libraries are allowed. Ends with a summary line:
#   raised N hosts N violations N
# (capsets that put a capability into effect, opens of /etc/hosts).
BEGIN {
  n = split(CAP_FILES, files, " ")
  for (i = 1; i <= n; i++) capability_file[files[i]] = 1
}
{
  tid = $1
  if (!(tid in state)) state[tid] = "none"
}
match($0, /execve\("[^"]*"/) { pending[tid] = substr($0, RSTART + 8, RLENGTH - 9) }
/execve(\(| resumed)/ && / = 0$/ { state[tid] = (pending[tid] in capability_file) ? "loader" : "none" }
/ capset\(/ {
  effective = $0
  sub(/.*effective=/, "", effective)
  sub(/,.*/, "", effective)
  if (effective == "0") {
    state[tid] = "none"
  } else {
    state[tid] = "raised"
    raised++
  }
}
/ clone3?(\(|.* resumed)/ && match($0, / = [0-9]+$/) { state[substr($0, RSTART + 3)] = state[tid] }
/ (open|openat)\(/ {
  path = $0
  sub(/^[^"]*"/, "", path)
  sub(/".*/, "", path)
  if (path == "/etc/hosts") hosts++
  if (state[tid] == "raised" ||
      (state[tid] == "loader" && path !~ /(^\/etc\/ld\.so\.cache|\.so(\.[0-9]+)*)$/)) {
    print "opened with a capability in effect: " $0
    violations++
  }
}
/ (connect|socket)\(/ && state[tid] != "none" && !/IPPROTO_ICMP/ {
  print "a socket with a capability in effect: " $0
  violations++
}
END { printf "raised %d hosts %d violations %d\n", raised, hosts, violations }
