// in_a_job.exe COMMAND_LINE: runs COMMAND_LINE inside a job of this
// process's own, as a terminal, a service host or a build agent may run a
// program, and returns its exit status once it has ended: the program then
// makes its own job inside this one.
#include <cstdio>
#include <string>

#include "platform/windows_sdk.h"

int main() {
  // What follows this program's own name, quoted or not, on its command line.
  std::string line = ::GetCommandLineA();
  std::size_t end = line[0] == '"' ? line.find('"', 1) : line.find(' ');
  std::size_t start = line.find_first_not_of(' ', end == std::string::npos ? line.size() : end + 1);
  if (start == std::string::npos) {
    std::fprintf(stderr, "usage: in_a_job.exe COMMAND_LINE\n");
    return 2;
  }
  line = line.substr(start);

  ::HANDLE job = ::CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr || ::AssignProcessToJobObject(job, ::GetCurrentProcess()) == 0) {
    std::fprintf(stderr, "in_a_job: CreateJobObject, AssignProcessToJobObject: error %lu\n",
                 ::GetLastError());
    return 2;
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                       &process) == 0) {
    std::fprintf(stderr, "in_a_job: CreateProcess: error %lu\n", ::GetLastError());
    return 2;
  }
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 2;
  ::GetExitCodeProcess(process.hProcess, &status);
  return static_cast<int>(status);
}
