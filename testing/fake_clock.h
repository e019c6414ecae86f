#pragma once
// A clock that moves only when sleeps or the test move it. Sleeps return at
// once. Thread-safe.

#include <atomic>
#include <functional>
#include <mutex>

#include "base/clock.h"

namespace bastrel::testing {

class FakeClock final : public base::Clock {
 public:
  explicit FakeClock(double start = 1'700'000'000.0) : now_(start) {}

  double now() override;
  double monotonic() override;
  bool sleep_for(std::chrono::duration<double> d, std::stop_token stop) override;
  using Clock::sleep_for;

  void advance(double seconds);
  void set(double t);
  int sleeps() const { return sleeps_.load(); }
  double slept_total() const;

  // Called after each sleep has moved the clock, with the sleep's length.
  std::function<void(double)> on_sleep;

 private:
  mutable std::mutex mu_;  // guards now_, slept_total_
  double now_;
  double slept_total_ = 0;
  std::atomic<int> sleeps_{0};
};

}  // namespace bastrel::testing
