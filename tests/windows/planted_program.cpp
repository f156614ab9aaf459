// A program that a stranger could leave in the current folder or in a folder
// on PATH under the name of one that the tracer runs (ping.exe, ping.com,
// cmd.exe), or name in COMSPEC, for a search to find. It says that it ran,
// as what, and with what.
#include <cstdio>

#include "platform/windows_sdk.h"

int main() {
  char path[MAX_PATH];
  DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) length = 0;
  std::printf("PLANTED %.*s ran with: [%s]\n", static_cast<int>(length), path, ::GetCommandLineA());
  return 0;
}
