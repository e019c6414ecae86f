/*
 * Reports completed files from a set of directories by reading inotify on a thread of its own. The
 * constructor settles the list of directories, start() launches the thread, and run() adds the
 * watches, turns records into paths and calls the callback there. The inotify instance and its
 * descriptor map are locals of run(), so what changes hands between start(), stop() and the thread
 * is thread_ and running_.
 */
#include "chain_detector/inotify_watcher.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "platform/file_status.h"
#include "platform/thread.h"

namespace bastrel::detector {
namespace {

base::Logger& log() { return base::detector_logger("inotify_watcher"); }

std::vector<std::string> existing_dirs(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    std::error_code ec;
    if (!p.empty() && std::filesystem::is_directory(p, ec)) out.push_back(p);
  }
  return out;
}

// True when `path` should not be reported: it is a directory, or its type
// cannot be told. An entry already gone again is still reported: it was
// written.
bool skip_entry(const std::string& path) {
  const platform::FileKind kind = platform::file_kind(path);
  return kind == platform::FileKind::kDirectory || kind == platform::FileKind::kUnknown;
}

}  // namespace

// A non-empty list whose entries are all missing ends up empty and does not fall back to the
// defaults; start() then has nothing to launch.
InotifyWatcher::InotifyWatcher(FsWriteCallback callback,
                               std::optional<std::vector<std::string>> watch_paths)
    : callback_(std::move(callback)),
      watch_paths_(existing_dirs(watch_paths && !watch_paths->empty() ? *watch_paths
                                                                      : DEFAULT_WATCH_PATHS)) {
  if (!INOTIFY_AVAILABLE) {
    throw std::runtime_error("InotifyWatcher requires inotify support, which this system lacks");
  }
}

InotifyWatcher::~InotifyWatcher() = default;  // the jthread asks its loop to end and joins it

void InotifyWatcher::start() {
  if (watch_paths_.empty()) {
    log().warn("No drop directories present; inotify watcher disabled");
    return;
  }
  std::lock_guard lock(thread_mu_);
  if (running_.load() && !thread_.get_stop_token().stop_requested()) return;
  if (thread_.joinable()) {  // a stopped thread still finishing its last read
    thread_.request_stop();
    // A thread asked to stop may sit in a read for up to a second, so this join can hold start()
    // that long. It also puts the old thread's clearing of running_ before the store below.
    thread_.join();
  }
  // Set before the launch: a thread that fails at once clears it again, and setting it afterwards
  // would undo that.
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  log().info("inotify watcher started on: {}", format_path_list(watch_paths_));
}

void InotifyWatcher::stop() {
  std::lock_guard lock(thread_mu_);
  thread_.request_stop();
}

void InotifyWatcher::run(std::stop_token stop) {
  platform::set_current_thread_name("varnel-inotify");
  try {
    std::unique_ptr<platform::InotifyInstance> inotify = platform::make_inotify_instance();
    std::map<int, std::string> dir_by_wd;
    for (const std::string& path : watch_paths_) {
      try {
        int wd =
            inotify->add_watch(path, platform::INOTIFY_CLOSE_WRITE | platform::INOTIFY_MOVED_TO);
        // inotify gives one descriptor per directory, so when two paths lead to the same one, the
        // later path is reported.
        dir_by_wd[wd] = path;
      } catch (const std::exception& e) {
        log().warn("inotify add_watch failed for {}: {}", path, e.what());
      }
    }
    while (!stop.stop_requested()) {
      std::vector<platform::InotifyRecord> batch;
      try {
        batch = inotify->read_events(1000);
      } catch (const std::exception& e) {
        log().warn("inotify read error: {}", e.what());
        // Keeps a lasting read error from turning into a busy loop; the token lets stop() cut the
        // wait short.
        base::system_clock().sleep_for(std::chrono::seconds(1), stop);
        continue;
      }
      for (const platform::InotifyRecord& rec : batch) {
        if (stop.stop_requested()) break;
        auto it = dir_by_wd.find(rec.wd);
        // Records without a name concern the watched directory itself; a queue overflow record
        // carries descriptor -1 and matches no entry.
        if (it == dir_by_wd.end() || rec.name.empty()) continue;
        const std::string& dir = it->second;
        std::string full = dir.ends_with('/') ? dir + rec.name : dir + "/" + rec.name;
        if (skip_entry(full)) continue;
        try {
          callback_(full);
        } catch (const std::exception& e) {
          log().error("inotify callback error: {}", e.what());
        } catch (...) {
          log().error("inotify callback error: unknown error");
        }
      }
    }
  } catch (const std::exception& e) {
    // Creating the instance failed: this watcher delivers nothing more.
    log().error("Exception in thread varnel-inotify: {}", e.what());
  }
  running_ = false;
}

}  // namespace bastrel::detector
