#pragma once
// Who read a credential file, as the Linux audit log tells it.
//
// A change notification says a file was written, never that it was read,
// and stealing a key is a read. AuditdWatcher asks the kernel to audit
// opens of the credential folders and files in each home (rules tagged
// "varnel_cred", on those paths only), follows the audit log, puts together
// the records that make up one audited call, and hands the reader's pid,
// its command name and the path to the callback for each read that
// succeeded; the same reader of the same path is reported again only after
// 5 seconds. Without Linux, `auditctl`, root rights or an audit log there is
// nothing to follow: it logs the reason once at start and stays idle.
//
// start() and stop() run on the caller's thread (they run `auditctl`); the
// tail thread alone calls the callback. Logs under
// "varnel.bastrel.chain_detector.auditd_watcher".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bastrel::base {
class Clock;
}

namespace bastrel::detector {

inline constexpr std::string_view AUDIT_KEY = "varnel_cred";
inline constexpr std::string_view AUDIT_LOG = "/var/log/audit/audit.log";

// Credential locations relative to a home: directories get a syscall rule,
// files a file watch.
inline constexpr std::string_view CRED_DIRS[] = {".ssh",   ".aws",  ".config/gcloud",
                                                 ".azure", ".kube", ".gnupg"};
inline constexpr std::string_view CRED_FILES[] = {".npmrc",
                                                  ".pypirc",
                                                  ".netrc",
                                                  ".pgpass",
                                                  ".gitconfig",
                                                  ".git-credentials",
                                                  ".config/git/credentials",
                                                  ".config/gh/hosts.yml",
                                                  ".docker/config.json"};

// The system's password hashes: reads of them are reported beside the
// credential reads of the homes.
inline const std::vector<std::string> SYSTEM_SECRET_FILES = {"/etc/shadow", "/etc/gshadow"};

// The user homes: every directory inside each base (a base whose listing is
// refused gives none), then `root_home` when it is a directory.
std::vector<std::string> home_directories(const std::vector<std::string>& bases,
                                          const std::string& root_home);

// True on Linux when an executable "auditctl" is on the search path; decided
// once, when the program loads.
extern const bool AUDITD_AVAILABLE;

// The key=value fields of an audit record's field text. Blanks inside double
// quotes do not split; a later key overwrites an earlier one.
std::unordered_map<std::string, std::string> parse_audit_fields(std::string_view text);

// An audit field value as text: quotes removed, hexadecimal forms decoded
// (invalid UTF-8 replaced), "(null)" and missing values empty.
std::string decode_audit_field(const std::string* value);

// Groups the records of one audit event (by serial) and emits one credential
// read per event. Thread-safe; the emit function is called with no lock held.
class EventAccumulator {
 public:
  using Emit = std::function<void(const std::string& path, int pid, const std::string& comm)>;

  static constexpr double kDuplicateWindow = 5.0;
  static constexpr std::size_t kMaxRecent = 4096;

  // `clock` (the system clock when null) must outlive the accumulator.
  // Reads of `secret_files` (exact paths) are reported beside those of
  // credential paths.
  explicit EventAccumulator(Emit emit, double ttl = 10.0, base::Clock* clock = nullptr,
                            std::vector<std::string> secret_files = {});

  // One audit log line without its newline. Lines that are not audit records
  // are ignored.
  void feed_line(std::string_view line);

  std::size_t open_groups() const;

 private:
  struct Group {
    std::optional<std::unordered_map<std::string, std::string>> syscall;
    std::vector<std::string> names;
    double created = 0;
  };
  struct Emission {
    std::string path;
    int pid;
    std::string comm;
  };

  // Emits the group's read when it is complete; erases the group when it is
  // done with (emitted, duplicate, or not ours).
  void try_emit(const std::string& serial, std::vector<Emission>& out);
  void gc(double now);

  Emit emit_;
  const double ttl_;
  base::Clock* clock_;
  const std::vector<std::string> secret_files_;
  mutable std::mutex mu_;  // guards groups_, recent_
  std::unordered_map<std::string, Group> groups_;
  std::map<std::pair<int, std::string>, double> recent_;
};

struct AuditdWatcherOptions {
  // Where homes are looked for: every directory inside each base, then the
  // root home when it is a directory.
  std::vector<std::string> home_bases = {"/home", "/Users"};
  std::string root_home = "/root";
  std::string audit_log = std::string(AUDIT_LOG);
  // Files outside the homes whose reads are audited and reported.
  std::vector<std::string> secret_files = SYSTEM_SECRET_FILES;
  base::Clock* clock = nullptr;  // the system clock when null; must outlive the watcher
};

class AuditdWatcher {
 public:
  using Callback = std::function<void(const std::string& path, int pid, const std::string& comm)>;
  // The arguments of one `auditctl` run.
  using Rule = std::vector<std::string>;

  // `paths` is accepted for symmetry with the filesystem watcher and ignored:
  // the audited locations are always computed from the homes.
  explicit AuditdWatcher(Callback callback,
                         std::optional<std::vector<std::string>> paths = std::nullopt,
                         AuditdWatcherOptions options = {});
  // Ends the tail thread. Installed rules are left in place (only stop()
  // deletes them).
  ~AuditdWatcher();
  AuditdWatcher(const AuditdWatcher&) = delete;
  AuditdWatcher& operator=(const AuditdWatcher&) = delete;

  // Installs the rules and starts the tail thread; nothing when running.
  void start();
  // Deletes the installed rules and ends the tail thread.
  void stop();

  // Asks the tail thread to read what the audit log holds now and waits until
  // it has, at most `limit`: a read made just before a connection reaches the
  // engine before it although the thread was idle between two looks at the
  // log. Returns at once when the thread is not running. Any thread.
  void catch_up(std::chrono::milliseconds limit);

  bool available() const { return available_; }
  bool running() const { return running_; }
  std::vector<Rule> installed_rules() const;

  // The homes in rule order, and the add rules with their delete mirrors.
  std::vector<std::string> home_dirs() const;
  std::pair<std::vector<Rule>, std::vector<Rule>> build_rules() const;

 private:
  struct TailThread;

  bool run_auditctl(const Rule& arguments);
  void end_thread();
  static void tail_loop(std::stop_token stop, std::shared_ptr<TailThread> state);

  Callback callback_;
  AuditdWatcherOptions options_;
  base::Clock* clock_;
  std::atomic<bool> available_{false};
  bool log_absent_ = false;
  std::atomic<bool> running_{false};
  std::shared_ptr<EventAccumulator> accumulator_;  // carries over from one start to the next

  mutable std::mutex lifecycle_mu_;  // guards installed_, removals_, thread_, tail_
  std::vector<Rule> installed_;
  std::vector<Rule> removals_;  // delete mirrors, in installation order
  std::shared_ptr<TailThread> tail_;
  std::jthread thread_;
};

}  // namespace bastrel::detector
