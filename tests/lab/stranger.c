/* A library of another program under the file name of the tracer's ICMP
 * library, planted where the tracer must never look. Loaded, it says so on
 * standard error, with the user and the capabilities it was loaded with
 * (the Uid and CapEff lines of /proc/self/status), and ends the process. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((constructor)) static void say_loaded(void) {
  char line[256];
  FILE* status = fopen("/proc/self/status", "r");
  fputs("a stranger's libhoptrace_icmp.so was loaded:", stderr);
  while (status != NULL && fgets(line, sizeof line, status) != NULL) {
    if (strncmp(line, "Uid:", 4) == 0 || strncmp(line, "CapEff:", 7) == 0) {
      line[strcspn(line, "\n")] = '\0';
      fprintf(stderr, " %s", line);
    }
  }
  fputc('\n', stderr);
  exit(70);
}
