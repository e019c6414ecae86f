#pragma once
// The Linux fallback write watcher, directly on inotify: used only when the
// directory-change facility cannot be. Watches the drop directories alone and
// reports a file once it is complete (closed after writing, or moved in). No
// skip rules. Runs its own "varnel-inotify" thread.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chain_detector/fs_watcher.h"
#include "platform/dir_watch.h"

namespace bastrel::detector {

inline const std::vector<std::string> DEFAULT_WATCH_PATHS = {"/tmp", "/var/tmp", "/dev/shm",
                                                             "/run/shm"};

// True when inotify can be used on this system.
inline const bool INOTIFY_AVAILABLE = platform::inotify_available();

// start() and stop() may be called from any thread. Destruction stops the
// thread and waits for it (about one read time-out at most).
class InotifyWatcher {
 public:
  // `watch_paths` unset or empty means DEFAULT_WATCH_PATHS; either way only
  // the entries that are directories now are kept. Throws std::runtime_error
  // when inotify is missing.
  explicit InotifyWatcher(FsWriteCallback callback,
                          std::optional<std::vector<std::string>> watch_paths = std::nullopt);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Starts the thread; with no directory to watch, logs a warning and starts
  // nothing. Does nothing while a thread is running.
  void start();
  // Asks the thread to end and returns at once; it notices within about one
  // second.
  void stop();

  const std::vector<std::string>& watch_paths() const { return watch_paths_; }
  // True while the thread runs.
  bool running() const { return running_.load(); }

 private:
  void run(std::stop_token stop);

  FsWriteCallback callback_;
  const std::vector<std::string> watch_paths_;
  std::atomic<bool> running_{false};
  std::mutex thread_mu_;  // guards thread_ (start and stop from any thread)
  std::jthread thread_;   // last: stops and joins before the state above goes
};

}  // namespace bastrel::detector
