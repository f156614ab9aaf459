#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "platform/command_interpreter.h"
#include "platform/windows_sdk.h"

namespace {

// Everything that reaches standard output while `run` runs, the command
// interpreter's included: the runtime library hands a child its standard
// output, so that is redirected to a file of its own for the time.
template <typename Run>
std::string standard_output_of(Run run) {
  char folder[MAX_PATH];
  char path[MAX_PATH];
  DWORD length = ::GetTempPathA(sizeof folder, folder);
  if (length == 0 || length >= sizeof folder || ::GetTempFileNameA(folder, "ht", 0, path) == 0)
    return "no temporary file";
  ::HANDLE file = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "cannot open the temporary file";
  ::HANDLE for_stdout = nullptr;
  ::DuplicateHandle(::GetCurrentProcess(), file, ::GetCurrentProcess(), &for_stdout, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
  int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(for_stdout), _O_WRONLY);
  std::fflush(stdout);
  int saved = ::_dup(1);
  ::_dup2(descriptor, 1);
  ::_close(descriptor);
  run();
  std::fflush(stdout);
  ::_dup2(saved, 1);
  ::_close(saved);
  std::string bytes;
  ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  char chunk[4096];
  DWORD got = 0;
  while (::ReadFile(file, chunk, sizeof chunk, &got, nullptr) != 0 && got > 0)
    bytes.append(chunk, got);
  ::CloseHandle(file);
  return bytes;
}

// The lines that the tracer hands the system's command interpreter, with
// the characters that interpreter treats specially: a caret before the
// redirection sign of a time under 1 ms, tabs, a star, parentheses and a
// colon, code page 936 bytes, and the dot of an empty line. Every line the
// interpreter shows ends with CR LF. (A line feed inside a line is left
// out: Wine's interpreter shows it as a line end where Windows ends the
// command there.)
TEST(CommandInterpreterWin32, ShowsTheTracersEchoLinesExactly) {
  struct Case {
    const char* line;
    const char* shown;
  };
  const Case cases[] = {
      {"echo.", "\r\n"},
      {"echo  1\t^<1ms\t 1ms\t *\t198.18.0.1\t", " 1\t<1ms\t 1ms\t *\t198.18.0.1\t\r\n"},
      {"echo 30\t *\t *\t *\tRequest time out.", "30\t *\t *\t *\tRequest time out.\r\n"},
      {"echo traceroute to a.example(198.18.0.1):", "traceroute to a.example(198.18.0.1):\r\n"},
      {"echo tracert-ping", "tracert-ping\r\n"},
      {"echo \xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.", "\xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.\r\n"},
      {"echo traceroute to b\xC3\xBC"
       "cher.lab.test(198.18.0.1):",
       "traceroute to b\xC3\xBC"
       "cher.lab.test(198.18.0.1):\r\n"},
  };
  for (const Case& c : cases) {
    int status = -1;
    EXPECT_EQ(standard_output_of([&] { status = platform::system(c.line); }), c.shown) << c.line;
    EXPECT_EQ(status, 0) << c.line;
  }
}

TEST(CommandInterpreterWin32, WritesWhatTheProgramPrintedBeforeTheCommandsOutput) {
  EXPECT_EQ(standard_output_of([] {
              std::printf("before ");
              platform::system("echo after");
              std::printf("end");
            }),
            "before after\r\nend");
}

}  // namespace
