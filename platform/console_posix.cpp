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

bool is_utf8_codeset(std::string_view codeset) {
  std::string name;
  for (char c : codeset) {
    if (c != '-' && c != '_')
      name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name == "UTF8";
}

// Well-formed UTF-8 (RFC 3629): no stray continuation byte, no overlong
// form, no surrogate, nothing above U+10FFFF.
bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    // The range of the byte after the lead; every later one is 80 to BF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else if (lead >= 0x80) {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if (next < low || next > high) return false;
      low = 0x80;
      high = 0xBF;
    }
    i += length;
  }
  return true;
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
  // Text that is already well-formed in a UTF-8 terminal's encoding (a
  // setting written in UTF-8) is shown as it is; the closing message's code
  // page 936 bytes never are.
  if (is_utf8_codeset(codeset) && is_utf8(text)) return std::string(text);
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
