# shellcheck shell=bash
# Sourced by what runs beside busy loops (scripts/on_busy_cpus.sh, bench/run.sh):
#   busy_loops_start CPU...  one loop pinned to each CPU named (name a CPU
#                            twice for two loops on it), in BUSY_PIDS
#   busy_loops_stop          ends them and waits for them
# A loop computes and nothing else: no packet, no file. Between two looks at
# the shell that started it, a few milliseconds of computation; once that
# shell is gone, even by SIGKILL past its traps, the loop ends by itself.
BUSY_PIDS=()
busy_loops_start() {
  local cpu
  for cpu in "$@"; do
    # shellcheck disable=SC2016  # the loop's own arguments
    taskset -c "$cpu" bash -c '
      while kill -0 "$1" 2>/dev/null; do
        for ((i = 0; i < 20000; i++)); do :; done
      done' busy "$$" &
    BUSY_PIDS+=("$!")
  done
}
# shellcheck disable=SC2317  # called by traps
busy_loops_stop() {
  local pid
  for pid in "${BUSY_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${BUSY_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  BUSY_PIDS=()
}
