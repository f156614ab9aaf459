#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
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

// The report's lines, each as the runtime library's system() shows it
// through the system's own interpreter (COMSPEC as the system sets it):
// those above, and the banner with the two line feeds that its text ends
// with, whatever Wine's interpreter makes of them.
TEST(CommandInterpreterWin32, ShowsWhatTheRuntimeLibrarysSystemShows) {
  const char* lines[] = {
      "echo traceroute to far-end.lab.test(198.18.5.1):\n\n",
      "echo traceroute to 198.18.5.1:\n\n",
      "echo.",
      "echo  1\t^<1ms\t 1ms\t *\t198.18.0.1\t",
      "echo 12\t123ms\t *\t15ms\tRequest time out.\t",
      "echo tracert-ping",
      "echo \xB8\xFA\xD7\xD9\xCD\xEA\xB3\xC9.",
  };
  for (const char* line : lines) {
    std::string theirs = standard_output_of([&] { std::system(line); });
    ASSERT_NE(theirs, "") << line;
    EXPECT_EQ(standard_output_of([&] { platform::system(line); }), theirs) << line;
  }
}

// The folder of this test binary, where the build puts planted_program.exe.
std::string program_folder() {
  char path[MAX_PATH];
  DWORD length = ::GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return std::string();
  std::string program(path, length);
  return program.substr(0, program.find_last_of('\\'));
}

// Where the runtime library's system() and the interpreter look for what
// they run, changed: the current folder, a folder first on PATH (with a
// blank in its name, as Program Files has) and COMSPEC. The folders are the
// test's own, emptied, and everything is put back as it was at the end.
class ChangedSurroundings : public testing::Test {
 protected:
  void SetUp() override {
    char temporary[MAX_PATH];
    DWORD length = ::GetTempPathA(sizeof temporary, temporary);
    ASSERT_TRUE(length > 0 && length < sizeof temporary);
    root_ = std::string(temporary, length) + "hoptrace_planted_" +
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
    for (const char* name : {"PATH", "COMSPEC"}) {
      const char* value = std::getenv(name);
      environment_before_.emplace_back(name, value != nullptr ? value : "");
    }
    ASSERT_NE(::SetCurrentDirectoryA(current_.c_str()), 0);
    set_environment("PATH", on_path_ + ";" + environment_before_[0].second);
  }
  void TearDown() override {
    for (const auto& [name, value] : environment_before_) set_environment(name, value);
    if (!directory_before_.empty()) ::SetCurrentDirectoryA(directory_before_.c_str());
    for (const std::string& file : planted_) ::DeleteFileA(file.c_str());
    ::RemoveDirectoryA(on_path_.c_str());
    ::RemoveDirectoryA(current_.c_str());
    ::RemoveDirectoryA(root_.c_str());
  }

  // An empty value removes the variable. _putenv, unlike
  // SetEnvironmentVariable alone, also changes the runtime library's copy,
  // which system() reads.
  static void set_environment(const std::string& name, const std::string& value) {
    ASSERT_EQ(::_putenv((name + "=" + value).c_str()), 0) << name;
  }

  // Puts a program of `name` into `folder` and returns its path: the
  // planted program, or for a .bat or .cmd name a batch file that says the
  // same.
  std::string plant(const std::string& folder, const std::string& name) {
    std::string file = folder + "\\" + name;
    planted_.push_back(file);
    std::string kind = name.substr(name.size() - 4);
    if (kind == ".bat" || kind == ".cmd") {
      std::ofstream(file, std::ios::binary) << "@echo PLANTED " << name << " ran with: %*\r\n";
    } else {
      ::CopyFileA((program_folder() + "\\planted_program.exe").c_str(), file.c_str(), TRUE);
    }
    return file;
  }

  std::string root_, current_, on_path_, directory_before_;
  std::vector<std::pair<std::string, std::string>> environment_before_;
  std::vector<std::string> planted_;
};

const char PING_LOOPBACK[] = "ping 127.0.0.1 -l 5 -n 1";

TEST_F(ChangedSurroundings, APlantedPingNeverRunsInPlaceOfTheSystemFoldersPing) {
  struct Case {
    const char* name;
    bool on_path;
  };
  const Case cases[] = {
      {"ping.exe", false}, {"ping.com", false}, {"ping.bat", false}, {"ping.cmd", false},
      {"ping.exe", true},  {"ping.com", true},  {"ping.bat", true},  {"ping.cmd", true},
  };
  for (const Case& c : cases) {
    std::string file = plant(c.on_path ? on_path_ : current_, c.name);
    // The interpreter's own search finds the planted one first.
    std::string found = standard_output_of([&] { std::system(PING_LOOPBACK); });
    EXPECT_NE(found.find("PLANTED"), std::string::npos) << file << ":\n" << found;
    std::string ran = standard_output_of([&] { platform::system(PING_LOOPBACK); });
    EXPECT_EQ(ran.find("PLANTED"), std::string::npos) << file << ":\n" << ran;
    EXPECT_NE(ran.find("Reply from 127.0.0.1: bytes=5 "), std::string::npos) << file << ":\n"
                                                                             << ran;
    ::DeleteFileA(file.c_str());
  }
}

// The runtime library's system() takes the interpreter that COMSPEC names,
// or without COMSPEC a cmd.exe that a search finds, the current folder's
// first: each of them would run every line of the report.
TEST_F(ChangedSurroundings, APlantedInterpreterNeverRunsALineOfTheReport) {
  enum class Plant { IN_CURRENT_FOLDER, FIRST_ON_PATH, NAMED_BY_COMSPEC };
  struct Case {
    const char* what;
    Plant plant;
  };
  const Case cases[] = {
      {"cmd.exe in the current folder, no COMSPEC", Plant::IN_CURRENT_FOLDER},
      {"cmd.exe first on PATH, no COMSPEC", Plant::FIRST_ON_PATH},
      {"COMSPEC naming another program", Plant::NAMED_BY_COMSPEC},
  };
  for (const Case& c : cases) {
    std::string file;
    switch (c.plant) {
      case Plant::IN_CURRENT_FOLDER:
        file = plant(current_, "cmd.exe");
        set_environment("COMSPEC", "");
        break;
      case Plant::FIRST_ON_PATH:
        file = plant(on_path_, "cmd.exe");
        set_environment("COMSPEC", "");
        break;
      case Plant::NAMED_BY_COMSPEC:
        file = plant(root_, "shell.exe");
        set_environment("COMSPEC", file);
        break;
    }
    std::string found = standard_output_of([] { std::system("echo tracert-ping"); });
    EXPECT_NE(found.find("PLANTED"), std::string::npos) << c.what << ":\n" << found;
    int status = -1;
    EXPECT_EQ(standard_output_of([&] { status = platform::system("echo tracert-ping"); }),
              "tracert-ping\r\n")
        << c.what;
    EXPECT_EQ(status, 0) << c.what;
    std::string ran = standard_output_of([] { platform::system(PING_LOOPBACK); });
    EXPECT_EQ(ran.find("PLANTED"), std::string::npos) << c.what << ":\n" << ran;
    EXPECT_NE(ran.find("Reply from 127.0.0.1: bytes=5 "), std::string::npos) << c.what << ":\n"
                                                                             << ran;
    ::DeleteFileA(file.c_str());
  }
}

// Where the runtime library's system() finds no interpreter at all, it
// starts nothing and returns -1.
TEST_F(ChangedSurroundings, TheSystemsInterpreterRunsWhereComspecAndPathNameNone) {
  struct Case {
    const char* what;
    const char* comspec;
    const char* path;
  };
  const Case cases[] = {
      {"COMSPEC naming a missing file", "C:\\nope\\cmd.exe", nullptr},
      {"COMSPEC and PATH both empty", "", ""},
  };
  for (const Case& c : cases) {
    set_environment("COMSPEC", c.comspec);
    if (c.path != nullptr) set_environment("PATH", c.path);
    int status = 0;
    EXPECT_EQ(standard_output_of([&] { status = std::system("echo tracert-ping"); }), "") << c.what;
    EXPECT_EQ(status, -1) << c.what;
    EXPECT_EQ(standard_output_of([&] { status = platform::system("echo tracert-ping"); }),
              "tracert-ping\r\n")
        << c.what;
    EXPECT_EQ(status, 0) << c.what;
  }
}

// A line that no interpreter could be started for is lost to the report:
// here one longer than Windows takes for a command line (32767
// characters). A ping that was not answered, or not even sent, loses
// nothing; a line lost later does not take the first one's place.
TEST(CommandInterpreterWin32, CountsALineThatNoInterpreterCouldStartAsLost) {
  ASSERT_EQ(platform::lost_output(), "") << "needs a process of its own, as ctest runs each test";
  int status = 0;
  std::string shown = standard_output_of([&] { status = platform::system("ping 127.0.0.1 -n x"); });
  EXPECT_EQ(status, 1) << shown;
  EXPECT_EQ(platform::lost_output(), "");

  std::string too_long = "echo " + std::string(40000, 'x');
  EXPECT_EQ(standard_output_of([&] { status = platform::system(too_long.c_str()); }), "");
  EXPECT_EQ(status, -1);
  char folder[MAX_PATH];
  UINT length = ::GetSystemDirectoryA(folder, sizeof folder);
  ASSERT_TRUE(length > 0 && length < sizeof folder);
  std::string start = "CreateProcess " + std::string(folder, length) + "\\cmd.exe: ";
  EXPECT_EQ(platform::lost_output().substr(0, start.size()), start) << platform::lost_output();

  standard_output_of([] { EXPECT_EQ(platform::system("echo lost& exit /b 3"), 3); });
  EXPECT_EQ(platform::lost_output().substr(0, start.size()), start) << platform::lost_output();
}

// An echo ends with 0 unless its interpreter could not show it.
TEST(CommandInterpreterWin32, CountsAnEchoWhoseInterpreterEndedWithAnotherStatusAsLost) {
  ASSERT_EQ(platform::lost_output(), "") << "needs a process of its own, as ctest runs each test";
  standard_output_of([] { EXPECT_EQ(platform::system("echo lost& exit /b 3"), 3); });
  EXPECT_EQ(platform::lost_output(), "the command interpreter could not show a line (exit code 3)");
}

// The rest of the line reaches ping as the interpreter reads it, with
// quotes of its own: here a quoted size.
TEST(CommandInterpreterWin32, HandsTheRestOfAPingLineToPingAsItStands) {
  std::string ran = standard_output_of([] { platform::system("ping 127.0.0.1 -l \"7\" -n 1"); });
  EXPECT_NE(ran.find("Reply from 127.0.0.1: bytes=7 "), std::string::npos) << ran;
}

}  // namespace
