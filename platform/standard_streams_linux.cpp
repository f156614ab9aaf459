#include "platform/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace platform {

void hold_standard_streams() {
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(stream, F_GETFD) != -1 || errno != EBADF) continue;
    // A descriptor opened with O_PATH fails every read and write with EBADF,
    // as the closed one did (open(2)); the root folder is there to open in
    // any file system, /dev or not. The lower streams are open by now, so it
    // takes the lowest free number, this one. Not close-on-exec: a child
    // started later finds the stream held too.
    int held = ::open("/", O_PATH);
    if (held >= 0 && held != stream) {
      ::dup2(held, stream);
      ::close(held);
    }
  }
}

}  // namespace platform
