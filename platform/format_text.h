// printf-style formatting into a text of its own, for every line the
// programs build: the tracer's report commands and ping's lines.
#ifndef HOPTRACE_PLATFORM_FORMAT_TEXT_H_
#define HOPTRACE_PLATFORM_FORMAT_TEXT_H_

#include <string>

namespace platform {

// `format` with its arguments, as std::snprintf would write it, whatever its
// length: never cut short. Empty when the format cannot be applied.
std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_FORMAT_TEXT_H_
