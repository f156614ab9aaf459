#include "platform/console.h"

#include <string>

#include "platform/windows_sdk.h"

namespace platform {

std::string console_codeset() {
  // The console's output code page, as "CP936"; a file or a pipe keeps the
  // bytes, as on every platform.
  DWORD mode = 0;
  if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) == 0) return "";
  return "CP" + std::to_string(::GetConsoleOutputCP());
}

// The command interpreter's echo writes the bytes, and the console shows
// them in its own code page: converting here would show them twice over.
std::string render_for_console(std::string_view text, std::string_view /*codeset*/) {
  return std::string(text);
}

}  // namespace platform
