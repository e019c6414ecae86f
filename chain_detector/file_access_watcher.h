#pragma once
// Attributed file activity: writes and credential reads, each with the
// process that did it, from the host's live file-event source.
//
// FileAccessWatcher decides where to watch and follows the places that move:
//  - writes in the directories the write watcher covers (drop, persistence
//    and credential directories, the homes), with the same skip rules;
//  - writes anywhere inside the assistants' skill stores, whole trees, and
//    the stores themselves when they appear later (their parent directories
//    are watched for new subdirectories only);
//  - reads in the credential directories of every home and of the
//    credential files there, and credential directories that appear later;
//  - writes to the places where a file makes a program run at boot, log-in
//    or on a schedule (persistence): system directories whole, single system
//    files and each home's start-up files and authorized keys by name (their
//    directory is watched, other names are dropped here), user units and
//    autostart entries (followed when they appear), and this program's own
//    file;
//  - reads of the system's password hashes (/etc/shadow, /etc/gshadow).
// Nothing else is watched: activity elsewhere costs the host nothing.
//
// A reader thread takes the records. It extends and trims the watches
// itself, at once, so that a subdirectory created in a store is watched
// before much can be written into it; writes and reads go to the sink with
// the time they were taken, which is after they happened.
//
// Thread-safety: start() and stop() from one owning thread; the sink runs on
// the reader thread; catch_up(), covers_writes(), overflows() and the
// inspection calls from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_events.h"
#include "platform/program_identity.h"

namespace bastrel::detector {

// Skill-store roots relative to a home; "*" stands for any one directory.
inline const std::vector<std::vector<std::string>> SKILL_STORE_ROOTS = {
    {".vibe-trading", "skills"},        {".claude", "skills"},
    {".config", "*", "skills"},         {".cache", "*", "skills"},
    {".local", "share", "*", "skills"},
};

// A store tree is followed this deep below its root, and at most this many
// directories are watched in all stores together: a store is a handful of
// folders, and a tree made to exhaust the kernel's marks stops here.
inline constexpr int SKILL_STORE_MAX_DEPTH = 8;
inline constexpr std::size_t SKILL_STORE_MAX_DIRS = 4096;

// Persistence places of the system: directories watched for every write.
inline const std::vector<std::string> SYSTEM_PERSISTENCE_DIRS = {
    "/etc/profile.d",
    "/etc/sudoers.d",
    "/etc/pam.d",
    "/etc/cron.d",
    "/etc/cron.hourly",
    "/etc/cron.daily",
    "/etc/cron.weekly",
    "/etc/cron.monthly",
    "/etc/cron.yearly",
    "/var/spool/cron",
    "/var/spool/cron/crontabs",
    "/etc/systemd/system",
    "/lib/systemd/system",
    "/usr/lib/systemd/system",
    "/etc/systemd/user",
    "/etc/init.d",
    "/etc/update-motd.d",
    // This agent's settings: a chain file dropped here can switch detections off.
    "/etc/varnel-bastrel",
    "/etc/varnel-bastrel/chains.d",
};
// Persistence files of the system, watched by name through their directory.
// A trailing "*" stands for any rest of the name ("/etc/cron*": crontab,
// cron.allow, cron.deny).
inline const std::vector<std::string> SYSTEM_PERSISTENCE_FILES = {
    "/etc/ld.so.preload", "/etc/profile", "/etc/bash.bashrc",
    "/etc/rc.local",      "/etc/sudoers", "/etc/cron*",
};
// Relative to each home: files watched by name, and directories watched
// whole (followed from the home when they appear later).
inline const std::vector<std::string> HOME_PERSISTENCE_FILES = {
    ".bashrc",
    ".bash_profile",
    ".profile",
    ".zshrc",
    ".bash_login",
    ".bash_logout",
    ".zprofile",
    ".zshenv",
    ".ssh/authorized_keys",
    ".ssh/authorized_keys2",
};
inline const std::vector<std::string> HOME_PERSISTENCE_DIRS = {".config/systemd/user",
                                                               ".config/autostart"};

struct FileAccessWatcherOptions {
  // Directories watched for writes; unset: the write watcher's defaults.
  std::optional<std::vector<std::string>> write_dirs;
  // The system's persistence places; unset: SYSTEM_PERSISTENCE_DIRS and
  // SYSTEM_PERSISTENCE_FILES, and this program's own file.
  std::optional<std::vector<std::string>> persistence_dirs;
  std::optional<std::vector<std::string>> persistence_files;
  // Files whose reads are reported (as credential reads are); unset:
  // SYSTEM_SECRET_FILES.
  std::optional<std::vector<std::string>> secret_files;
  // Where homes are found: every directory in each base, then the root home.
  std::vector<std::string> home_bases = {"/home", "/Users"};
  std::string root_home = "/root";
};

// One write or read, and when the reader took it.
struct FileActivity {
  platform::FileRecord record;  // access is kWrite or kRead
  std::chrono::steady_clock::time_point taken;
  // The path lies in a skill store (no skip rule applies there).
  bool in_skill_store = false;
  // A read of one of the system's secret files (not a credential path of a
  // home, reported all the same).
  bool system_secret = false;
};

class FileAccessWatcher {
 public:
  using Sink = std::function<void(const FileActivity&)>;

  // Takes an opened source (see platform/file_events.h) and places nothing
  // yet.
  FileAccessWatcher(std::shared_ptr<platform::FileEventSource> source, Sink sink,
                    FileAccessWatcherOptions options = {});
  ~FileAccessWatcher();
  FileAccessWatcher(const FileAccessWatcher&) = delete;
  FileAccessWatcher& operator=(const FileAccessWatcher&) = delete;

  // Places the watches and starts the reader. Watches the kernel refuses are
  // skipped (they are counted in refused()). Does nothing when running.
  void start();
  // Ends the reader and removes every watch. Safe to call twice.
  void stop();

  // Waits, at most `limit`, until the reader has taken every record the
  // kernel queued before `through`. Any thread but the reader's.
  void catch_up(std::chrono::steady_clock::time_point through, std::chrono::milliseconds limit);

  // Whether writes in `dir` (a directory path, no trailing slash) reach the
  // sink from here: it is watched for writes and the queue has not
  // overflowed in the last `since_overflow`.
  bool covers_writes(const std::string& dir, std::chrono::steady_clock::duration since_overflow =
                                                 std::chrono::seconds(60)) const;

  std::uint64_t overflows() const { return source_->overflows(); }
  std::string kind() const { return source_->kind(); }
  // Paths watched now; directories and files.
  std::vector<std::string> watched() const { return source_->watched(); }
  // Records the source handed over so far, of every kind.
  std::uint64_t records_taken() const { return records_taken_.load(); }
  // Watches the kernel refused so far.
  std::size_t refused() const { return refused_.load(); }
  bool running() const { return running_.load(); }

 private:
  // What a followed path is watched for once it exists.
  enum class Target { kStore, kCredentialReads, kWrites };
  // Names a directory watched for writes reports; empty: every name.
  struct NameFilter {
    std::set<std::string> names;
    std::vector<std::string> prefixes;
    bool empty() const { return names.empty() && prefixes.empty(); }
    bool admits(const std::string& name) const;
  };
  // Where a directory leads: the parts of a store, credential or persistence
  // directory relative to a home, of which the first `done` are this
  // directory; the names its writes are filtered to at the end.
  struct Pending {
    std::vector<std::string> parts;
    std::size_t done;
    Target target;
    NameFilter filter;
  };

  void place_initial_watches();
  void place_persistence_watches();
  bool watch(const std::string& path, platform::WatchKinds kinds);
  // Watches `dir` for writes of the names `filter` admits only (unless it
  // is watched for every write).
  bool watch_names(const std::string& dir, const NameFilter& filter);
  // Whether a write at `path` is one a watch asked for.
  bool wanted_write(const std::string& path) const;
  // Follows `parts` from `dir` (which stands for the first `done` of them):
  // watches each existing step for new subdirectories, and at the end the
  // store tree (writes) or the credential directory (reads). `report_files`
  // as for watch_store_tree.
  void follow(const std::string& dir, const std::vector<std::string>& parts, std::size_t done,
              Target target, bool report_files, const NameFilter& filter = {});
  // Hands on the files already in `dir` that `filter` admits as writes of an
  // unknown process (the directory appeared while running).
  void report_present_files(const std::string& dir, const NameFilter& filter);
  // Watches a store directory and everything below it, depth-first. With
  // `report_files` (a directory that appeared while running), the files
  // already in it are handed on as writes of an unknown process.
  void watch_store_tree(const std::string& dir, int depth, bool report_files);
  void on_dir_created(const std::string& path);
  void on_dir_removed(const std::string& path);
  void run(std::stop_token stop);
  void handle(const platform::FileRecord& record, std::chrono::steady_clock::time_point taken);
  void mark_drained(std::chrono::steady_clock::time_point through);
  // Marks a secret file again when its path now leads to another file.
  void refresh_secret_marks();

  std::shared_ptr<platform::FileEventSource> source_;
  const Sink sink_;
  const FileAccessWatcherOptions options_;
  std::vector<std::string> homes_;
  std::atomic<std::size_t> refused_{0};
  std::atomic<std::uint64_t> records_taken_{0};
  std::atomic<bool> running_{false};

  // Reader thread (and start/stop) only.
  std::map<std::string, int> store_dirs_;                // store directory -> depth below its root
  std::map<std::string, std::vector<Pending>> pending_;  // watched step -> where it leads
  // Directories watched for some names' writes only (reader thread, start
  // and stop).
  std::map<std::string, NameFilter> name_filters_;
  std::set<std::string> secret_files_;
  // The file each secret path led to when it was marked. Account tools
  // replace /etc/shadow by renaming a new file over it, which leaves the mark
  // on the old file: the reader thread compares now and then and marks anew.
  std::map<std::string, std::optional<platform::FileIdentity>> secret_marked_;
  std::chrono::steady_clock::time_point secrets_checked_{};

  mutable std::mutex dirs_mu_;
  std::set<std::string> write_dirs_;  // watched for writes (guarded by dirs_mu_)

  std::mutex drained_mu_;
  std::condition_variable drained_cv_;
  std::chrono::steady_clock::time_point drained_through_{};
  // When the queue last overflowed, steady-clock ticks; 0: never.
  std::atomic<std::int64_t> last_overflow_{0};

  std::jthread thread_;
};

}  // namespace bastrel::detector
