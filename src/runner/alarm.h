#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>

namespace kavrel::runner {

// A process-wide clock that requests the stop of std::stop_sources at their
// deadlines. It serves work done on the caller's own thread (with the
// interpreter lock released), which nothing else could interrupt: its slice
// ends on time, so that Ctrl-C and progress reach the caller. One thread of
// its own, started on first use (and again in a child after fork), sleeps
// until the earliest deadline.
class Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  // Requests the stop of `source` at `deadline`, unless destroyed first.
  // Throws std::system_error when the clock's thread cannot be started.
  Alarm(std::stop_source source, Clock::time_point deadline);
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;
  Alarm(Alarm&&) = delete;
  Alarm& operator=(Alarm&&) = delete;
  ~Alarm();

 private:
  const void* clockwork_ = nullptr;  // the clock this alarm is set on
  Clock::time_point deadline_;
  std::uint64_t id_ = 0;
};

}  // namespace kavrel::runner
