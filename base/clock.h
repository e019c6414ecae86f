#pragma once
// Wall time and sleeping, injected so that loops with long sleeps are tested
// in milliseconds. Thread-safe.

#include <chrono>
#include <stop_token>

namespace bastrel::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the epoch, as events carry them.
  virtual double now() = 0;
  // Seconds from an arbitrary origin that never goes back; for durations.
  virtual double monotonic() = 0;
  // Sleeps `d`. Returns false if `stop` was requested before `d` passed
  // (the sleep is then cut short).
  virtual bool sleep_for(std::chrono::duration<double> d, std::stop_token stop) = 0;
  // Sleeps `d` with no way to cut it short.
  void sleep_for(std::chrono::duration<double> d) { sleep_for(d, std::stop_token{}); }
};

// The system clock; sleeps wake early on a stop request.
class SystemClock final : public Clock {
 public:
  double now() override;
  double monotonic() override;
  bool sleep_for(std::chrono::duration<double> d, std::stop_token stop) override;
  using Clock::sleep_for;
};

// The process-wide system clock.
Clock& system_clock();

}  // namespace bastrel::base
