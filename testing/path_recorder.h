#pragma once
// Test support for the write watchers: collects the paths a watcher reports
// and waits for them with a deadline. Thread-safe.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace bastrel::testing {

class PathRecorder {
 public:
  void add(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      paths_.push_back(path);
    }
    cv_.notify_all();
  }
  // Waits until `path` has been reported.
  bool wait_for(const std::string& path,
                std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(
        lock, limit, [&] { return std::find(paths_.begin(), paths_.end(), path) != paths_.end(); });
  }
  // Waits until `path` has been reported at least `n` times.
  bool wait_for_count(const std::string& path, int n,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit,
                        [&] { return std::count(paths_.begin(), paths_.end(), path) >= n; });
  }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  int count(const std::string& path) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(paths_.begin(), paths_.end(), path));
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
};

}  // namespace bastrel::testing
