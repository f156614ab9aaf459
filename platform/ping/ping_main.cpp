// Placeholder until the ping command lands.
#include <cstdio>

int main() {
  std::fputs("ping: not built yet\n", stderr);
  return 1;
}
