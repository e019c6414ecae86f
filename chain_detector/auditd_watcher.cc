/*
 * Turns the Linux audit log into reports of who read a credential file. start() installs auditctl
 * rules computed from the home directories and the secret files, then launches a tail thread that
 * follows the log and feeds its lines to an EventAccumulator. The accumulator groups records by
 * serial, decides whether a group is a credential read, and passes path, pid and command name to
 * the callback. Thread state lives in a shared TailThread, so a thread that outlasts stop() or the
 * watcher still has valid data. lifecycle_mu_ orders start, stop and destruction, while the
 * accumulator has a lock of its own, released before the callback runs.
 */
#include "chain_detector/auditd_watcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/catch_up.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "chain_detector/credential_guard.h"
#include "platform/child_process.h"
#include "platform/file_status.h"
#include "platform/host.h"
#include "platform/kernel_audit.h"
#include "platform/log_follower.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;

base::Logger& log() { return base::detector_logger("auditd_watcher"); }

// The enriched log format ends a record's raw fields with this character
// and follows it with the interpreted ones.
constexpr char kEnrichedSeparator = '\x1d';

constexpr std::chrono::duration<double> kIdleSleep{0.2};
constexpr std::chrono::duration<double> kThreadWait{2.0};
constexpr std::chrono::milliseconds kAuditctlTimeout{5000};

// Compiled on first use and kept for the life of the program. Group 1 is the event serial:
// "audit(1797340478.936:7)" gives "7", the key under which records of one event are brought
// together.
const base::Regex& audit_msg_re() {
  static const std::shared_ptr<const base::Regex> re =
      base::Regex::compile(R"(audit\(\d+\.\d+:(\d+)\))", base::kNoFlags);
  return *re;
}

bool is_hex_text(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The caller must have checked the character with is_hex_text(); anything else falls through to
// the last return and gives a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The pid field as an integer; 0 when missing or not a number.
int parse_pid(const std::string* value) {
  if (value == nullptr) return 0;
  std::string_view s = *value;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // At most ten digits keeps n below 10^10, so the loop cannot overflow a long long; the range
  // check after it then rejects what an int cannot hold. "2147483648" and "12a" both give 0, "+42"
  // gives 42.
  if (s.empty() || s.size() > 10) return 0;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  if (n > 2147483647LL) return 0;
  return static_cast<int>(negative ? -n : n);
}

const std::string* field(const std::unordered_map<std::string, std::string>& fields,
                         const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &it->second;
}

// A Python-style list text for the debug lines: ['-a', 'always,exit'].
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += '\'';
    for (char c : items[i]) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  out += ']';
  return out;
}

// The error_code overload turns a missing path or a refused lookup into false instead of an
// exception, so callers simply pass such paths over.
bool is_dir(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool is_file(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A home that already ends in a slash gets no second one: "/" and ".ssh" give "/.ssh".
std::string join(const std::string& home, std::string_view entry) {
  if (!home.empty() && home.back() == '/') return home + std::string(entry);
  return home + "/" + std::string(entry);
}

}  // namespace

const bool AUDITD_AVAILABLE =
    platform::kernel_audit_supported() && platform::executable_on_search_path("auditctl");

// ---------------------------------------------------------------------------
// Record fields

std::unordered_map<std::string, std::string> parse_audit_fields(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  bool in_quotes = false;
  for (char c : text) {
    // The quotes stay in the token because decode_audit_field() needs them to tell quoted text
    // from a hexadecimal value.
    if (c == '"') {
      in_quotes = !in_quotes;
      current += c;
    } else if (c == ' ' && !in_quotes) {
      // Doubled blanks leave current empty and add no token. The clear() after the move is needed,
      // since a moved-from string holds an unspecified value.
      if (!current.empty()) tokens.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));

  std::unordered_map<std::string, std::string> fields;
  for (const std::string& token : tokens) {
    std::size_t eq = token.find('=');
    if (eq == std::string::npos) continue;
    fields[token.substr(0, eq)] = token.substr(eq + 1);
  }
  return fields;
}

std::string decode_audit_field(const std::string* value) {
  if (value == nullptr || value->empty() || *value == "(null)") return "";
  const std::string& v = *value;
  // Tested before the hexadecimal form, so a quoted "cafe" stays the word cafe, while the same
  // four letters without quotes are decoded to two bytes. The length check keeps a lone quote
  // character as it is.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
  if (v.size() % 2 == 0 && is_hex_text(v)) {
    std::string bytes;
    bytes.reserve(v.size() / 2);
    for (std::size_t i = 0; i < v.size(); i += 2) {
      // Two digits make one byte: "2F" is 2 * 16 + 15 = 47, a slash. The even length tested above
      // guarantees that i + 1 is in range.
      bytes += static_cast<char>(hex_value(v[i]) * 16 + hex_value(v[i + 1]));
    }
    return base::utf8_replace_invalid(bytes);
  }
  return v;
}

// ---------------------------------------------------------------------------
// EventAccumulator

EventAccumulator::EventAccumulator(Emit emit, double ttl, base::Clock* clock,
                                   std::vector<std::string> secret_files)
    : emit_(std::move(emit)),
      ttl_(ttl),
      clock_(clock != nullptr ? clock : &base::system_clock()),
      secret_files_(std::move(secret_files)) {}

std::size_t EventAccumulator::open_groups() const {
  std::lock_guard lock(mu_);
  return groups_.size();
}

void EventAccumulator::feed_line(std::string_view line) {
  // The plain checks first: each one only passes a line over.
  if (!line.starts_with("type=")) return;
  std::size_t fields_at = line.find("): ");
  if (fields_at == std::string_view::npos) return;
  std::optional<base::RegexMatch> m = audit_msg_re().search_match(line);
  if (!m || !m->groups[1]) return;
  const std::string serial = *m->groups[1];

  // Skips the five characters of "type=", which the first check has already matched.
  std::string_view after_type = line.substr(5);
  const std::string type(after_type.substr(0, after_type.find(' ')));
  std::string_view field_text = line.substr(fields_at + 3);
  // Only the raw fields are read; the interpreted part of the enriched
  // format repeats them in readable form and would glue itself to the last
  // raw value.
  field_text = field_text.substr(0, field_text.find(kEnrichedSeparator));
  // Only SYSCALL and PATH records carry fields that are read.
  std::unordered_map<std::string, std::string> fields;
  if (type == "SYSCALL" || type == "PATH") fields = parse_audit_fields(field_text);

  // Reads are gathered here under the lock and handed out after it is released, so a slow callback
  // does not block other users of the accumulator and one that calls back into it does not
  // deadlock.
  std::vector<Emission> emissions;
  {
    std::lock_guard lock(mu_);
    const double now = clock_->monotonic();
    // A record of another type, such as CWD, opens a group too. The creation time is set once, so
    // the age counts from the first record seen and later records do not prolong the wait.
    auto [it, created] = groups_.try_emplace(serial);
    if (created) it->second.created = now;
    Group& group = it->second;
    if (type == "SYSCALL") {
      group.syscall = std::move(fields);
    } else if (type == "PATH") {
      std::string name = decode_audit_field(field(fields, "name"));
      if (!name.empty()) group.names.push_back(std::move(name));
    }
    // May erase the group, so neither it nor group may be used after this call. Clean-up runs
    // afterwards, and only as part of handling a record: with no new lines, old groups stay.
    try_emit(serial, emissions);
    gc(now);
  }
  for (const Emission& e : emissions) {
    try {
      emit_(e.path, e.pid, e.comm);
    } catch (const std::exception& ex) {
      log().error("auditd emit callback raised\n{}", ex.what());
    } catch (...) {
      log().error("auditd emit callback raised\nunknown error");
    }
  }
}

// Called with mu_ held after each accepted record, so the records of an event may come in either
// order. A group without its SYSCALL record, or without a matching name yet, stays for a later
// record or until gc() drops it.
void EventAccumulator::try_emit(const std::string& serial, std::vector<Emission>& out) {
  auto it = groups_.find(serial);
  if (it == groups_.end()) return;
  Group& group = it->second;
  if (!group.syscall) return;
  const auto& syscall = *group.syscall;
  // A substring search, because a record matched by several rules carries their keys joined into
  // one value, such as "other", a 0x01 byte and "varnel_cred".
  if (decode_audit_field(field(syscall, "key")).find(AUDIT_KEY) == std::string::npos) {
    groups_.erase(it);
    return;
  }
  const std::string* path = nullptr;
  // The first match in arrival order wins, so an event that names several credential paths is
  // reported once. Secret files must match the whole name exactly.
  for (const std::string& name : group.names) {
    if (is_credential_path(name) ||
        std::find(secret_files_.begin(), secret_files_.end(), name) != secret_files_.end()) {
      path = &name;
      break;
    }
  }
  if (path == nullptr) return;  // a later PATH record may bring one

  // path and syscall both point into the group, so whatever is needed from them is copied out
  // before the erase.
  std::string cred_path = *path;
  const int pid = parse_pid(field(syscall, "pid"));
  std::string comm = decode_audit_field(field(syscall, "comm"));
  groups_.erase(it);

  const double now = clock_->monotonic();
  auto key = std::make_pair(pid, cred_path);
  auto last = recent_.find(key);
  // A suppressed read does not renew the stored time, so a steady reader is still reported every
  // five seconds. With reads at 0, 1, 2, 3, 4 and 5 seconds, those at 0 and 5 go out, since 5 - 0
  // is not below the window.
  if (last != recent_.end() && now - last->second < kDuplicateWindow) return;
  recent_[key] = now;
  out.push_back({std::move(cred_path), pid, std::move(comm)});
}

// Called with mu_ held. Pairs in recent_ do not expire one by one; past kMaxRecent the whole map
// is emptied, which bounds memory at the price of reporting some reads again inside their window.
void EventAccumulator::gc(double now) {
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (now - it->second.created > ttl_) {
      it = groups_.erase(it);
    } else {
      ++it;
    }
  }
  if (recent_.size() > kMaxRecent) recent_.clear();
}

// ---------------------------------------------------------------------------
// AuditdWatcher

struct AuditdWatcher::TailThread {
  std::string log_path;
  std::unique_ptr<platform::LogFollower> follower;  // opened by start() when it could be
  base::Clock* clock;
  std::shared_ptr<EventAccumulator> accumulator;
  std::mutex done_mu;  // guards done
  std::condition_variable done_cv;
  bool done = false;
  base::CatchUp catch_up;  // the thread reads on request while it runs
};

AuditdWatcher::AuditdWatcher(Callback callback, std::optional<std::vector<std::string>> /*paths*/,
                             AuditdWatcherOptions options)
    : callback_(std::move(callback)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? options_.clock : &base::system_clock()),
      available_(AUDITD_AVAILABLE && platform::running_as_root()) {
  // The emit function is the watcher's read handler; it holds a copy of the
  // callback so that a tail thread left behind never reaches a dead watcher.
  Callback cb = callback_;
  // Built once here and not in start(), so half-complete groups and the duplicate window survive a
  // stop and restart. Exceptions from the callback are caught in this function and logged as the
  // watcher's own.
  accumulator_ = std::make_shared<EventAccumulator>(
      [cb](const std::string& path, int pid, const std::string& comm) {
        try {
          if (cb) cb(path, pid, comm);
        } catch (const std::exception& e) {
          log().error("auditd watcher callback raised\n{}", e.what());
        } catch (...) {
          log().error("auditd watcher callback raised\nunknown error");
        }
      },
      10.0, clock_, options_.secret_files);
}

AuditdWatcher::~AuditdWatcher() {
  std::lock_guard lock(lifecycle_mu_);
  // The thread must be joined or detached before the members go, because the destructor of a
  // joinable std::jthread waits without a time limit.
  running_ = false;
  end_thread();
}

std::vector<AuditdWatcher::Rule> AuditdWatcher::installed_rules() const {
  std::lock_guard lock(lifecycle_mu_);
  return installed_;
}

std::vector<std::string> home_directories(const std::vector<std::string>& bases,
                                          const std::string& root_home) {
  std::vector<std::string> homes;
  for (const std::string& base_dir : bases) {
    if (!is_dir(base_dir)) continue;
    // Collected apart from homes so that a base whose listing fails halfway adds nothing, rather
    // than an arbitrary part of its entries.
    std::vector<std::string> found;
    std::error_code ec;
    fs::directory_iterator it(base_dir, ec);
    fs::directory_iterator end;
    bool refused = static_cast<bool>(ec);
    while (!refused && it != end) {
      std::string entry = join(base_dir, it->path().filename().string());
      if (is_dir(entry)) found.push_back(std::move(entry));
      it.increment(ec);
      if (ec) refused = true;
    }
    if (refused) continue;
    homes.insert(homes.end(), found.begin(), found.end());
  }
  if (is_dir(root_home)) homes.push_back(root_home);
  return homes;
}

std::vector<std::string> AuditdWatcher::home_dirs() const {
  return home_directories(options_.home_bases, options_.root_home);
}

// The two lists run in step: deletes[i] undoes adds[i], and start() relies on that index.
// Locations that do not exist at this moment get no rule, so a folder created later is picked up
// only by another start().
std::pair<std::vector<AuditdWatcher::Rule>, std::vector<AuditdWatcher::Rule>>
AuditdWatcher::build_rules() const {
  const std::string key(AUDIT_KEY);
  std::vector<Rule> adds;
  std::vector<Rule> deletes;
  for (const std::string& home : home_dirs()) {
    for (std::string_view entry : CRED_DIRS) {
      std::string path = join(home, entry);
      if (!is_dir(path)) continue;
      Rule add = {"-a", "always,exit", "-F", "arch=b64",  "-S", "open",
                  "-S", "openat",      "-S", "openat2",   "-F", "dir=" + path,
                  "-F", "perm=r",      "-F", "success=1", "-k", key};
      // auditctl deletes a syscall rule by its full specification, so the mirror repeats the add
      // word for word except for the first argument.
      Rule del = add;
      del[0] = "-d";
      adds.push_back(std::move(add));
      deletes.push_back(std::move(del));
    }
    for (std::string_view entry : CRED_FILES) {
      std::string path = join(home, entry);
      if (!is_file(path)) continue;
      adds.push_back({"-w", path, "-p", "r", "-k", key});
      deletes.push_back({"-W", path, "-p", "r", "-k", key});
    }
  }
  for (const std::string& path : options_.secret_files) {
    if (!is_file(path)) continue;
    adds.push_back({"-w", path, "-p", "r", "-k", key});
    deletes.push_back({"-W", path, "-p", "r", "-k", key});
  }
  return {std::move(adds), std::move(deletes)};
}

bool AuditdWatcher::run_auditctl(const Rule& arguments) {
  std::vector<std::string> argv = {"auditctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  platform::ChildOptions child_options;
  child_options.timeout = kAuditctlTimeout;
  platform::ChildResult result;
  try {
    result = platform::run_child(argv, child_options);
  } catch (const std::exception& e) {
    log().debug("auditctl {} failed: {}", list_text(arguments), e.what());
    return false;
  }
  if (!result.started) {
    log().debug("auditctl {} failed: {}", list_text(arguments), result.error);
    return false;
  }
  if (result.timed_out) {
    // The number in this text is written out by hand; change it together with kAuditctlTimeout.
    log().debug("auditctl {} failed: timed out after 5 seconds", list_text(arguments));
    return false;
  }
  if (result.exit_code == 0) return true;
  // A child ended by a signal is logged as the negative signal number, so signal 9 shows as rc=-9
  // and cannot be mistaken for an exit code.
  const int rc = result.term_signal != 0 ? -result.term_signal : result.exit_code;
  log().debug("auditctl {} -> rc={} {}", list_text(arguments), rc, base::py_strip(result.err));
  return false;
}

void AuditdWatcher::start() {
  std::lock_guard lock(lifecycle_mu_);
  if (running_) return;
  if (!available_) {
    if (log_absent_) {
      log().warn("auditd_watcher disabled: {} absent", options_.audit_log);
    } else {
      log().warn("auditd_watcher disabled ({}); credential READS will not be observed",
                 AUDITD_AVAILABLE ? "not root" : "not Linux/auditctl");
    }
    return;
  }
  std::error_code ec;
  if (!fs::exists(options_.audit_log, ec)) {
    log().warn("auditd_watcher disabled: {} absent", options_.audit_log);
    // Lasts for the life of the object: a later start() does not look for the log again, and
    // log_absent_ makes it repeat this reason instead of blaming missing rights.
    available_ = false;
    log_absent_ = true;
    return;
  }

  auto [adds, deletes] = build_rules();
  for (std::size_t i = 0; i < adds.size(); ++i) {
    // A rejected rule does not stop the rest. Only accepted ones are remembered, so stop() deletes
    // just what this watcher added.
    if (run_auditctl(adds[i])) {
      installed_.push_back(adds[i]);
      removals_.push_back(deletes[i]);
    }
  }
  if (installed_.empty()) {
    log().warn(
        "auditd_watcher: no credential rules installed (no credential paths found, or auditctl "
        "rejected)");
  }

  // A thread left behind by an earlier stop() (it did not end in time) has
  // its own stop request and ends on its own.
  if (thread_.joinable()) thread_.detach();
  running_ = true;
  tail_ = std::make_shared<TailThread>();
  tail_->log_path = options_.audit_log;
  tail_->clock = clock_;
  tail_->accumulator = accumulator_;
  tail_->catch_up.set_reading(true);  // from here a catch_up() waits for the first read
  // The log is opened here, at its end, so that every record written after
  // start() returns is read; the thread reports a failure to open it.
  try {
    auto follower = std::make_unique<platform::LogFollower>(options_.audit_log);
    follower->open(platform::LogFollower::OpenAt::kEnd);
    tail_->follower = std::move(follower);
  } catch (const std::exception&) {
  }
  // std::jthread passes its own stop token as the first argument. tail_loop is static and receives
  // a copy of the shared pointer, so the thread holds no pointer to the watcher.
  thread_ = std::jthread(&AuditdWatcher::tail_loop, tail_);
  log().info("auditd_watcher started; {} rules; key={}", installed_.size(), AUDIT_KEY);
}

void AuditdWatcher::stop() {
  std::lock_guard lock(lifecycle_mu_);
  running_ = false;
  // Results are ignored and both lists are cleared even if a delete fails. The lock is held
  // throughout, so a concurrent start() or catch_up() waits for these runs to finish.
  for (const Rule& rule : removals_) run_auditctl(rule);
  installed_.clear();
  removals_.clear();
  end_thread();
}

// The caller holds lifecycle_mu_. std::jthread has no timed join, hence the done flag: once it is
// set the thread has only to return, and join() is brief.
void AuditdWatcher::end_thread() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  bool ended = false;
  if (tail_) {
    std::unique_lock done_lock(tail_->done_mu);
    ended = tail_->done_cv.wait_for(done_lock, kThreadWait, [&] { return tail_->done; });
  }
  if (ended) {
    thread_.join();
  } else {
    // Everything the thread touches is owned by its shared state; it ends
    // at its next look at the stop request.
    thread_.detach();
  }
  tail_.reset();
}

void AuditdWatcher::tail_loop(std::stop_token stop, std::shared_ptr<TailThread> state) {
  auto feed = [&](std::string_view raw) {
    try {
      if (base::is_valid_utf8(raw)) {
        state->accumulator->feed_line(raw);
      } else {
        state->accumulator->feed_line(base::utf8_replace_invalid(raw));
      }
    } catch (const std::exception& e) {
      log().error("auditd line parse failed\n{}", e.what());
    } catch (...) {
      log().error("auditd line parse failed\nunknown error");
    }
  };
  try {
    if (!state->follower) {
      state->follower = std::make_unique<platform::LogFollower>(state->log_path);
      state->follower->open(platform::LogFollower::OpenAt::kEnd);
    }
    platform::LogFollower& follower = *state->follower;
    std::stop_callback wake_on_stop(stop, [&] { state->catch_up.interrupt(); });
    while (!stop.stop_requested()) {
      // The pass is opened before the read and closed after it, so a request that arrives in
      // between is noticed by pass_end() and leads to another read instead of a sleep.
      const std::uint64_t serving = state->catch_up.pass_start();
      // Keeps reading without a pause while lines come in; the loop sleeps and looks for a
      // replaced file only after a read that returned none.
      if (follower.read_lines(feed) != 0) continue;
      std::optional<std::stop_token> wake = state->catch_up.pass_end(serving, stop);
      if (!wake) continue;  // asked again meanwhile: read again
      state->clock->sleep_for(kIdleSleep, *wake);
      if (stop.stop_requested()) break;
      follower.follow_replacement(feed);
    }
  } catch (const std::exception& e) {
    log().error("auditd tail loop crashed\n{}", e.what());
  } catch (...) {
    log().error("auditd tail loop crashed\nunknown error");
  }
  // Reached after a normal stop and after a crash alike, so catch_up() does not go on counting on
  // a reader that has gone.
  state->catch_up.set_reading(false);
  std::lock_guard lock(state->done_mu);
  state->done = true;
  state->done_cv.notify_all();
}

void AuditdWatcher::catch_up(std::chrono::milliseconds limit) {
  // The state is copied under the lock but waited on outside it, so a stop() on another thread is
  // not held up for the length of limit.
  std::shared_ptr<TailThread> state;
  {
    std::lock_guard lock(lifecycle_mu_);
    state = tail_;
  }
  if (state) state->catch_up.request(limit);
}

}  // namespace bastrel::detector
