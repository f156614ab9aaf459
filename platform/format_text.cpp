#include "platform/format_text.h"

#include <cstdarg>
#include <cstdio>

namespace platform {

std::string format_text(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // One pass to measure, one to write: the text is as long as it needs to be.
  va_list measuring;
  va_copy(measuring, arguments);
  int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  }
  va_end(arguments);
  return text;
}

}  // namespace platform
