// run_measured RESULT_FILE PROGRAM [ARG...]
//
// Runs PROGRAM as a child, waits for it and writes one line to RESULT_FILE:
//
//   start_mono end_mono start_real end_real user_us system_us max_rss_kib
//   voluntary_switches involuntary_switches minor_faults status
//
// (times in seconds with nanoseconds, CLOCK_MONOTONIC and CLOCK_REALTIME, taken
// just before the fork and just after the child was reaped; the rest from the
// kernel's accounting of the child, getrusage(2)), then exits with the child's
// status.
//
// Why a program of its own: the kernel carries the peak resident size of the
// memory a process had before exec over into its maximum (exec_mmap folds the
// old mm's high-water mark into the process's maxrss), and a child made by
// fork or vfork starts with its parent's high-water mark. A child of a Python
// driver, or of `ip netns exec` started by one, would report Python's ~14 MiB.
// This program is small, so the child's figure is the measured program's own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

double seconds_of(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

long long microseconds_of(const timeval& t) {
  return static_cast<long long>(t.tv_sec) * 1000000LL + t.tv_usec;
}

int real_main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: run_measured RESULT_FILE PROGRAM [ARG...]\n");
    return 125;
  }
  std::FILE* result = std::fopen(argv[1], "w");
  if (result == nullptr) {
    std::fprintf(stderr, "run_measured: fopen %s: %s\n", argv[1], std::strerror(errno));
    return 125;
  }
  double start_mono = seconds_of(CLOCK_MONOTONIC);
  double start_real = seconds_of(CLOCK_REALTIME);
  pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "run_measured: fork: %s\n", std::strerror(errno));
    return 125;
  }
  if (child == 0) {
    std::fclose(result);
    execv(argv[2], argv + 2);
    std::fprintf(stderr, "run_measured: execv %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "run_measured: wait4: %s\n", std::strerror(errno));
      return 125;
    }
  }
  double end_mono = seconds_of(CLOCK_MONOTONIC);
  double end_real = seconds_of(CLOCK_REALTIME);
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::fprintf(result, "%.9f %.9f %.9f %.9f %lld %lld %ld %ld %ld %ld %d\n", start_mono, end_mono,
               start_real, end_real, microseconds_of(usage.ru_utime),
               microseconds_of(usage.ru_stime), usage.ru_maxrss, usage.ru_nvcsw, usage.ru_nivcsw,
               usage.ru_minflt, code);
  std::fclose(result);
  return code;
}

}  // namespace

int main(int argc, char** argv) { return real_main(argc, argv); }
