// The command interpreter: takes one command line at a time, as the
// runtime library's `system` hands it over, and acts on the forms the
// program uses. It never starts a shell and expands nothing.
//
//   echo TEXT     TEXT and a line end; a caret shows the character after it
//                 literally and is itself not shown
//   echo.TEXT     the same, so that a bare "echo." shows an empty line
//   ping ARGS     the ping command, ARGS split at blanks, waited for
//
// A line ends at its first line feed; what follows it is not run. Any other
// command gets a message on standard error, and nothing is run.
#ifndef HOPTRACE_PLATFORM_COMMAND_INTERPRETER_H_
#define HOPTRACE_PLATFORM_COMMAND_INTERPRETER_H_

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// What the interpreter's commands act on.
class CommandConsole {
 public:
  virtual ~CommandConsole() = default;
  // Bytes for standard output.
  virtual void write_output(std::string_view bytes) = 0;
  // Bytes for standard error.
  virtual void write_error(std::string_view bytes) = 0;
  // Runs the ping command with `arguments` and returns its exit status once
  // it has ended, or -1 when it could not be started.
  virtual int run_ping(const std::vector<std::string>& arguments) = 0;
};

// Runs one command line against `console`. Returns the command's status: 0
// for echo, ping's own status, 1 for an unknown command.
int interpret_command(std::string_view line, CommandConsole& console);

// Runs one command line against the process's own standard output and
// error, and returns when the command and any program it ran have ended.
// Standard output is flushed after every command. While a ping runs, TERM,
// INT and HUP sent to the process are passed on to it; once it has ended,
// the process ends by the first of them that came (Linux).
//
// On Windows the line goes to the system's command interpreter, the system
// folder's cmd.exe by its full path, never one that COMSPEC, the current
// folder or PATH names, and a ping command runs the system folder's
// ping.exe by its full path, never one that the current folder or PATH
// offers. Where there is no system folder to name, the first call runs
// nothing, says so on standard output and ends the process with status -1,
// as a start-up failure does. From the first call on, the process is in a
// job that ends the interpreters and pings it started when the process
// ends, however it ends, where the system allows a job of its own.
int system(const char* command);

// Why some of the output of the commands run so far by `system` did not
// reach standard output, from the first write that failed ("No space left
// on device"), or empty when all of it did. A ping whose lines could not all
// be written counts too. Main thread. On Windows, where the system's own
// interpreter and ping write, what counts is what can be seen from here:
// a standard output that takes no write at the first command (not open, or
// a full device under Wine), an interpreter that could not be started, and
// an echo whose interpreter ended with a status other than 0.
std::string lost_output();

}  // namespace platform

#endif  // HOPTRACE_PLATFORM_COMMAND_INTERPRETER_H_
