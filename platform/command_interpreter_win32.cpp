#include "platform/command_interpreter.h"

#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/windows_sdk.h"

namespace platform {

namespace {

constexpr std::string_view PING_WORD = "ping";
constexpr std::string_view ECHO_WORD = "echo";

// How the process ends when it cannot name the system's interpreter: as a
// start-up failure does.
constexpr int NO_SYSTEM_FOLDER_STATUS = -1;

// The first reason why some of the report did not reach standard output;
// see lost_output.
std::string first_lost_output;

void note_lost_output(const std::string& reason) {
  if (first_lost_output.empty()) first_lost_output = reason;
}

// The system's own text for `error`, without the line end it comes with.
std::string error_text(DWORD error) {
  char* text = nullptr;
  DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length > 0 ? std::string(text, length) : "error " + std::to_string(error);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return message;
}

bool starts_with_word(std::string_view line, std::string_view word) {
  return line.substr(0, word.size()) == word;
}

// The forms by which interpret_command knows the ping command.
bool is_ping_command(std::string_view line) {
  if (!starts_with_word(line, PING_WORD)) return false;
  return line.size() == PING_WORD.size() || line[PING_WORD.size()] == ' ' ||
         line[PING_WORD.size()] == '\t';
}

// The system folder (C:\Windows\System32; a 32-bit program on 64-bit
// Windows is shown its 32-bit one under that name), or empty when it cannot
// be had, with the reason in `reason`.
std::string system_folder(std::string& reason) {
  char folder[MAX_PATH];
  UINT length = ::GetSystemDirectoryA(folder, sizeof folder);
  if (length == 0 || length >= sizeof folder) {
    reason = length == 0 ? error_text(::GetLastError()) : "the path is too long";
    return std::string();
  }
  return std::string(folder, length);
}

// What the system's interpreter is handed for `line`, the interpreter
// itself named first, as the runtime library's system() hands it over
// ("cmd.exe /c LINE"), with two differences:
//
// - /d: the interpreter runs no AutoRun command of the registry (cmd /?).
//   Those belong to a user's interactive Command Prompts; run before every
//   line of the report, their output would land between its rows, and a
//   chcp or cd among them would change what the lines after it show.
// - A ping command runs the system folder's ping.exe. Given a bare "ping",
//   the interpreter looks in the current folder first and then along PATH,
//   and takes ping.com, ping.exe, ping.bat or ping.cmd, whichever it meets
//   first: anyone who can put a file beside the program, or in a folder on
//   PATH, would choose what runs. The full path searches nothing. It is
//   quoted, and so is the whole line: for a line that starts with a quote,
//   cmd /c removes the first quote and the last one and runs what is
//   between them as it stands (cmd /?), whatever quotes the rest holds.
//
// Every other line follows /c as it stands, byte for byte.
std::string interpreter_command_line(const std::string& interpreter, const std::string& folder,
                                     std::string_view line) {
  std::string command = "\"" + interpreter + "\" /d /c ";
  if (!is_ping_command(line)) return command.append(line);
  command.append("\"\"").append(folder).append("\\ping.exe\"");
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

// The handle behind a C runtime descriptor, or INVALID_HANDLE_VALUE.
::HANDLE descriptor_handle(int descriptor) {
  intptr_t handle = ::_get_osfhandle(descriptor);
  // -2: the descriptor has no stream (a program started without one).
  if (handle == -1 || handle == -2) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<::HANDLE>(handle);
}

// Why nothing written to standard output would arrive, or empty when it
// would. A write of no bytes tries the handle without writing: it fails on
// a handle that is not open (Wine gives a closed descriptor such a handle)
// and, under Wine, on a full device (/dev/full). Never on a pipe, where a
// write of no bytes reaches the reader as a read of none, which it may
// take for the end of its input.
std::string why_standard_output_is_lost() {
  ::HANDLE output = descriptor_handle(1);
  if (output == INVALID_HANDLE_VALUE || output == nullptr) return error_text(ERROR_INVALID_HANDLE);
  ::SetLastError(NO_ERROR);
  DWORD type = ::GetFileType(output);
  if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) {
    return error_text(::GetLastError());
  }
  if (type == FILE_TYPE_PIPE) return std::string();
  DWORD written = 0;
  if (::WriteFile(output, "", 0, &written, nullptr) == 0) return error_text(::GetLastError());
  return std::string();
}

// The C runtime's standard input, output and error, as the runtime
// library's system() hands them to the interpreter, each duplicated as an
// inheritable handle for the time of one start: the child is handed its
// standard handles only by inheritance, and the descriptors' own handles
// need not be inheritable. A descriptor that is not open is handed on as
// INVALID_HANDLE_VALUE.
class ChildStandardHandles {
 public:
  ChildStandardHandles() {
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
      ::HANDLE own = descriptor_handle(descriptor);
      handles_[descriptor] = INVALID_HANDLE_VALUE;
      if (own == INVALID_HANDLE_VALUE || own == nullptr) continue;
      ::HANDLE inheritable = nullptr;
      if (::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &inheritable, 0,
                            TRUE, DUPLICATE_SAME_ACCESS) != 0) {
        handles_[descriptor] = inheritable;
        duplicated_[descriptor] = true;
      } else {
        handles_[descriptor] = own;
      }
    }
  }
  ~ChildStandardHandles() {
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
      if (duplicated_[descriptor]) ::CloseHandle(handles_[descriptor]);
    }
  }
  ChildStandardHandles(const ChildStandardHandles&) = delete;
  ChildStandardHandles& operator=(const ChildStandardHandles&) = delete;

  void hand_to(STARTUPINFOA& startup) const {
    startup.dwFlags |= STARTF_USESTDHANDLES;
    startup.hStdInput = handles_[0];
    startup.hStdOutput = handles_[1];
    startup.hStdError = handles_[2];
  }

 private:
  ::HANDLE handles_[3] = {};
  bool duplicated_[3] = {};
};

// Runs `command_line` with the program `application` and returns its exit
// code once it has ended, or -1 with `reason` set when it could not be
// started.
int run_program(const std::string& application, std::string command_line, std::string& reason) {
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  ChildStandardHandles handles;
  handles.hand_to(startup);
  PROCESS_INFORMATION process = {};
  // Inherited handles as with system(): the standard ones above, and
  // whatever else the process opened inheritable. No flags: the child
  // shares the console, and a Ctrl+C reaches it as it reaches the program.
  if (::CreateProcessA(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       nullptr, &startup, &process) == 0) {
    reason = "CreateProcess " + application + ": " + error_text(::GetLastError());
    return -1;
  }
  ::CloseHandle(process.hThread);
  ::WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  if (::GetExitCodeProcess(process.hProcess, &status) == 0) status = static_cast<DWORD>(-1);
  ::CloseHandle(process.hProcess);
  return static_cast<int>(status);
}

}  // namespace

int system(const char* command) {
  static std::string folder;
  static std::string interpreter;
  // Before the first child, so that every child is in the job, and before
  // anything was written, so that what is found is the state at the start.
  if (interpreter.empty()) {
    std::string reason;
    folder = system_folder(reason);
    if (folder.empty()) {
      std::printf("hoptrace: GetSystemDirectory: %s\n", reason.c_str());
      std::fflush(stdout);
      std::exit(NO_SYSTEM_FOLDER_STATUS);
    }
    interpreter = folder + "\\cmd.exe";
    end_children_with_this_process();
    std::string lost = why_standard_output_is_lost();
    if (!lost.empty()) note_lost_output(lost);
  }
  if (command == nullptr) return 1;  // An interpreter is there.

  // The interpreter writes straight to the console: what we wrote must be
  // out before it starts.
  std::fflush(stdout);
  std::string reason;
  int status =
      run_program(interpreter, interpreter_command_line(interpreter, folder, command), reason);
  std::fflush(stdout);
  if (!reason.empty()) {
    note_lost_output(reason);
  } else if (status != 0 && starts_with_word(command, ECHO_WORD)) {
    // An echo ends with 0 unless the interpreter could not show it; a
    // ping's status says only whether it was answered.
    note_lost_output("the command interpreter could not show a line (exit code " +
                     std::to_string(static_cast<unsigned long>(status)) + ")");
  }
  return status;
}

std::string lost_output() { return first_lost_output; }

}  // namespace platform
