// Drives the real ICMP library the way its callers do, loaded at run time:
//
//   icmp_library_use LIBRARY cycles N ANSWERING
//     N times: load, open a handle, one echo request to ANSWERING (which
//     must answer), close, unload. Under LeakSanitizer nothing may be left.
//   icmp_library_use LIBRARY close-while-waiting ANSWERING SILENT
//     sends that wait on SILENT (which never answers) for a minute are cut
//     short by a close: every one returns 0, and the close returns only after
//     they have left the library, which is then unloaded at once.
//
//   icmp_library_use LIBRARY concurrent N ANSWERING
//     N threads send one echo request each on one handle at the same time;
//     every one gets its own answer, with its own data echoed (in the
//     ThreadSanitizer build this is the library's concurrency under watch).
//
//   icmp_library_use LIBRARY time-out MS SILENT [THREADS]
//     one echo request to SILENT with a time-out of MS (on each of THREADS
//     threads at once, 1 without) gives 0 with IP_REQ_TIMED_OUT, after at
//     least MS and well before twice MS. Under a preload that moves the C
//     library's monotonic clock (time_shift.c) by seconds, so too: a wait
//     that spun until the moved clock passed its deadline, or slept until
//     it did, would take seconds more.
//
//   icmp_library_use LIBRARY fork N ANSWERING
//     N children made by fork, one after another, while other threads of
//     the parent keep calling into the library: in each child a close of
//     the parent's handle and a send on it give 0 at once (no lock that a
//     parent thread held at the fork keeps the child waiting), and the
//     parent's handle goes on answering. The parent's threads send no more
//     than half of the handle's sequence numbers, so that the verdict does
//     not hang on how fast the machine is.
//
// Exit status 0 when every check holds; a message on stderr for each one
// that does not.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp/icmp_api.h"

namespace {

struct Library {
  void* module = nullptr;
  decltype(&IcmpCreateFile) create_file = nullptr;
  decltype(&IcmpCloseHandle) close_handle = nullptr;
  decltype(&IcmpSendEcho) send_echo = nullptr;
};

int g_failures = 0;

void fail(const std::string& what) {
  std::fprintf(stderr, "FAIL %s\n", what.c_str());
  ++g_failures;
}

bool load(const char* path, Library& library) {
  library.module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library.module == nullptr) {
    fail(std::string("dlopen: ") + dlerror());
    return false;
  }
  library.create_file =
      reinterpret_cast<decltype(&IcmpCreateFile)>(dlsym(library.module, "IcmpCreateFile"));
  library.close_handle =
      reinterpret_cast<decltype(&IcmpCloseHandle)>(dlsym(library.module, "IcmpCloseHandle"));
  library.send_echo =
      reinterpret_cast<decltype(&IcmpSendEcho)>(dlsym(library.module, "IcmpSendEcho"));
  if (library.create_file == nullptr || library.close_handle == nullptr ||
      library.send_echo == nullptr) {
    fail("an entry point is missing");
    return false;
  }
  return true;
}

std::uint32_t echo(const Library& library, HANDLE handle, IPAddr to, std::uint32_t timeout_ms,
                   ICMP_ECHO_REPLY& record) {
  unsigned char data[32];
  std::memset(data, 0x30, sizeof data);
  IP_OPTION_INFORMATION options{64, 0, 0, 0, nullptr};
  unsigned char buffer[60] = {};
  std::uint32_t records =
      library.send_echo(handle, to, data, sizeof data, &options, buffer, sizeof buffer, timeout_ms);
  std::memcpy(&record, buffer, sizeof record);
  return records;
}

void cycles(const char* path, int count, IPAddr answering) {
  for (int i = 0; i < count && g_failures == 0; ++i) {
    Library library;
    if (!load(path, library)) return;
    HANDLE handle = library.create_file();
    if (handle == INVALID_HANDLE_VALUE) {
      fail("IcmpCreateFile gave INVALID_HANDLE_VALUE");
    } else {
      ICMP_ECHO_REPLY record{};
      if (echo(library, handle, answering, 3000, record) != 1 || record.Address != answering) {
        fail("cycle " + std::to_string(i) + ": no answer from the answering address");
      }
      if (library.close_handle(handle) == 0) fail("IcmpCloseHandle gave 0");
    }
    dlclose(library.module);
    // A library that stays loaded keeps what it allocated reachable, and
    // the leak checker could not see it.
    if (void* still = dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(still);
      fail("the library is still loaded after dlclose");
    }
  }
}

void concurrent(const char* path, int count, IPAddr answering) {
  Library library;
  if (!load(path, library)) return;
  HANDLE handle = library.create_file();
  if (handle == INVALID_HANDLE_VALUE) return fail("IcmpCreateFile gave INVALID_HANDLE_VALUE");
  std::vector<std::string> failures(count);
  std::vector<std::thread> calls;
  for (int i = 0; i < count; ++i) {
    calls.emplace_back([&, i] {
      // Each call's data differs, so that an answer handed to the wrong
      // call shows.
      unsigned char data[32];
      std::memset(data, 'A' + i % 26, sizeof data);
      data[0] = static_cast<unsigned char>(i);
      IP_OPTION_INFORMATION options{static_cast<std::uint8_t>(1 + i % 30), 0, 0, 0, nullptr};
      unsigned char buffer[60] = {};
      std::uint32_t records = library.send_echo(handle, answering, data, sizeof data, &options,
                                                buffer, sizeof buffer, 3000);
      ICMP_ECHO_REPLY record;
      std::memcpy(&record, buffer, sizeof record);
      if (records != 1 || record.Address != answering || record.DataSize != sizeof data ||
          std::memcmp(buffer + record.DataOffset, data, sizeof data) != 0) {
        failures[i] = "call " + std::to_string(i) + ": no answer of its own";
      }
    });
  }
  for (std::thread& call : calls) call.join();
  for (const std::string& failure : failures) {
    if (!failure.empty()) fail(failure);
  }
  library.close_handle(handle);
  dlclose(library.module);
}

void close_while_waiting(const char* path, IPAddr answering, IPAddr silent) {
  constexpr int WAITING_CALLS = 8;
  Library library;
  if (!load(path, library)) return;
  HANDLE handle = library.create_file();
  if (handle == INVALID_HANDLE_VALUE) return fail("IcmpCreateFile gave INVALID_HANDLE_VALUE");
  ICMP_ECHO_REPLY first{};
  if (echo(library, handle, answering, 3000, first) != 1) fail("the handle does not work at all");

  std::atomic<int> returned{0};
  std::vector<std::uint32_t> results(WAITING_CALLS, 99);
  std::vector<std::uint32_t> statuses(WAITING_CALLS, 0);
  std::vector<std::thread> calls;
  for (int i = 0; i < WAITING_CALLS; ++i) {
    calls.emplace_back([&, i] {
      ICMP_ECHO_REPLY record{};
      results[i] = echo(library, handle, silent, 60000, record);
      statuses[i] = record.Status;
      returned.fetch_add(1);
    });
  }
  // Time for every call to be sent and waiting; none can return on its own
  // within its minute.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (returned.load() != 0) fail("a send to the silent address returned before the close");
  if (library.close_handle(handle) == 0) fail("IcmpCloseHandle gave 0");
  for (std::thread& call : calls) call.join();
  for (int i = 0; i < WAITING_CALLS; ++i) {
    if (results[i] != 0) fail("a call cut short by the close gave " + std::to_string(results[i]));
    if (statuses[i] == IP_SUCCESS) fail("a call cut short by the close says IP_SUCCESS");
  }
  // After the close nothing of the handle may be used: a later call on it
  // is refused, and the library goes at once.
  ICMP_ECHO_REPLY after{};
  if (echo(library, handle, answering, 3000, after) != 0)
    fail("a call on the closed handle was answered");
  dlclose(library.module);
}

void time_out(const char* path, std::uint32_t timeout_ms, IPAddr silent, int threads) {
  Library library;
  if (!load(path, library)) return;
  HANDLE handle = library.create_file();
  if (handle == INVALID_HANDLE_VALUE) return fail("IcmpCreateFile gave INVALID_HANDLE_VALUE");
  std::vector<std::string> failures(threads);
  std::vector<std::thread> calls;
  for (int i = 0; i < threads; ++i) {
    calls.emplace_back([&, i] {
      ICMP_ECHO_REPLY record{};
      // Moved or not, the C library's clock moves by a constant: a
      // difference of two readings is the time that went by.
      auto start = std::chrono::steady_clock::now();
      std::uint32_t records = echo(library, handle, silent, timeout_ms, record);
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
      std::string& failure = failures[i];
      if (records != 0) failure = "a request to the silent address was answered";
      if (record.Status != IP_REQ_TIMED_OUT) {
        failure = "the time-out says status " + std::to_string(record.Status);
      }
      // A wait never ends early; a doubled time-out is a fault, not load.
      if (waited < timeout_ms) {
        failure = "returned after " + std::to_string(waited) + " ms, before its time-out";
      }
      if (waited >= 2 * static_cast<long>(timeout_ms)) {
        failure = "returned after " + std::to_string(waited) + " ms, twice its time-out or more";
      }
    });
  }
  for (std::thread& call : calls) call.join();
  for (const std::string& failure : failures) {
    if (!failure.empty()) fail(failure);
  }
  library.close_handle(handle);
  dlclose(library.module);
}

// What a forked child finds: bit 1 when the close of the parent's handle
// did not give 0, bit 2 when the send on it did not.
int in_forked_child(const Library& library, HANDLE handle, IPAddr answering) {
  int wrong = 0;
  if (library.close_handle(handle) != 0) wrong |= 1;
  ICMP_ECHO_REPLY in_child{};
  if (echo(library, handle, answering, 100, in_child) != 0) wrong |= 2;
  return wrong;
}

void forked_children(const char* path, int count, IPAddr answering) {
  constexpr int CALLING_THREADS = 4;
  // A child that has not returned by then is stuck: its two calls return
  // at once, sending nothing, when they work.
  constexpr unsigned CHILD_ALARM_S = 10;
  Library library;
  if (!load(path, library)) return;
  HANDLE handle = library.create_file();
  if (handle == INVALID_HANDLE_VALUE) return fail("IcmpCreateFile gave INVALID_HANDLE_VALUE");
  ICMP_ECHO_REPLY record{};
  if (echo(library, handle, answering, 3000, record) != 1) fail("the handle does not work at all");

  // Half of the threads send on the handle, half call with a value that is
  // no open handle, which is refused only after a look at the open ones:
  // between them the library's locks are taken nearly all the time.
  //
  // A handle makes at most 65536 calls in any 10 s (icmp_api.h), and
  // against the namespace's own address the senders reach that in about
  // 2 s on a fast machine: they send no more than half of it, then call
  // with the other value too, so that the checks below find the handle
  // with numbers to spare however fast or slow the machine is.
  constexpr int SENDS_ON_THE_HANDLE = 32768;
  std::atomic<bool> stop{false};
  std::atomic<int> sends{0};
  int not_a_handle = 0;
  std::vector<std::thread> callers;
  for (int i = 0; i < CALLING_THREADS; ++i) {
    HANDLE target = i % 2 == 0 ? handle : static_cast<HANDLE>(&not_a_handle);
    callers.emplace_back([&, target]() mutable {
      while (!stop.load(std::memory_order_relaxed)) {
        if (target == handle && sends.fetch_add(1) >= SENDS_ON_THE_HANDLE) {
          target = static_cast<HANDLE>(&not_a_handle);
        }
        ICMP_ECHO_REPLY ignored{};
        echo(library, target, answering, 1000, ignored);
      }
    });
  }
  for (int i = 0; i < count; ++i) {
    pid_t child = fork();
    if (child == 0) {
      // The child runs the library's calls (which take its locks) and then
      // _exit; the alarm ends a child that is stuck in one.
      alarm(CHILD_ALARM_S);
      _exit(in_forked_child(library, handle, answering));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
      fail("fork or waitpid failed");
      break;
    }
    std::string which = "child " + std::to_string(i + 1) + " of " + std::to_string(count);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      fail(which + " hung in the library");
      break;
    }
    if (!WIFEXITED(status)) {
      fail(which + " ended by signal " + std::to_string(WTERMSIG(status)));
      break;
    }
    if ((WEXITSTATUS(status) & 1) != 0) fail(which + " closed the parent's handle");
    if ((WEXITSTATUS(status) & 2) != 0) fail(which + " used the parent's handle");
    if (g_failures != 0) break;
  }
  stop.store(true);
  for (std::thread& caller : callers) caller.join();
  for (int i = 0; i < 3; ++i) {
    if (echo(library, handle, answering, 3000, record) != 1 || record.Address != answering) {
      fail("the parent's handle stopped answering after the children's close (status " +
           std::to_string(record.Status) + ")");
      break;
    }
  }
  if (library.close_handle(handle) == 0) fail("the parent's IcmpCloseHandle gave 0");
  dlclose(library.module);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[2], "cycles") == 0) {
    cycles(argv[1], std::atoi(argv[3]), inet_addr(argv[4]));
  } else if (argc >= 5 && std::strcmp(argv[2], "concurrent") == 0) {
    concurrent(argv[1], std::atoi(argv[3]), inet_addr(argv[4]));
  } else if (argc >= 5 && std::strcmp(argv[2], "close-while-waiting") == 0) {
    close_while_waiting(argv[1], inet_addr(argv[3]), inet_addr(argv[4]));
  } else if (argc >= 5 && std::strcmp(argv[2], "time-out") == 0) {
    time_out(argv[1], static_cast<std::uint32_t>(std::atoi(argv[3])), inet_addr(argv[4]),
             argc >= 6 ? std::atoi(argv[5]) : 1);
  } else if (argc >= 5 && std::strcmp(argv[2], "fork") == 0) {
    forked_children(argv[1], std::atoi(argv[3]), inet_addr(argv[4]));
  } else {
    std::fprintf(
        stderr,
        "usage: %s LIBRARY cycles N ANSWERING | LIBRARY concurrent N ANSWERING |"
        " LIBRARY close-while-waiting ANSWERING SILENT | LIBRARY time-out MS SILENT [THREADS] |"
        " LIBRARY fork N ANSWERING\n",
        argv[0]);
    return 2;
  }
  return g_failures == 0 ? 0 : 1;
}
