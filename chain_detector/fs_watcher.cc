/*
 * Chooses directories to watch and turns their change events into single-path write reports for a
 * callback. The directory list is fixed when an FSWatcher is built. Starting it hangs one shared
 * handler on the directories that still exist, and that handler normalizes a path, filters it and
 * then calls back. The observer pointer and the started flag change together under one mutex.
 */
#include "chain_detector/fs_watcher.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "platform/host.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;

base::Logger& log() { return base::detector_logger("fs_watcher"); }

// The error_code overload makes a failed lookup, such as a denied or missing path, count as "not a
// directory" instead of throwing.
bool is_dir_now(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// Building a string from a null pointer is undefined, hence the test. Unset and set-to-empty look
// the same to the caller.
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// "/a/b" gives "b", a path without a slash comes back whole, and "/a/" gives an empty view. The
// result points into the argument's storage.
std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Prefixes FSEvents reports under /private, and the form the process table
// uses for them. First match wins.
constexpr std::pair<std::string_view, std::string_view> kMacPrefixes[] = {
    {"/private/tmp/", "/tmp/"},
    {"/private/var/tmp/", "/var/tmp/"},
    {"/private/etc/", "/etc/"},
};

}  // namespace

std::vector<std::string> default_watch_paths() {
  return default_watch_paths(platform::this_os(), {"/home", "/Users"});
}

// Candidates are collected without checking and filtered once at the end. Order is kept and
// repeats stay, so TEMP and TMP naming one directory list it twice. The home bases count on Linux
// and macOS only.
std::vector<std::string> default_watch_paths(platform::OsKind os,
                                             const std::vector<std::string>& home_bases) {
  std::vector<std::string> candidates;
  const bool on_linux = os == platform::OsKind::kLinux;
  const bool on_macos = os == platform::OsKind::kMacos;
  if (on_linux) {
    candidates = DEFAULT_WATCH_PATHS_LINUX;
    candidates.insert(candidates.end(), IMPOSSIBLE_STATES_WATCH_LINUX.begin(),
                      IMPOSSIBLE_STATES_WATCH_LINUX.end());
  } else if (on_macos) {
    candidates = DEFAULT_WATCH_PATHS_MACOS;
    candidates.insert(candidates.end(), IMPOSSIBLE_STATES_WATCH_MACOS.begin(),
                      IMPOSSIBLE_STATES_WATCH_MACOS.end());
  } else if (os == platform::OsKind::kWindows) {
    std::string local = env_or_empty("LOCALAPPDATA");
    // The variable is asked for again because an empty string can't tell unset from empty. When
    // unset, the literal placeholder stays in the path, and the final filter drops it unless such
    // a directory exists.
    candidates = {env_or_empty("TEMP"), env_or_empty("TMP"),
                  (std::getenv("LOCALAPPDATA") ? local : std::string("%LOCALAPPDATA%")) + "\\Temp"};
  }

  if (on_linux || on_macos) {
    for (const std::string& base : home_bases) {
      if (!is_dir_now(base)) continue;
      std::vector<std::string> homes;
      try {
        // Advancing the iterator can throw too. Homes are therefore gathered first, and a listing
        // that fails midway drops the whole base rather than adding part of it.
        for (const fs::directory_entry& entry : fs::directory_iterator(base)) {
          std::error_code ec;
          if (entry.is_directory(ec)) homes.push_back(entry.path().string());
        }
      } catch (const fs::filesystem_error&) {
        continue;  // a listing we may not read contributes nothing
      }
      for (const std::string& home : homes) {
        for (const std::string& sub : CREDENTIAL_WATCH_SUBDIRS)
          candidates.push_back(home + "/" + sub);
        if (on_macos) candidates.push_back(home + "/Library/LaunchAgents");
        candidates.push_back(home);
      }
    }
  }

  std::vector<std::string> out;
  for (std::string& c : candidates) {
    if (is_dir_now(c)) out.push_back(std::move(c));
  }
  return out;
}

// Names and suffixes are compared with the last component only, while substrings are searched in
// the whole path, so a directory name higher up can rule out everything below it.
bool is_skippable(std::string_view path) {
  if (path.empty()) return true;
  std::string_view name = last_component(path);
  for (const std::string& n : SKIP_NAMES) {
    if (name == n) return true;
  }
  for (const std::string& suffix : SKIP_SUFFIXES) {
    if (name.ends_with(suffix)) return true;
  }
  for (const std::string& part : SKIP_SUBSTRS) {
    if (path.find(part) != std::string_view::npos) return true;
  }
  return false;
}

std::string normalize_path(std::string_view path) {
  return normalize_path(path, platform::this_os());
}

// On macOS "/private/tmp/a" becomes "/tmp/" plus "a". The prefixes end in a slash, so
// "/private/tmp" itself stays unchanged.
std::string normalize_path(std::string_view path, platform::OsKind os) {
  if (os == platform::OsKind::kMacos) {
    for (const auto& [prefix, replacement] : kMacPrefixes) {
      if (path.starts_with(prefix)) {
        return std::string(replacement) + std::string(path.substr(prefix.size()));
      }
    }
  }
  return std::string(path);
}

std::string format_path_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += "'" + paths[i] + "'";
  }
  return out + "]";
}

FsWatchHandler::FsWatchHandler(FsWriteCallback callback, platform::OsKind os)
    : callback_(std::move(callback)), os_(os) {}

// Creation, modification and closing each report, so one write may reach the callback several
// times; nothing here merges them.
void FsWatchHandler::on_created(const platform::DirChangeEvent& event) {
  if (!event.is_directory) report(event.src_path);
}
void FsWatchHandler::on_modified(const platform::DirChangeEvent& event) {
  if (!event.is_directory) report(event.src_path);
}
void FsWatchHandler::on_closed(const platform::DirChangeEvent& event) {
  if (!event.is_directory) report(event.src_path);
}
void FsWatchHandler::on_moved(const platform::DirChangeEvent& event) {
  if (event.is_directory) return;
  // A file written under a temporary name and renamed into place is reported under its final name.
  report(event.dest_path.empty() ? event.src_path : event.dest_path);
}

// Normalizing comes first so that the skip rules judge the same form the callback gets. Exceptions
// end here: a callback that throws loses this one report and does not disturb the thread
// delivering events.
void FsWatchHandler::report(std::string_view raw_path) {
  std::string path = normalize_path(raw_path, os_);
  if (is_skippable(path)) return;
  try {
    callback_(path);
  } catch (const std::exception& e) {
    log().error("fs_watcher callback raised\n{}", e.what());
  } catch (...) {
    log().error("fs_watcher callback raised\nunknown error");
  }
}

// An empty list that was passed in means no directories; only an absent one selects the defaults.
// Homes created later are not added.
FSWatcher::FSWatcher(FsWriteCallback callback, std::optional<std::vector<std::string>> paths)
    : callback_(std::move(callback)),
      paths_(FS_WATCHER_AVAILABLE ? (paths ? std::move(*paths) : default_watch_paths())
                                  : std::vector<std::string>{}) {
  if (!FS_WATCHER_AVAILABLE) {
    throw std::runtime_error(
        "FSWatcher requires a directory-watch facility, which this system lacks");
  }
}

FSWatcher::~FSWatcher() {
  std::unique_ptr<platform::DirObserver> observer;
  {
    std::lock_guard lock(mu_);
    observer = std::move(observer_);
    started_ = false;
  }
  if (!observer) return;
  // The callback usually points into our owner, which is going away too: wait
  // for the dispatch thread however long its last callback takes.
  try {
    observer->stop();
    observer->set_daemon(false);
  } catch (...) {
  }
}

bool FSWatcher::started() const {
  std::lock_guard lock(mu_);
  return started_;
}

// A second call while running does nothing. The members are set only after the observer has
// started, so an exception on the way leaves the watcher stopped and start() can be tried again.
void FSWatcher::start() {
  std::lock_guard lock(mu_);
  if (started_) return;
  std::unique_ptr<platform::DirObserver> observer = platform::make_dir_observer();
  auto handler = std::make_shared<FsWatchHandler>(callback_);
  for (const std::string& path : paths_) {
    // Checked again because a directory may have gone since construction. Like a failed schedule,
    // this costs only that directory.
    if (!is_dir_now(path)) {
      log().warn("fs_watcher skipping non-dir path: {}", path);
      continue;
    }
    try {
      observer->schedule(handler, path);
    } catch (const std::exception& e) {
      log().warn("fs_watcher failed to schedule {}: {}", path, e.what());
    }
  }
  // Daemon: the agent may exit while the dispatch thread runs.
  observer->set_daemon(true);
  observer->start();
  // Logs the configured list, including directories skipped above.
  log().info("fs_watcher started; backend={}; watching {}", observer->backend(),
             format_path_list(paths_));
  observer_ = std::move(observer);
  started_ = true;
}

// Taking the observer out under the lock lets just one caller stop it. The wait runs unlocked, so
// a callback asking started() meanwhile is not blocked.
void FSWatcher::stop() {
  std::unique_ptr<platform::DirObserver> observer;
  {
    std::lock_guard lock(mu_);
    if (!started_ || !observer_) return;
    observer = std::move(observer_);
    started_ = false;
  }
  try {
    observer->stop();
    observer->join(std::chrono::duration<double>(2.0));
  } catch (...) {
  }
}

}  // namespace bastrel::detector
