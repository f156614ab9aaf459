/* A slow start of a raw socket's filter for the route lab, loaded with
 * LD_PRELOAD: setsockopt(2) of SO_ATTACH_FILTER waits HTLAB_FILTER_DELAY_MS
 * milliseconds (0 to 1000) before it does its work, as a thread preempted
 * between opening its socket and filtering it would. Meanwhile the raw
 * socket takes in every ICMP packet that reaches the host.
 *
 * A process started with this library and no valid HTLAB_FILTER_DELAY_MS
 * stops at once with exit status 125 and a message. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static long delay_ms;
static int (*next_setsockopt)(int, int, int, const void *, socklen_t);

__attribute__((constructor)) static void read_delay(void) {
  const char *text = getenv("HTLAB_FILTER_DELAY_MS");
  char *end = NULL;
  delay_ms = text == NULL ? -1 : strtol(text, &end, 10);
  /* A function pointer from an object pointer, as dlsym(3) says to. */
  void *next = dlsym(RTLD_NEXT, "setsockopt");
  memcpy(&next_setsockopt, &next, sizeof next);
  if (delay_ms < 0 || delay_ms > 1000 || end == text || *end != '\0' || next_setsockopt == NULL) {
    fprintf(stderr, "slow_filter: HTLAB_FILTER_DELAY_MS must be 0 to 1000\n");
    _exit(125);
  }
}

int setsockopt(int fd, int level, int name, const void *value, socklen_t size) {
  if (level == SOL_SOCKET && name == SO_ATTACH_FILTER) {
    struct timespec pause = {delay_ms / 1000, delay_ms % 1000 * 1000000L};
    while (nanosleep(&pause, &pause) != 0) {
    }
  }
  return next_setsockopt(fd, level, name, value, size);
}
