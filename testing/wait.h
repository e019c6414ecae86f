#pragma once
// Test support: polls a condition until it holds or a time limit passes.
// step_until does the same for readers whose step waits by itself (a read
// with a time-out): the step runs between the checks, with no sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace bastrel::testing {

// How much slower the sanitizer builds run the programs than a plain build.
// A limit a test holds a program to (a stop within a second) is stretched by
// this factor there; plain builds keep the limit as it is.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr double kSlowBuildFactor = 3.0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr double kSlowBuildFactor = 3.0;
#else
inline constexpr double kSlowBuildFactor = 1.0;
#endif
#else
inline constexpr double kSlowBuildFactor = 1.0;
#endif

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
