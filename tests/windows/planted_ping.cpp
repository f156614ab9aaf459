// A program that a stranger could leave in the current folder or in a folder
// on PATH under the name ping.exe or ping.com, for the command interpreter's
// search to find. It says that it ran, and with what.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("PLANTED ping ran with:");
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  return 0;
}
