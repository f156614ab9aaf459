/* A time shim, loaded with LD_PRELOAD: clock_gettime(3) of one clock
 * answers the environment variable HTTEST_SHIFT_MS milliseconds (either
 * way) off the kernel's, as a tool that fakes the time for one process does:
 * the wall clock (CLOCK_REALTIME), or, with HTTEST_SHIFT_CLOCK=monotonic,
 * the monotonic clock (CLOCK_MONOTONIC), from which the C++ library's
 * steady_clock reads. Every other clock goes through unchanged. Without a
 * valid HTTEST_SHIFT_MS or HTTEST_SHIFT_CLOCK the process stops at once with
 * exit status 125. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*clock_gettime_fn)(clockid_t, struct timespec *);
static clock_gettime_fn real_clock_gettime;
static long long shift_ns;
static clockid_t shifted = CLOCK_REALTIME;

__attribute__((constructor)) static void read_shift(void) {
  const char *text = getenv("HTTEST_SHIFT_MS");
  const char *clock = getenv("HTTEST_SHIFT_CLOCK");
  char *end = NULL;
  long long ms = text == NULL ? 0 : strtoll(text, &end, 10);
  /* A function pointer from an object pointer, as dlsym(3) says to. */
  void *next = dlsym(RTLD_NEXT, "clock_gettime");
  memcpy(&real_clock_gettime, &next, sizeof next);
  if (clock != NULL && strcmp(clock, "monotonic") == 0) {
    shifted = CLOCK_MONOTONIC;
  } else if (clock != NULL && strcmp(clock, "realtime") != 0) {
    text = NULL;
  }
  if (text == NULL || *text == '\0' || *end != '\0' || real_clock_gettime == NULL) {
    static const char message[] =
        "time_shift: HTTEST_SHIFT_MS must give whole milliseconds, HTTEST_SHIFT_CLOCK realtime "
        "or monotonic\n";
    (void)!write(2, message, sizeof message - 1);
    _exit(125);
  }
  shift_ns = ms * 1000000LL;
}

int clock_gettime(clockid_t clock, struct timespec *now) {
  int result = real_clock_gettime(clock, now);
  if (result != 0 || clock != shifted) return result;
  long long ns = (long long)now->tv_sec * 1000000000LL + now->tv_nsec + shift_ns;
  now->tv_sec = (time_t)(ns / 1000000000LL);
  now->tv_nsec = (long)(ns % 1000000000LL);
  return 0;
}
