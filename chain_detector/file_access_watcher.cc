/*
 * Places watches on a file-event source, follows directories as they appear or vanish, and passes
 * wanted writes and reads to the sink. start() places the first watches and only then starts the
 * reader thread, which gives each record to handle(): directory records change the watches, file
 * records are filtered and handed on. The maps of followed places need no lock because start() and
 * stop() touch them only while the reader is not running. write_dirs_ and the drained time are
 * shared with calling threads and have mutexes. catch_up() relies on the reader noting when it
 * found the queue empty.
 */
#include "chain_detector/file_access_watcher.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "chain_detector/auditd_watcher.h"
#include "chain_detector/fs_watcher.h"
#include "platform/file_status.h"
#include "platform/host.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

base::Logger& log() { return base::detector_logger("file_access_watcher"); }

// The reader's longest wait: it comes round this often even when idle.
constexpr std::chrono::milliseconds READ_WAIT{200};
// How often the reader looks whether a secret file has been replaced.
constexpr std::chrono::seconds SECRET_CHECK_INTERVAL{1};

// "/x" has its only slash at 0, where substr() would give an empty string, so this case returns
// "/" itself, as does a path with no slash.
std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The character after the prefix has to be a slash, or removing /a/b would also take /a/bc with
// it.
bool is_under(const std::string& path, const std::string& dir) {
  return path == dir ||
         (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

// Entries of `dir` that are directories (not links to them), in name order.
std::vector<std::string> subdirs_of(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code for each entry keeps one unreadable entry from ending the loop.
    // is_directory() follows links, so a link to a directory needs the second test to be left out.
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      out.push_back(dir + "/" + it->path().filename().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Empty parts are dropped, so "/.ssh" gives the single part ".ssh"; place_persistence_watches()
// passes keys with such a leading slash.
std::vector<std::string> split_parts(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const std::size_t slash = relative.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    if (end > start) parts.emplace_back(relative.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Directories a store tree never descends into: repositories and packages
// are not where skills are saved, and can be large.
bool skipped_in_store(const std::string& name) {
  return name == ".git" || name == "node_modules" || name == "__pycache__";
}

}  // namespace

FileAccessWatcher::FileAccessWatcher(std::shared_ptr<platform::FileEventSource> source, Sink sink,
                                     FileAccessWatcherOptions options)
    : source_(std::move(source)), sink_(std::move(sink)), options_(std::move(options)) {}

FileAccessWatcher::~FileAccessWatcher() { stop(); }

// An empty filter admits nothing here, although it stands for every name elsewhere, so callers
// test empty() first or never store an empty one.
bool FileAccessWatcher::NameFilter::admits(const std::string& name) const {
  if (names.contains(name)) return true;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return name.starts_with(prefix); });
}

bool FileAccessWatcher::watch(const std::string& path, platform::WatchKinds kinds) {
  std::string error;
  if (!source_->watch(path, kinds, &error)) {
    refused_.fetch_add(1);
    log().debug("file watch refused for {}: {}", path, error);
    return false;
  }
  // Only watches for writes are recorded: a directory watched for reads or new subdirectories must
  // not make covers_writes() answer true.
  if (kinds.writes) {
    std::lock_guard lock(dirs_mu_);
    write_dirs_.insert(path);
  }
  return true;
}

bool FileAccessWatcher::watch_names(const std::string& dir, const NameFilter& filter) {
  if (filter.empty()) return watch(dir, {.writes = true});
  {
    std::lock_guard lock(dirs_mu_);
    if (write_dirs_.contains(dir)) return true;  // every name reported already
  }
  std::string error;
  if (!source_->watch(dir, {.writes = true}, &error)) {
    refused_.fetch_add(1);
    log().debug("file watch refused for {}: {}", dir, error);
    return false;
  }
  // Merged into an existing filter instead of replacing it, so a directory asked for twice reports
  // the names of both requests.
  NameFilter& known = name_filters_[dir];
  known.names.insert(filter.names.begin(), filter.names.end());
  known.prefixes.insert(known.prefixes.end(), filter.prefixes.begin(), filter.prefixes.end());
  return true;
}

bool FileAccessWatcher::wanted_write(const std::string& path) const {
  const std::string dir = parent_of(path);
  auto filter = name_filters_.find(dir);
  if (filter == name_filters_.end()) return true;
  {
    // A directory can have a filter and also be watched for every write, placed later for another
    // reason; the full watch then wins.
    std::lock_guard lock(dirs_mu_);
    if (write_dirs_.contains(dir)) return true;
  }
  return filter->second.admits(name_of(path));
}

void FileAccessWatcher::start() {
  if (thread_.joinable()) return;
  {
    std::lock_guard lock(drained_mu_);
    // stop() leaves this at the largest time to release waiters. Without the reset, catch_up()
    // would return at once after a restart.
    drained_through_ = {};
  }
  place_initial_watches();
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  running_ = true;
  log().info("file access watcher started; {} watches", source_->watched().size());
}

void FileAccessWatcher::stop() {
  if (!thread_.joinable()) return;
  // Lowered first, so covers_writes() stops answering true before the reader ends. The stop
  // request precedes wake(), so a reader leaving its wait finds it set. The join must come before
  // the clearing below, as the reader uses those maps without a lock.
  running_ = false;
  thread_.request_stop();
  source_->wake();
  thread_.join();
  for (const std::string& path : source_->watched()) source_->unwatch(path);
  {
    std::lock_guard lock(dirs_mu_);
    write_dirs_.clear();
  }
  store_dirs_.clear();
  pending_.clear();
  name_filters_.clear();
  secret_files_.clear();
  secret_marked_.clear();
  // A catch_up() waiting now has nothing left to wait for.
  mark_drained(Clock::time_point::max());
}

void FileAccessWatcher::place_initial_watches() {
  homes_ = home_directories(options_.home_bases, options_.root_home);
  // These directories come first because later steps consult write_dirs_: a persistence directory
  // already in it is not watched again, and watch_names() adds no filter to it.
  const std::vector<std::string> write_dirs =
      options_.write_dirs ? *options_.write_dirs : default_watch_paths();
  for (const std::string& dir : write_dirs) {
    if (platform::is_real_directory(dir)) watch(dir, {.writes = true});
  }
  for (const std::string& home : homes_) {
    for (const std::vector<std::string>& root : SKILL_STORE_ROOTS) {
      follow(home, root, 0, Target::kStore, /*report_files=*/false);
    }
    for (std::string_view cred : CRED_DIRS) {
      if (cred == ".gnupg") continue;  // no credential pattern covers what it holds
      follow(home, split_parts(cred), 0, Target::kCredentialReads, /*report_files=*/false);
    }
    for (std::string_view file : CRED_FILES) {
      const std::string path = home + "/" + std::string(file);
      if (platform::is_regular_file(path)) watch(path, {.reads = true});
    }
  }
  place_persistence_watches();
  for (const std::string& file : options_.secret_files.value_or(SYSTEM_SECRET_FILES)) {
    if (!platform::is_regular_file(file)) continue;
    // Read before the watch is placed. If the file is replaced between the two steps, the stored
    // identity is the old one, so refresh_secret_marks() sees a difference and marks again. In the
    // other order the mark could stay on the old file unnoticed.
    const std::optional<platform::FileIdentity> identity = platform::file_identity(file);
    if (watch(file, {.reads = true})) {
      secret_files_.insert(file);
      secret_marked_[file] = identity;
    }
  }
}

void FileAccessWatcher::place_persistence_watches() {
  // One directory reached by two paths (/lib is /usr/lib on most systems) is
  // watched once, under the first.
  std::set<std::string> real_dirs;
  {
    std::lock_guard lock(dirs_mu_);
    for (const std::string& dir : write_dirs_) {
      std::error_code ec;
      real_dirs.insert(fs::canonical(dir, ec).string());
    }
  }
  const std::vector<std::string> dirs = options_.persistence_dirs.value_or(SYSTEM_PERSISTENCE_DIRS);
  for (const std::string& dir : dirs) {
    if (!platform::is_real_directory(dir)) continue;
    std::error_code ec;
    if (!real_dirs.insert(fs::canonical(dir, ec).string()).second) continue;
    watch(dir, {.writes = true});
  }

  // Files by name, through their directory: grouped so each directory gets
  // one filter.
  std::map<std::string, NameFilter> by_dir;
  auto add_file = [&](const std::string& path) {
    const std::string dir = parent_of(path);
    const std::string name = name_of(path);
    if (name.empty()) return;
    // "/etc/cron*" becomes directory /etc with prefix "cron", which admits crontab and cron.allow.
    if (name.back() == '*') {
      by_dir[dir].prefixes.push_back(name.substr(0, name.size() - 1));
    } else {
      by_dir[dir].names.insert(name);
    }
  };
  if (options_.persistence_files) {
    for (const std::string& file : *options_.persistence_files) add_file(file);
  } else {
    for (const std::string& file : SYSTEM_PERSISTENCE_FILES) add_file(file);
    // This program itself: replacing it is replacing the agent.
    if (const std::string self = platform::executable_path().string(); !self.empty()) {
      add_file(self);
    }
  }
  for (const auto& [dir, filter] : by_dir) {
    if (platform::is_directory(dir)) watch_names(dir, filter);
  }

  for (const std::string& home : homes_) {
    std::map<std::string, NameFilter> home_files;
    for (const std::string& file : HOME_PERSISTENCE_FILES) {
      std::vector<std::string> parts = split_parts(file);
      const std::string name = parts.back();
      parts.pop_back();
      // ".bashrc" leaves an empty key, meaning the home itself, while both authorized_keys files
      // get the key "/.ssh" and so share one filter.
      std::string key;
      for (const std::string& part : parts) key += "/" + part;
      home_files[key].names.insert(name);
    }
    for (const auto& [relative, filter] : home_files) {
      if (relative.empty()) {
        if (platform::is_real_directory(home)) watch_names(home, filter);
      } else {
        follow(home, split_parts(relative), 0, Target::kWrites, /*report_files=*/false, filter);
      }
    }
    for (const std::string& dir : HOME_PERSISTENCE_DIRS) {
      follow(home, split_parts(dir), 0, Target::kWrites, /*report_files=*/false);
    }
  }
}

// Recurses one part at a time, leaving an entry in pending_ at each step. For .config, *, skills
// the home waits for .config, .config waits for any subdirectory, each of those waits for skills,
// and a match there ends in watch_store_tree(). A step that does not exist yet is picked up by
// on_dir_created(), which goes on from the stored count.
void FileAccessWatcher::follow(const std::string& dir, const std::vector<std::string>& parts,
                               std::size_t done, Target target, bool report_files,
                               const NameFilter& filter) {
  if (done == parts.size()) {
    switch (target) {
      case Target::kStore:
        watch_store_tree(dir, 0, report_files);
        break;
      case Target::kCredentialReads:
        watch(dir, {.reads = true});
        break;
      case Target::kWrites:
        if (watch_names(dir, filter) && report_files) report_present_files(dir, filter);
        break;
    }
    return;
  }
  // Watched for new subdirectories until the next part exists.
  if (!watch(dir, {.subdirs = true})) return;
  // The watch and this entry come before the listing below, so a directory made in between is
  // found by the listing or through its creation record.
  pending_[dir].push_back(Pending{parts, done, target, filter});
  const std::string& next = parts[done];
  if (next == "*") {
    for (const std::string& sub : subdirs_of(dir)) {
      follow(sub, parts, done + 1, target, report_files, filter);
    }
  } else if (const std::string sub = dir + "/" + next; platform::is_real_directory(sub)) {
    follow(sub, parts, done + 1, target, report_files, filter);
  }
}

void FileAccessWatcher::report_present_files(const std::string& dir, const NameFilter& filter) {
  // Written before the watch was in place: its writer is not known.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!filter.empty() && !filter.admits(name)) continue;
    platform::FileRecord found;
    found.access = platform::FileAccess::kWrite;
    found.path = dir + "/" + name;
    // handle() applies the same rule to writes outside stores, so a file found by listing is
    // treated like one reported by the source.
    if (is_skippable(found.path)) continue;
    sink_(FileActivity{std::move(found), Clock::now(), false});
  }
}

void FileAccessWatcher::watch_store_tree(const std::string& dir, int depth, bool report_files) {
  // Makes a second arrival harmless: a directory can turn up in its parent's listing and again in
  // its own creation record.
  if (store_dirs_.contains(dir)) return;
  if (store_dirs_.size() >= SKILL_STORE_MAX_DIRS) {
    refused_.fetch_add(1);
    log().debug("skill store watch limit reached; not watching {}", dir);
    return;
  }
  if (!watch(dir, {.writes = true, .subdirs = true})) return;
  store_dirs_.emplace(dir, depth);
  if (report_files) {
    // Written before the watch was in place: its writer is not known.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      platform::FileRecord found;
      found.access = platform::FileAccess::kWrite;
      found.path = dir + "/" + it->path().filename().string();
      sink_(FileActivity{std::move(found), Clock::now(), true});
    }
  }
  // The root has depth 0, so directories down to depth 8 are watched and reported, and those below
  // them are not entered.
  if (depth >= SKILL_STORE_MAX_DEPTH) return;
  for (const std::string& sub : subdirs_of(dir)) {
    if (!skipped_in_store(name_of(sub))) watch_store_tree(sub, depth + 1, report_files);
  }
}

void FileAccessWatcher::on_dir_created(const std::string& path) {
  const std::string parent = parent_of(path);
  const std::string name = name_of(path);
  if (auto store = store_dirs_.find(parent); store != store_dirs_.end()) {
    if (!skipped_in_store(name) && store->second < SKILL_STORE_MAX_DEPTH) {
      watch_store_tree(path, store->second + 1, /*report_files=*/true);
    }
    return;
  }
  auto pending = pending_.find(parent);
  if (pending == pending_.end()) return;
  // Copied: following may add entries to pending_.
  const std::vector<Pending> waiting = pending->second;
  for (const Pending& p : waiting) {
    const std::string& next = p.parts[p.done];
    if (next != "*" && next != name) continue;
    // Whatever was made inside it before the watch was placed is reported.
    follow(path, p.parts, p.done + 1, p.target, /*report_files=*/true, p.filter);
  }
}

void FileAccessWatcher::on_dir_removed(const std::string& path) {
  for (const std::string& watched : source_->watched()) {
    if (is_under(watched, path)) source_->unwatch(watched);
  }
  // Entries at or below the path go, but the parent's entry in pending_ stays, so a directory made
  // again under that name is followed afresh. A leftover in store_dirs_ would make
  // watch_store_tree() return early and leave the new directory unwatched.
  std::erase_if(store_dirs_, [&](const auto& entry) { return is_under(entry.first, path); });
  std::erase_if(pending_, [&](const auto& entry) { return is_under(entry.first, path); });
  std::erase_if(name_filters_, [&](const auto& entry) { return is_under(entry.first, path); });
  std::lock_guard lock(dirs_mu_);
  std::erase_if(write_dirs_, [&](const std::string& dir) { return is_under(dir, path); });
}

void FileAccessWatcher::handle(const platform::FileRecord& record, Clock::time_point taken) {
  switch (record.access) {
    case platform::FileAccess::kDirCreated:
      on_dir_created(record.path);
      return;
    case platform::FileAccess::kDirRemoved:
      on_dir_removed(record.path);
      return;
    case platform::FileAccess::kWrite:
    case platform::FileAccess::kRead:
      break;
  }
  // Looking at the direct parent is enough, because every watched store directory has its own
  // entry. Writes in a store pass both the skip rules and the name filters below.
  const bool in_store = store_dirs_.contains(parent_of(record.path));
  const bool write = record.access == platform::FileAccess::kWrite;
  // The write watcher's skip rules hold for its directories.
  if (write && !in_store && is_skippable(record.path)) return;
  if (write && !in_store && !wanted_write(record.path)) return;
  const bool secret = !write && secret_files_.contains(record.path);
  sink_(FileActivity{record, taken, in_store, secret});
}

void FileAccessWatcher::run(std::stop_token stop) {
  const platform::FileRecordSink take = [&](const platform::FileRecord& record) {
    // Counted before handling, so dropped and failed records count too. The catch below keeps a
    // throwing sink from breaking out through the source's read().
    records_taken_.fetch_add(1, std::memory_order_relaxed);
    try {
      handle(record, Clock::now());
    } catch (const std::exception& e) {
      log().error("file access record failed: {}", e.what());
    }
  };
  std::uint64_t overflows_known = source_->overflows();
  while (!stop.stop_requested()) {
    try {
      // Taken before the read: if the queue then proves empty, everything queued before this
      // moment has been handled. A time taken afterwards would also cover records that arrived in
      // between. A pass that found records marks nothing, so waiters stay until one comes up
      // empty.
      const Clock::time_point before = Clock::now();
      if (source_->read(std::chrono::milliseconds(0), take) == 0) {
        mark_drained(before);
        source_->read(READ_WAIT, take);
      }
      if (Clock::now() - secrets_checked_ >= SECRET_CHECK_INTERVAL) refresh_secret_marks();
      // The source gives only a count, so a change is stamped with the time it is noticed here;
      // covers_writes() measures from that time.
      if (const std::uint64_t now = source_->overflows(); now != overflows_known) {
        overflows_known = now;
        last_overflow_ = Clock::now().time_since_epoch().count();
      }
    } catch (const std::exception& e) {
      // An exception leaving the thread function would end the whole program, so it is logged and
      // the loop goes on.
      log().error("file event source: {}", e.what());
    }
  }
}

void FileAccessWatcher::refresh_secret_marks() {
  secrets_checked_ = Clock::now();
  for (auto& [path, marked] : secret_marked_) {
    const std::optional<platform::FileIdentity> now = platform::file_identity(path);
    // A path that leads nowhere at the moment, as in the middle of a replacement, keeps its old
    // entry and is looked at again on the next check.
    if (!now || now == marked) continue;
    std::string error;
    if (source_->watch(path, {.reads = true}, &error)) {
      // Updated only once the watch is placed. After a refusal the difference remains, so the next
      // check tries again.
      marked = now;
    } else {
      log().debug("file watch refused for {}: {}", path, error);
    }
  }
}

void FileAccessWatcher::mark_drained(Clock::time_point through) {
  {
    std::lock_guard lock(drained_mu_);
    if (through > drained_through_) drained_through_ = through;
  }
  drained_cv_.notify_all();
}

void FileAccessWatcher::catch_up(Clock::time_point through, std::chrono::milliseconds limit) {
  if (!running_.load()) return;
  source_->wake();
  std::unique_lock lock(drained_mu_);
  // Waits for a pass that began at or after `through` and found the queue empty. It returns the
  // same way when the limit runs out, so the caller is not told whether the reader caught up. On
  // the reader's own thread it would only wait for itself.
  drained_cv_.wait_for(lock, limit, [&] { return drained_through_ >= through; });
}

bool FileAccessWatcher::covers_writes(const std::string& dir,
                                      Clock::duration since_overflow) const {
  if (!running_.load()) return false;
  // With the default of 60 seconds, an overflow noticed 59 seconds ago gives false; from 60
  // seconds on the directory is looked up. One watched only for certain names is not in
  // write_dirs_ and gives false as well.
  const std::int64_t last = last_overflow_.load();
  if (last != 0 && Clock::now().time_since_epoch().count() - last <
                       std::chrono::duration_cast<Clock::duration>(since_overflow).count()) {
    return false;
  }
  std::lock_guard lock(dirs_mu_);
  return write_dirs_.contains(dir);
}

}  // namespace bastrel::detector
