#pragma once
// Watches a fixed set of directories for files being written: the places
// payloads are dropped into, the places that make a program start again at
// boot or log-in, and the credential folders of each user. Each change
// notification becomes one absolute path handed to the callback, on the
// thread that dispatches the notifications. This path sees writes only and
// cannot tell who wrote; the kernel file events, where they run, add that.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dir_watch.h"
#include "platform/host.h"

namespace bastrel::detector {

// Called with one absolute path per write notification.
using FsWriteCallback = std::function<void(const std::string& path)>;

inline const std::vector<std::string> DEFAULT_WATCH_PATHS_LINUX = {"/tmp", "/var/tmp", "/dev/shm",
                                                                   "/run/shm"};
inline const std::vector<std::string> DEFAULT_WATCH_PATHS_MACOS = {
    "/tmp", "/var/tmp", "/private/tmp", "/private/var/tmp"};
inline const std::vector<std::string> IMPOSSIBLE_STATES_WATCH_LINUX = {"/etc/cron.d",
                                                                       "/etc/cron.daily",
                                                                       "/etc/cron.hourly",
                                                                       "/var/spool/cron",
                                                                       "/etc/systemd/system",
                                                                       "/lib/systemd/system",
                                                                       "/etc/init.d",
                                                                       "/root/.ssh",
                                                                       "/root/.aws",
                                                                       "/root/.config/gcloud",
                                                                       "/root/.azure",
                                                                       "/root/.kube",
                                                                       "/etc/ssh",
                                                                       "/run/secrets",
                                                                       "/var/run/secrets"};
inline const std::vector<std::string> IMPOSSIBLE_STATES_WATCH_MACOS = {"/Library/LaunchAgents",
                                                                       "/Library/LaunchDaemons"};
// Relative to each user home.
inline const std::vector<std::string> CREDENTIAL_WATCH_SUBDIRS = {".ssh",
                                                                  ".aws",
                                                                  ".config/gcloud",
                                                                  ".azure",
                                                                  ".kube",
                                                                  ".oci",
                                                                  ".terraform.d",
                                                                  ".config/doctl",
                                                                  ".gh",
                                                                  ".config/gh",
                                                                  ".config/git",
                                                                  ".glab-cli",
                                                                  ".cargo",
                                                                  ".gem",
                                                                  ".docker",
                                                                  ".config/containers",
                                                                  ".helm/registry",
                                                                  ".electrum/wallets",
                                                                  ".bitcoin",
                                                                  ".dbeaver-data",
                                                                  ".cursor",
                                                                  ".claude",
                                                                  ".aider",
                                                                  ".continue"};

// Editor, download, lock and cache churn dropped before the callback.
// Case-sensitive.
inline const std::vector<std::string> SKIP_NAMES = {".DS_Store", "Thumbs.db", "desktop.ini"};
inline const std::vector<std::string> SKIP_SUFFIXES = {".swp",        ".swx",  ".tmp", ".part",
                                                       ".crdownload", ".lock", "~"};
inline const std::vector<std::string> SKIP_SUBSTRS = {"/.git/", "/node_modules/", "/__pycache__/",
                                                      "/.cache/"};

// True when the directory-change facility can be used on this system.
inline const bool FS_WATCHER_AVAILABLE = platform::dir_watch_available();

// The directories watched by default on this system, in order: the drop and
// system directories, then for each user home under /home and /Users its
// credential directories and the home itself. Only directories that exist now
// are kept; duplicates are not removed.
std::vector<std::string> default_watch_paths();
// The same for the conventions of `os` and the given bases of user homes.
std::vector<std::string> default_watch_paths(platform::OsKind os,
                                             const std::vector<std::string>& home_bases);

// True for paths the watcher never reports: empty, a skipped name or suffix,
// or inside a version-control, package or cache directory.
bool is_skippable(std::string_view path);

// On macOS rewrites the /private/tmp, /private/var/tmp and /private/etc forms
// to /tmp, /var/tmp and /etc, so that paths compare equal with the process
// table's. Unchanged elsewhere.
std::string normalize_path(std::string_view path);
std::string normalize_path(std::string_view path, platform::OsKind os);

// Writes a list of paths as "['/a', '/b']", the form the log lines use.
std::string format_path_list(const std::vector<std::string>& paths);

// Turns the facility's notifications into callback calls: created, modified,
// closed-after-write and moved notifications of files that are not skipped.
// Errors of the callback are logged and delivery goes on.
class FsWatchHandler : public platform::DirChangeHandler {
 public:
  explicit FsWatchHandler(FsWriteCallback callback, platform::OsKind os = platform::this_os());
  void on_created(const platform::DirChangeEvent& event) override;
  void on_modified(const platform::DirChangeEvent& event) override;
  void on_closed(const platform::DirChangeEvent& event) override;
  void on_moved(const platform::DirChangeEvent& event) override;

 private:
  void report(std::string_view raw_path);

  FsWriteCallback callback_;
  platform::OsKind os_;
};

// The cross-platform watcher over the directory-change facility.
// Thread-safe: start() and stop() may be called from any thread.
class FSWatcher {
 public:
  // `paths` unset means default_watch_paths(), computed now; otherwise the
  // given paths in the given order. Throws std::runtime_error when the
  // facility is missing.
  explicit FSWatcher(FsWriteCallback callback,
                     std::optional<std::vector<std::string>> paths = std::nullopt);
  ~FSWatcher();
  FSWatcher(const FSWatcher&) = delete;
  FSWatcher& operator=(const FSWatcher&) = delete;

  // Schedules the watches and starts the observer; does nothing when already
  // started. Directories missing now, or that cannot be watched, are skipped
  // with a warning. Throws when the observer itself cannot be set up.
  void start();
  // Stops the observer (waiting up to 2 s for its thread); does nothing when
  // not started. A later start() builds a new observer.
  void stop();

  const std::vector<std::string>& paths() const { return paths_; }
  bool started() const;

 private:
  FsWriteCallback callback_;
  const std::vector<std::string> paths_;
  mutable std::mutex mu_;  // guards observer_ and started_
  std::unique_ptr<platform::DirObserver> observer_;
  bool started_ = false;
};

}  // namespace bastrel::detector
