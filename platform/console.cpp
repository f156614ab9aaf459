#include "platform/console.h"

#include <cctype>
#include <string>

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

bool is_code_page_936(std::string_view codeset) {
  std::string name = upper_without_dashes(codeset);
  return name == "GBK" || name == "CP936" || name == "GB18030" || name == "GB2312" ||
         name == "EUCCN" || name == "MS936" || name == "WINDOWS936";
}

}  // namespace platform
