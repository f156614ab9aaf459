#include "platform/console.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

// The codeset part of a locale name such as "zh_CN.GBK@euro".
std::string codeset_of_locale_name(std::string_view name) {
  std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return "";
  std::string_view codeset = name.substr(dot + 1);
  return std::string(codeset.substr(0, codeset.find('@')));
}

}  // namespace

std::string console_codeset() {
  if (::isatty(STDOUT_FILENO) != 1) return "";
  // The locale of the environment, read without making it the process's
  // locale, which would change how every other library call formats text.
  if (locale_t locale = ::newlocale(LC_CTYPE_MASK, "", nullptr)) {
    std::string codeset = ::nl_langinfo_l(CODESET, locale);
    ::freelocale(locale);
    return codeset;
  }
  // A locale that is named but not installed still tells the encoding the
  // terminal was set up for.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] != '\0') return codeset_of_locale_name(value);
  }
  return "ANSI_X3.4-1968";
}

std::string render_for_console(std::string_view text, std::string_view codeset) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii || codeset.empty() || is_code_page_936(codeset)) return std::string(text);
  iconv_t converter = ::iconv_open(std::string(codeset).c_str(), "CP936");
  if (converter == reinterpret_cast<iconv_t>(-1)) return std::string(text);
  std::string input(text);
  std::string output(input.size() * 4 + 16, '\0');
  char* in = input.data();
  std::size_t in_left = input.size();
  char* out = output.data();
  std::size_t out_left = output.size();
  std::size_t converted = ::iconv(converter, &in, &in_left, &out, &out_left);
  ::iconv_close(converter);
  if (converted == static_cast<std::size_t>(-1) || in_left != 0) return std::string(text);
  output.resize(output.size() - out_left);
  return output;
}

}  // namespace platform
