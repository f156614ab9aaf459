#include "platform/command_interpreter.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/loader.h"

extern char** environ;

namespace platform {

namespace {

class ProcessConsole : public CommandConsole {
 public:
  void write_output(std::string_view bytes) override {
    static const std::string codeset = console_codeset();
    std::string shown = render_for_console(bytes, codeset);
    std::fwrite(shown.data(), 1, shown.size(), stdout);
    std::fflush(stdout);
  }

  void write_error(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }

  int run_ping(const std::vector<std::string>& arguments) override {
    // The child writes straight to our standard output: what we wrote must
    // be out before it starts.
    std::fflush(stdout);
    std::string program = find_ping();
    if (program.empty()) {
      write_error("ping: cannot start the ping command: no ping beside the program\n");
      return -1;
    }
    std::vector<char*> argv;
    std::string name = "ping";
    argv.push_back(name.data());
    std::vector<std::string> words = arguments;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child;
    int error = ::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
      write_error("ping: posix_spawn " + program + ": " + std::strerror(error) + "\n");
      return -1;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // Beside the program, then in its installed private folder; never through
  // PATH or the current folder, which whoever starts us controls.
  static std::string find_ping() {
    CompanionFolders folders = companion_folders();
    for (const std::string& folder : {folders.own, folders.installed}) {
      if (folder.empty()) continue;
      std::string path = folder + "/ping";
      if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
  }
};

}  // namespace

int system(const char* command) {
  if (command == nullptr) return 1;  // An interpreter is there.
  ProcessConsole console;
  return interpret_command(command, console);
}

}  // namespace platform
