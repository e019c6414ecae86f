#pragma once
// Test support: polls a condition until it holds or a time limit passes.
// step_until does the same for readers whose step waits by itself (a read
// with a time-out): the step runs between the checks, with no sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace bastrel::testing {

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

inline bool step_until(const std::function<bool()>& done, const std::function<void()>& step,
                       std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        if (done()) return true;
        step();
        return done();
      },
      timeout, std::chrono::milliseconds(0));
}

}  // namespace bastrel::testing
