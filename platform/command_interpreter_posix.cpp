#include "platform/command_interpreter.h"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "platform/console.h"
#include "platform/loader.h"
#include "platform/ping/ping_status.h"

extern char** environ;

namespace platform {

namespace {

// The first reason why output did not reach standard output; see
// lost_output.
std::string first_lost_output;

void note_lost_output(const std::string& reason) {
  if (first_lost_output.empty()) first_lost_output = reason;
}

// The signals that end the process and that a running ping must see too.
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

// Shared with the signal handler: the ping that runs, and the first ending
// signal that came while it did.
volatile sig_atomic_t running_ping = 0;
volatile sig_atomic_t ending_signal = 0;

void pass_on_to_ping(int signal) {
  if (ending_signal == 0) ending_signal = signal;
  if (running_ping > 0) ::kill(static_cast<pid_t>(running_ping), signal);
}

// While a ping runs, the ending signals are passed on to it, so that the
// process does not end and leave it running; once it has ended, the process
// ends by the first of them that came. Signals that the process ignores stay
// ignored, here and in the child.
class PingSignals {
 public:
  // Blocks the ending signals and catches those not ignored.
  PingSignals() {
    sigemptyset(&ending_);
    for (int signal : ENDING_SIGNALS) sigaddset(&ending_, signal);
    pthread_sigmask(SIG_BLOCK, &ending_, &mask_before_);
    struct sigaction pass = {};
    pass.sa_handler = pass_on_to_ping;
    pass.sa_mask = ending_;
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
      sigaction(ENDING_SIGNALS[i], nullptr, &kept_[i]);
      if (kept_[i].sa_handler != SIG_IGN) sigaction(ENDING_SIGNALS[i], &pass, nullptr);
    }
  }

  // The child's mask: the one from before, not the blocked one.
  const sigset_t& mask_before() const { return mask_before_; }

  // Passes on what comes from now on to `child`, including what came
  // while the signals were blocked.
  void pass_on_to(pid_t child) {
    running_ping = child;
    pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
  }

  // Passes nothing on any more; called before the child is reaped, while
  // its pid cannot yet name another process.
  void stop_passing_on() {
    pthread_sigmask(SIG_BLOCK, &ending_, nullptr);
    running_ping = 0;
  }

  // Puts the dispositions and the mask back, and ends the process by the
  // ending signal that came meanwhile, if any.
  ~PingSignals() {
    stop_passing_on();
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
      sigaction(ENDING_SIGNALS[i], &kept_[i], nullptr);
    }
    int signal = ending_signal;
    ending_signal = 0;
    // Raised while blocked, it is taken, with the disposition from before,
    // as soon as the mask is put back.
    if (signal != 0) ::raise(signal);
    pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
  }

  PingSignals(const PingSignals&) = delete;
  PingSignals& operator=(const PingSignals&) = delete;

 private:
  sigset_t ending_;
  sigset_t mask_before_;
  struct sigaction kept_[std::size(ENDING_SIGNALS)];
};

class ProcessConsole : public CommandConsole {
 public:
  void write_output(std::string_view bytes) override {
    static const std::string codeset = console_codeset();
    std::string shown = render_for_console(bytes, codeset);
    // Nothing ends the run for a line that is lost; the run says so at its
    // end (lost_output).
    if (std::fwrite(shown.data(), 1, shown.size(), stdout) != shown.size() ||
        std::fflush(stdout) != 0) {
      note_lost_output(std::strerror(errno));
    }
  }

  void write_error(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
  }

  int run_ping(const std::vector<std::string>& arguments) override {
    // The child writes straight to our standard output: what we wrote must
    // be out before it starts.
    std::fflush(stdout);
    // Only from its companion folder, never through PATH or the current
    // folder, which whoever starts us controls, nor from beside the program,
    // where another program's ping may live (/usr/bin/ping).
    std::string folder = companion_folder(Companion::PING);
    std::string program = folder + "/ping";
    if (folder.empty() || ::access(program.c_str(), X_OK) != 0) {
      write_error("ping: cannot start the ping command: no ping in " +
                  (folder.empty() ? std::string("an unknown folder") : folder) + "\n");
      return -1;
    }
    std::string refusal = companion_refusal(program);
    if (!refusal.empty()) {
      write_error("ping: cannot start the ping command: " + refusal + "\n");
      return -1;
    }
    std::vector<char*> argv;
    std::string name = "ping";
    argv.push_back(name.data());
    std::vector<std::string> words = arguments;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    PingSignals signals;
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawnattr_setsigmask(&attributes, &signals.mask_before());
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t child;
    int error = ::posix_spawn(&child, program.c_str(), nullptr, &attributes, argv.data(), environ);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) {
      write_error("ping: posix_spawn " + program + ": " + std::strerror(error) + "\n");
      return -1;
    }
    signals.pass_on_to(child);
    // Its end is waited for first without reaping it (waitid(2), WNOWAIT).
    siginfo_t ended = {};
    while (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    signals.stop_passing_on();
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
      if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == ping::OUTPUT_LOST_STATUS) {
      note_lost_output("a follow-up ping could not write its lines");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace

int system(const char* command) {
  if (command == nullptr) return 1;  // An interpreter is there.
  ProcessConsole console;
  return interpret_command(command, console);
}

std::string lost_output() { return first_lost_output; }

}  // namespace platform
