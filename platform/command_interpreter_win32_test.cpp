#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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

// The folder of this test binary, where the build puts planted_ping.exe.
std::string program_folder() {
  char path[MAX_PATH];
  DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return std::string();
  std::string program(path, length);
  return program.substr(0, program.find_last_of('\\'));
}

// The two places where the command interpreter looks for a bare "ping"
// before the system folder: the current folder, and a folder first on PATH
// (with a blank in its name, as Program Files has). Both are folders of the
// test's own, emptied and put back as they were at the end.
class PlantedPing : public testing::Test {
 protected:
  void SetUp() override {
    char temporary[MAX_PATH];
    DWORD length = ::GetTempPathA(sizeof temporary, temporary);
    ASSERT_TRUE(length > 0 && length < sizeof temporary);
    root_ = std::string(temporary, length) + "hoptrace_planted_ping_" +
            std::to_string(::GetCurrentProcessId());
    current_ = root_ + "\\current";
    on_path_ = root_ + "\\on path";
    for (const std::string& folder : {root_, current_, on_path_}) {
      ASSERT_NE(::CreateDirectoryA(folder.c_str(), nullptr), 0)
          << folder << ": " << ::GetLastError();
    }
    char before[MAX_PATH];
    ASSERT_NE(::GetCurrentDirectoryA(sizeof before, before), 0u);
    directory_before_ = before;
    const char* path = std::getenv("PATH");
    path_before_ = path != nullptr ? path : "";
    ASSERT_NE(::SetCurrentDirectoryA(current_.c_str()), 0);
    // _putenv, unlike SetEnvironmentVariable alone, also changes the
    // runtime library's copy, which system() hands to the interpreter.
    ASSERT_EQ(::_putenv(("PATH=" + on_path_ + ";" + path_before_).c_str()), 0);
  }
  void TearDown() override {
    ::_putenv(("PATH=" + path_before_).c_str());
    if (!directory_before_.empty()) ::SetCurrentDirectoryA(directory_before_.c_str());
    for (const std::string& file : planted_) ::DeleteFileA(file.c_str());
    ::RemoveDirectoryA(on_path_.c_str());
    ::RemoveDirectoryA(current_.c_str());
    ::RemoveDirectoryA(root_.c_str());
  }

  // Puts a ping of `name` (ping.exe, ping.com: the planted program; ping.bat:
  // a batch file) into `folder` and returns its path.
  std::string plant(const std::string& folder, const std::string& name) {
    std::string file = folder + "\\" + name;
    planted_.push_back(file);
    if (name == "ping.bat") {
      std::ofstream(file, std::ios::binary) << "@echo PLANTED ping.bat ran with: %*\r\n";
    } else {
      ::CopyFileA((program_folder() + "\\planted_ping.exe").c_str(), file.c_str(), TRUE);
    }
    return file;
  }

  std::string root_, current_, on_path_, directory_before_, path_before_;
  std::vector<std::string> planted_;
};

TEST_F(PlantedPing, NeverRunsInPlaceOfTheSystemFoldersPing) {
  struct Case {
    const char* name;
    bool on_path;
  };
  const Case cases[] = {
      {"ping.exe", false}, {"ping.com", false}, {"ping.bat", false},
      {"ping.exe", true},  {"ping.com", true},  {"ping.bat", true},
  };
  const char PING[] = "ping 127.0.0.1 -l 5 -n 1";
  for (const Case& c : cases) {
    std::string file = plant(c.on_path ? on_path_ : current_, c.name);
    // The interpreter's own search finds the planted one first.
    std::string found = standard_output_of([&] { std::system(PING); });
    EXPECT_NE(found.find("PLANTED"), std::string::npos) << file << ":\n" << found;
    std::string ran = standard_output_of([&] { platform::system(PING); });
    EXPECT_EQ(ran.find("PLANTED"), std::string::npos) << file << ":\n" << ran;
    EXPECT_NE(ran.find("Reply from 127.0.0.1: bytes=5 "), std::string::npos) << file << ":\n"
                                                                             << ran;
    ::DeleteFileA(file.c_str());
  }
}

// The rest of the line reaches ping as the interpreter reads it, with
// quotes of its own: here a quoted size.
TEST(CommandInterpreterWin32, HandsTheRestOfAPingLineToPingAsItStands) {
  std::string ran = standard_output_of([] { platform::system("ping 127.0.0.1 -l \"7\" -n 1"); });
  EXPECT_NE(ran.find("Reply from 127.0.0.1: bytes=7 "), std::string::npos) << ran;
}

}  // namespace
