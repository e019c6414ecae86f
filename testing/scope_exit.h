#pragma once
// Test support: runs a function when the scope ends, however it ends (a
// failed ASSERT returns early), so that a thread, gate or child a test set
// going is always released.

#include <functional>
#include <utility>

namespace bastrel::testing {

class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~ScopeExit() {
    if (fn_) fn_();
  }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace bastrel::testing
