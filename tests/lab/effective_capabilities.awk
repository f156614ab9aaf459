# Reads what strace -f -e trace=execve,open,openat,connect,socket,capget,
# capset,clone,clone3 wrote of a run (one system call a line, each after its
# thread's id) and prints a line for every capability in effect that the
# program's own code did not raise, and for every file opened, and every
# socket opened or connected other than the ICMP socket, while a capability
# was in effect in that thread.
#
# CAP_FILES (a blank-separated list) names the files with a file capability
# that the run's user gains at their exec, permitted only: the kernel puts
# nothing into effect then. From such an exec until the thread's first
# capget, which shows its effective set as the exec left it (capabilities
# change only through capset or a change of user ids, and the program makes
# neither before it), the thread's calls wait for that verdict: an empty
# set clears them, any other makes each of them, and the set itself, a
# violation. A thread has capabilities in effect from a capset with a
# nonempty effective set until the next that empties it; a new thread
# starts in its creator's state. strace may show a new thread's first calls
# before its creator's clone returns (always so for posix_spawn's vfork,
# whose creator waits for the child's exec): until then what the thread
# does waits for its creator's state, which the clone's return gives, and
# an exec or capset of its own before it is its own state from then on.
# What still waits at the end is a violation: nothing said who made the
# thread. Ends with a summary line:
#   execs N verified N raised N hosts N violations N
# (execs of the files in CAP_FILES, those whose first capget showed nothing
# in effect, capsets that put a capability into effect, opens of
# /etc/hosts).
BEGIN {
  n = split(CAP_FILES, files, " ")
  for (i = 1; i <= n; i++) capability_file[files[i]] = 1
}
function violation(text) {
  print text
  violations++
}
# judged LINE WHAT: LINE, something done with a capability in effect (WHAT),
# is a violation, or one in waiting while the thread's state is not known.
function judged(line, what) {
  if (state[tid] == "raised") violation(what ": " line)
  else if (state[tid] == "exec") waiting[tid] = waiting[tid] what " before the first capget: " line "\n"
  else if (tid in unborn) unborn[tid] = unborn[tid] what " before its creator's clone returned: " line "\n"
}
# inherit CHILD STATE: CHILD's calls before its creator's clone returned,
# judged by STATE, the creator's; the child takes STATE as its own unless
# it has one of its own by now.
function inherit(child, from) {
  if (child in unborn) {
    if (from == "raised") {
      printf "%s", unborn[child]
      violations += gsub(/\n/, "", unborn[child])
    } else if (from == "exec") {
      waiting[tid] = waiting[tid] unborn[child]
    }
    if (!(child in own)) state[child] = from
    delete unborn[child]
  } else if (!(child in state)) {
    state[child] = from
  }
}
{
  tid = $1
  if (!(tid in state)) {
    state[tid] = "none"
    # The first thread of the trace is the run's own, started without a
    # capability in effect; any other is a clone whose return may come later.
    if (seen_first) unborn[tid] = ""
    seen_first = 1
  }
}
match($0, /execve\("[^"]*"/) { pending[tid] = substr($0, RSTART + 8, RLENGTH - 9) }
/execve(\(| resumed)/ && / = 0$/ {
  state[tid] = "none"
  own[tid] = 1
  if (pending[tid] in capability_file) {
    state[tid] = "exec"
    waiting[tid] = ""
    execs++
  }
}
/ capget(\(| resumed)/ && /effective=/ && / = 0$/ && state[tid] == "exec" {
  effective = $0
  sub(/.*effective=/, "", effective)
  sub(/,.*/, "", effective)
  if (effective == "0") {
    verified++
    state[tid] = "none"
  } else {
    violation("in effect from its exec, before its own code raised it: " $0)
    printf "%s", waiting[tid]
    violations += gsub(/\n/, "", waiting[tid])
    state[tid] = "raised"
  }
  waiting[tid] = ""
}
/ capset\(/ {
  own[tid] = 1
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
/ clone3?(\(|.* resumed)/ && match($0, / = [0-9]+$/) { inherit(substr($0, RSTART + 3), state[tid]) }
/ (open|openat)\(/ {
  path = $0
  sub(/^[^"]*"/, "", path)
  sub(/".*/, "", path)
  if (path == "/etc/hosts") hosts++
  judged($0, "opened with a capability in effect")
}
/ (connect|socket)\(/ && !/IPPROTO_ICMP/ { judged($0, "a socket with a capability in effect") }
END {
  for (t in unborn) {
    printf "%s", unborn[t]
    violations += gsub(/\n/, "", unborn[t])
  }
  printf "execs %d verified %d raised %d hosts %d violations %d\n", execs, verified, raised, hosts, violations }
