// The world's virtual clock: a monotonic clock that moves only when the world
// says so, and the wall clock beside it, which steps (for the whole host, so
// that the kernel's receive stamps see it, or for this process alone). All
// times are nanoseconds on the monotonic clock.
#ifndef HOPTRACE_PLATFORM_ICMP_TESTING_WORLD_CLOCK_H_
#define HOPTRACE_PLATFORM_ICMP_TESTING_WORLD_CLOCK_H_

#include <cstdint>
#include <utility>
#include <vector>

namespace icmp::world {

inline constexpr std::int64_t MS = 1000000;              // nanoseconds
inline constexpr std::int64_t START = 1000 * 1000 * MS;  // the monotonic clock at the start
inline constexpr std::int64_t WALL_START = 1700000000LL * 1000 * MS;  // and the wall clock
inline constexpr std::int64_t NEVER = INT64_MAX;

// A slew (adjtime(3), NTP) changes the rate of both clocks together: on
// this clock, which counts the host's own time, it leaves no trace, and the
// wall clock's offset changes only at a step. What a library cannot tell
// from no step is what its readings leave unresolved: a step no larger than
// the gaps of the brackets it read the clocks with, send_gap and read_gap.
constexpr std::int64_t unresolved_step(std::int64_t send_gap, std::int64_t read_gap) {
  return send_gap + read_gap;
}

class VirtualClock {
 public:
  std::int64_t now() const { return now_; }
  // Moves the clock to at, never back.
  void move_to(std::int64_t at) {
    if (at > now_) now_ = at;
  }

  // A step of by nanoseconds, now; kernel_sees_it: the kernel's stamps
  // (and so every process) see it, else only this process's wall clock. A
  // step by nothing is none.
  void step(std::int64_t by, bool kernel_sees_it) {
    if (by == 0) return;
    process_steps_.emplace_back(now_, by);
    if (kernel_sees_it) kernel_steps_.emplace_back(now_, by);
  }

  // Wall clock minus monotonic clock at the instant at, as this process
  // reads it, and as the kernel stamps a packet with it.
  std::int64_t process_offset(std::int64_t at) const { return offset(process_steps_, at); }
  std::int64_t kernel_offset(std::int64_t at) const { return offset(kernel_steps_, at); }

  // Whether this process's wall clock stepped in [from, to]: a step at the
  // very instant from may have come before or after what happened then.
  bool process_stepped(std::int64_t from, std::int64_t to) const {
    for (auto [when, by] : process_steps_) {
      if (when >= from && when <= to) return true;
    }
    return false;
  }

  // Whether this process may read another offset of its wall clock at to
  // than at from: steps between that do not cancel out, or one at either
  // very instant.
  bool process_offset_may_differ(std::int64_t from, std::int64_t to) const {
    for (auto [when, by] : process_steps_) {
      if (when == from || when == to) return true;
    }
    return process_offset(from) != process_offset(to);
  }

 private:
  using Steps = std::vector<std::pair<std::int64_t, std::int64_t>>;
  static std::int64_t offset(const Steps& steps, std::int64_t at) {
    std::int64_t offset = WALL_START - START;
    for (auto [when, by] : steps) {
      if (when <= at) offset += by;
    }
    return offset;
  }

  std::int64_t now_ = START;
  Steps process_steps_, kernel_steps_;
};

}  // namespace icmp::world

#endif  // HOPTRACE_PLATFORM_ICMP_TESTING_WORLD_CLOCK_H_
