#pragma once
// Test support: polls a condition until it holds or a time limit passes.
// step_until does the same for readers whose step waits by itself (a read
// with a time-out): the step runs between the checks, with no sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace bastrel::testing {

// Which sanitizer instruments this build (GCC and clang say it differently).
#if defined(__has_feature)
#define BASTREL_HAS_FEATURE(x) __has_feature(x)
#else
#define BASTREL_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || BASTREL_HAS_FEATURE(thread_sanitizer)
inline constexpr bool kThreadSanitizerBuild = true;
#else
inline constexpr bool kThreadSanitizerBuild = false;
#endif
#if defined(__SANITIZE_ADDRESS__) || BASTREL_HAS_FEATURE(address_sanitizer)
inline constexpr bool kAddressSanitizerBuild = true;
#else
inline constexpr bool kAddressSanitizerBuild = false;
#endif
#undef BASTREL_HAS_FEATURE

// How much slower the sanitizer builds run the programs than a plain build.
// A limit a test holds a program to (a stop within a second) is stretched by
// this factor there; plain builds keep the limit as it is.
inline constexpr double kSlowBuildFactor =
    kThreadSanitizerBuild || kAddressSanitizerBuild ? 3.0 : 1.0;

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
