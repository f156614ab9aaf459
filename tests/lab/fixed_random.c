/* Fixed random bits for the route lab, loaded with LD_PRELOAD: getrandom(2)
 * and getentropy(3) fill their buffer with the bytes that the environment
 * variable HTLAB_FIXED_RANDOM gives in hexadecimal (two digits a byte),
 * repeated as often as the buffer needs, so that a scenario knows the ICMP
 * library's identifier and first sequence number in advance.
 *
 * A process started with this library and no valid HTLAB_FIXED_RANDOM stops
 * at once with exit status 125 and a message, rather than run on bits that
 * the scenario did not choose. */
#define _GNU_SOURCE
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#define MAX_BYTES 64

static unsigned char fixed[MAX_BYTES];
static size_t fixed_size;

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

__attribute__((constructor)) static void read_fixed_bytes(void) {
  const char *text = getenv("HTLAB_FIXED_RANDOM");
  size_t length = text == NULL ? 0 : strlen(text);
  if (length == 0 || length % 2 != 0 || length / 2 > MAX_BYTES) goto bad;
  for (size_t i = 0; i < length; i += 2) {
    int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0) goto bad;
    fixed[i / 2] = (unsigned char)(high << 4 | low);
  }
  fixed_size = length / 2;
  return;
bad:
  fprintf(stderr,
          "fixed_random: HTLAB_FIXED_RANDOM must hold 1 to %d bytes as pairs of hex digits\n",
          MAX_BYTES);
  _exit(125);
}

static void fill(void *buffer, size_t size) {
  unsigned char *out = buffer;
  for (size_t i = 0; i < size; ++i) out[i] = fixed[i % fixed_size];
}

ssize_t getrandom(void *buffer, size_t size, unsigned int flags) {
  (void)flags;
  fill(buffer, size);
  return (ssize_t)size;
}

int getentropy(void *buffer, size_t size) {
  if (size > 256) {
    errno = EIO;
    return -1;
  }
  fill(buffer, size);
  return 0;
}
