#include "platform/command_interpreter.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/windows_sdk.h"

namespace platform {

namespace {

constexpr std::string_view PING_WORD = "ping";

// The forms by which interpret_command knows the ping command.
bool is_ping_command(std::string_view line) {
  if (line.substr(0, PING_WORD.size()) != PING_WORD) return false;
  return line.size() == PING_WORD.size() || line[PING_WORD.size()] == ' ' ||
         line[PING_WORD.size()] == '\t';
}

// The command interpreter looks for a bare "ping" in the current folder
// first and then along PATH, and takes ping.com, ping.exe or ping.bat,
// whichever it meets first: anyone who can put a file beside the program, or
// in a folder on PATH, would choose what runs. The full path of the system's
// own ping.exe searches nothing. It is quoted, and so is the whole line: for
// a line that starts with a quote, cmd /c removes the first quote and the
// last one and runs what is between them as it stands (cmd /?), whatever
// quotes the rest holds. Empty when the system folder cannot be had.
std::string system_ping_command(std::string_view line) {
  char system_folder[MAX_PATH];
  UINT length = ::GetSystemDirectoryA(system_folder, sizeof system_folder);
  if (length == 0 || length >= sizeof system_folder) return std::string();
  std::string command = "\"\"";
  command.append(system_folder, length).append("\\ping.exe\"");
  command.append(line.substr(PING_WORD.size())).append("\"");
  return command;
}

// Puts this process into a job that the system ends as soon as the last
// handle to it is closed. The process alone holds that handle (it is not
// inherited), so every end of the process closes it, a kill included. The
// command interpreters and pings it starts belong to the job too, and end
// with it instead of writing on into the console or file of a program that
// is gone. Windows before 8 puts no process into a second job: started in a
// job by something else, the program runs without one of its own there.
void end_children_with_this_process() {
  ::HANDLE job = ::CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr) return;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  bool limited = ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                           sizeof limits) != 0;
  if (!limited || ::AssignProcessToJobObject(job, ::GetCurrentProcess()) == 0) {
    ::CloseHandle(job);
    return;
  }
  // The handle stays open for as long as the process lives.
}

}  // namespace

int system(const char* command) {
  // Before the first child, so that every child is in the job.
  static bool job_made = false;
  if (!job_made) {
    end_children_with_this_process();
    job_made = true;
  }
  std::string line;
  if (command != nullptr && is_ping_command(command)) {
    line = system_ping_command(command);
    // No system folder, no ping: never one that a search would find.
    if (line.empty()) return -1;
    command = line.c_str();
  }
  // The interpreter writes straight to the console: what we wrote must be
  // out before it starts.
  std::fflush(stdout);
  int status = std::system(command);
  std::fflush(stdout);
  return status;
}

// The system's interpreter and ping write to the console themselves; what
// they could not write is theirs to say.
std::string lost_output() { return std::string(); }

}  // namespace platform
