// How text reaches the console. The program's texts are bytes; the one text
// that is not ASCII (the closing message) is code page 936. A console under
// that code page shows it as it is; a terminal with another encoding is given
// the same characters in its own encoding.
#ifndef HOPTRACE_PLATFORM_CONSOLE_H_
#define HOPTRACE_PLATFORM_CONSOLE_H_

#include <string>
#include <string_view>

namespace platform {

// The character encoding that standard output shows text in, as a codeset
// name ("UTF-8", "GBK"), or empty when standard output is not a terminal
// (a file or a pipe keeps the bytes as they are).
std::string console_codeset();

// True when `codeset` names code page 936 or an encoding that contains it
// byte for byte, so that its text needs no conversion.
bool is_code_page_936(std::string_view codeset);

// `text` (code page 936) as a console in `codeset` should receive it: the
// same bytes when `codeset` is empty or code page 936, or when the text
// cannot be converted; otherwise the same characters in `codeset`. On
// Windows, whose console shows bytes by its own code page, always the same
// bytes.
std::string render_for_console(std::string_view text, std::string_view codeset);

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_CONSOLE_H_
