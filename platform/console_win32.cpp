#include "platform/console.h"

#include <cctype>
#include <string>

#include "platform/windows_sdk.h"

namespace platform {

namespace {

std::string upper_without_dashes(std::string_view text) {
  std::string result;
  for (char c : text) {
    if (c == '-' || c == '_') continue;
    result += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return result;
}

}  // namespace

std::string console_codeset() {
  // The console's output code page, as "CP936"; a file or a pipe keeps the
  // bytes, as on every platform.
  DWORD mode = 0;
  if (::GetConsoleMode(::GetStdHandle(STD_OUTPUT_HANDLE), &mode) == 0) return "";
  return "CP" + std::to_string(::GetConsoleOutputCP());
}

bool is_code_page_936(std::string_view codeset) {
  std::string name = upper_without_dashes(codeset);
  return name == "GBK" || name == "CP936" || name == "GB18030" || name == "GB2312" ||
         name == "EUCCN" || name == "MS936" || name == "WINDOWS936";
}

// The command interpreter's echo writes the bytes, and the console shows
// them in its own code page: converting here would show them twice over.
std::string render_for_console(std::string_view text, std::string_view /*codeset*/) {
  return std::string(text);
}

}  // namespace platform
