#include "chain_detector/collector.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyjson.h"
#include "base/regex.h"
#include "base/text.h"
#include "chain_detector/chains.h"
#include "platform/host.h"
#include "platform/process_table.h"
#include "platform/reverse_dns.h"

namespace bastrel::detector {
namespace {

spdlog::logger& log() { return base::detector_logger("collector"); }

// Decodes one code point of UTF-8 at s[i]; an invalid byte counts as one
// character of its own (as a surrogate-escaping decoder treats it) and
// yields nullopt.
std::optional<char32_t> next_char(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  const std::size_t len = base::utf8_decode(s, i, &cp);
  if (len == 0) {
    ++i;
    return std::nullopt;
  }
  i += len;
  return cp;
}

// The first `n` characters of `s`.
std::string_view prefix_chars(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;  // fewer bytes than n: fewer characters too
  std::size_t i = 0;
  for (std::size_t count = 0; count < n && i < s.size(); ++count) next_char(s, i);
  return s.substr(0, i);
}

// Python's str.split(): runs of white space separate the tokens.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t at = i;
    auto cp = next_char(s, i);
    bool space = cp.has_value() && base::py_isspace(*cp);
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The arguments joined by single blanks, no longer than SNAPSHOT_CMDLINE_MAX
// characters. Joining stops early: nothing past the cut is ever needed.
std::string join_cmdline(const std::vector<std::string>& argv) {
  // A character is at most 4 bytes, so this many bytes always hold the cut.
  constexpr std::size_t kMaxBytes = SNAPSHOT_CMDLINE_MAX * 4;
  std::string out;
  for (std::size_t i = 0; i < argv.size() && out.size() < kMaxBytes; ++i) {
    if (i > 0) out += ' ';
    out.append(argv[i], 0, kMaxBytes - std::min(out.size(), kMaxBytes));
  }
  std::string_view cut = prefix_chars(out, SNAPSHOT_CMDLINE_MAX);
  out.resize(cut.size());
  return out;
}

ExtraMap process_extra(const std::string& parent_name, const std::string& exe) {
  ExtraMap extra;
  extra.set("parent_name", parent_name);
  extra.set("exe", exe);
  return extra;
}

}  // namespace

bool ProcSnapshot::has_connection(const Connection& c) const {
  return std::binary_search(connections.begin(), connections.end(), c);
}

void ProcessSnapshot::add(ProcSnapshot entry) {
  auto [it, inserted] = index_by_pid_.emplace(entry.pid, entries_.size());
  if (!inserted) {
    entries_[it->second] = std::move(entry);
    return;
  }
  entries_.push_back(std::move(entry));
}

const ProcSnapshot* ProcessSnapshot::find(std::int64_t pid) const {
  auto it = index_by_pid_.find(pid);
  return it == index_by_pid_.end() ? nullptr : &entries_[it->second];
}

OSEventCollector::OSEventCollector(ChainEngine& engine, CollectorOptions options)
    : engine_(engine),
      poll_interval_seconds_(options.poll_interval_seconds),
      match_callback_(options.match_callback ? std::move(options.match_callback)
                                             : MatchCallback([](const ChainMatch&) {})),
      event_observer_(std::move(options.event_observer)),
      cmdline_truncate_(options.cmdline_truncate),
      process_table_(options.process_table ? options.process_table
                                           : platform::system_process_table()),
      reverse_dns_(options.reverse_dns),
      clock_(options.clock ? *options.clock : base::system_clock()),
      system_name_(options.system_name.empty() ? platform::os_name() : options.system_name) {
  if (process_table_ == nullptr) {
    throw std::runtime_error(
        "the process-information facility is required for the collector (none on this platform)");
  }
  if (reverse_dns_ == nullptr) {
    own_reverse_dns_ = platform::make_reverse_dns();
    reverse_dns_ = own_reverse_dns_.get();
  }
  drop_dirs_re_ = base::Regex::compile(DROP_DIRS);

  if (options.enable_dns_names) {
    try {
      dns_tailer_ = std::make_unique<DnsLogTailer>(options.dns_log_path);
    } catch (const std::exception& e) {
      log().warn("DnsLogTailer construction failed: {}", e.what());
    }
  }

  guard_ = std::make_unique<CredentialGuard>(
      options.credential_guard_mode, options.custom_allowlist_path, [](const GuardEvent& event) {
        std::string record;
        base::py_repr_to(record, event.to_dict());
        log().info("credential_guard: {}", record);
      });

  const bool linux = system_name_ == "Linux";
  if (options.enable_fs_watch && options.enable_inotify) {
    auto on_write = [this](const std::string& path) { on_fs_write(path); };
    if (FS_WATCHER_AVAILABLE) {
      try {
        fs_watcher_ = std::make_unique<FSWatcher>(on_write, options.fs_watch_paths);
        log().info("fs_watcher engaged ({})", system_name_);
      } catch (const std::exception& e) {
        log().warn("fs_watcher unavailable, trying legacy inotify: {}", e.what());
      }
    }
    if (!fs_watcher_ && linux && INOTIFY_AVAILABLE) {
      try {
        inotify_watcher_ = std::make_unique<InotifyWatcher>(on_write, options.fs_watch_paths);
        log().info("inotify_watcher engaged (legacy fallback)");
      } catch (const std::exception& e) {
        log().warn("inotify watcher also unavailable: {}", e.what());
      }
    }
  }

  if (options.enable_auditd && linux) {
    if (AUDITD_AVAILABLE) {
      try {
        auditd_watcher_ = std::make_unique<AuditdWatcher>(
            [this](const std::string& path, int pid, const std::string& comm) {
              on_fs_read(path, pid, comm);
            },
            std::nullopt, options.auditd_options);
        log().info("auditd_watcher constructed (Linux read visibility)");
      } catch (const std::exception& e) {
        log().warn("auditd_watcher construction failed: {}", e.what());
      }
    } else {
      log().info("auditd_watcher unavailable (no auditctl); credential reads will not be observed");
    }
  }
}

OSEventCollector::~OSEventCollector() {
  // The sources' threads call back into this object: end them first.
  fs_watcher_.reset();
  inotify_watcher_.reset();
  auditd_watcher_.reset();
  dns_tailer_.reset();
}

void OSEventCollector::run_forever() {
  std::stop_token stop;
  {
    std::lock_guard lock(stop_mu_);
    // A stop before this run must not leave the sleeps cut short for good.
    if (stop_source_.stop_requested()) stop_source_ = std::stop_source();
    stop = stop_source_.get_token();
    interrupted_ = false;
    running_ = true;
  }
  log().info("Collector starting; poll interval {}s", base::py_float_repr(poll_interval_seconds_));
  // Errors from here to the loop leave at once, with no source stopped.
  prev_ = take_snapshot();
  log().info("Initial snapshot: {} processes", prev_.size());
  if (fs_watcher_) fs_watcher_->start();
  if (inotify_watcher_) inotify_watcher_->start();
  if (auditd_watcher_) auditd_watcher_->start();
  if (dns_tailer_) dns_tailer_->start();

  try {
    while (running_) {
      clock_.sleep_for(std::chrono::duration<double>(poll_interval_seconds_), stop);
      if (interrupted_) {
        log().info("Collector interrupted");
        running_ = false;
        break;
      }
      tick();
    }
  } catch (...) {
    stop_sources();
    throw;
  }
  stop_sources();
}

void OSEventCollector::stop() {
  {
    std::lock_guard lock(stop_mu_);
    running_ = false;
    stop_source_.request_stop();
  }
  stop_sources();
}

void OSEventCollector::interrupt() {
  {
    std::lock_guard lock(stop_mu_);
    interrupted_ = true;
  }
  stop();
}

void OSEventCollector::stop_sources() {
  if (fs_watcher_) fs_watcher_->stop();
  if (inotify_watcher_) inotify_watcher_->stop();
  if (auditd_watcher_) auditd_watcher_->stop();
  if (dns_tailer_) dns_tailer_->stop();
}

ProcessSnapshot OSEventCollector::take_snapshot() {
  ProcessSnapshot snapshot;
  std::vector<platform::ProcessInfo> procs = process_table_->snapshot();
  for (platform::ProcessInfo& p : procs) {
    ProcSnapshot entry;
    entry.pid = p.pid;
    entry.ppid = p.ppid;
    entry.exe = std::move(p.exe);
    entry.name = !p.name.empty() ? std::move(p.name) : base_name(entry.exe);
    entry.cmdline = join_cmdline(p.argv);
    entry.start_ticks = p.start_ticks;
    snapshot.inet_sockets += p.sockets.size();
    for (const platform::SocketInfo& s : p.sockets) {
      if (!s.has_remote_address()) continue;
      entry.connections.push_back(Connection{classify_socket_kind(s), s.remote_ip, s.remote_port});
    }
    std::sort(entry.connections.begin(), entry.connections.end());
    entry.connections.erase(std::unique(entry.connections.begin(), entry.connections.end()),
                            entry.connections.end());
    snapshot.add(std::move(entry));
  }
  return snapshot;
}

std::string_view OSEventCollector::classify_socket_kind(const platform::SocketInfo& socket) {
  switch (socket.type) {
    case platform::SocketType::kRaw:
      return "raw";
    case platform::SocketType::kDatagram:
      return "udp";
    case platform::SocketType::kStream:
    case platform::SocketType::kUnknown:
      break;
  }
  return "tcp";
}

std::vector<std::int64_t> OSEventCollector::lineage(std::int64_t pid,
                                                    const ProcessSnapshot& snapshot,
                                                    int max_depth) {
  std::vector<std::int64_t> out;
  const ProcSnapshot* entry = snapshot.find(pid);
  for (int i = 0; i < max_depth && entry != nullptr; ++i) {
    std::int64_t ppid = entry->ppid;
    if (ppid == 0 || ppid == 1 || ppid == entry->pid) break;
    out.push_back(ppid);
    entry = snapshot.find(ppid);
  }
  return out;
}

std::vector<std::int64_t> OSEventCollector::lineage_for_pid(std::int64_t pid, int max_depth,
                                                            std::uint64_t* start_ticks) {
  std::vector<std::int64_t> out;
  if (process_table_ == nullptr || pid <= 0) return out;
  std::int64_t current = pid;
  for (int i = 0; i < max_depth; ++i) {
    auto brief = process_table_->process(static_cast<int>(current));
    if (!brief.ok()) break;
    if (start_ticks != nullptr && current == pid) *start_ticks = brief.value.start_ticks;
    std::int64_t ppid = brief.value.ppid;
    if (ppid == 0 || ppid == 1 || ppid == current) break;
    out.push_back(ppid);
    current = ppid;
  }
  return out;
}

std::optional<std::string> OSEventCollector::dns_cache_entry(const std::string& ip) const {
  auto it = dns_cache_.find(ip);
  if (it == dns_cache_.end()) return std::nullopt;
  return it->second;
}

void OSEventCollector::cache_dns(const std::string& ip, std::string name) {
  auto [it, inserted] = dns_cache_.insert_or_assign(ip, std::move(name));
  if (inserted) dns_cache_order_.push_back(ip);
  // The cap holds for every entry, failures and private addresses included:
  // otherwise a stream of distinct unnamed addresses would grow the cache
  // without bound.
  if (dns_cache_.size() > DNS_CACHE_MAX) {
    std::size_t drop = dns_cache_.size() / 2;
    for (std::size_t i = 0; i < drop; ++i) {
      dns_cache_.erase(dns_cache_order_.front());
      dns_cache_order_.pop_front();
    }
  }
}

std::optional<std::string> OSEventCollector::resolve_dns(const std::string& ip) {
  if (ip.empty()) return std::nullopt;
  if (dns_tailer_) {
    auto name = dns_tailer_->lookup(ip);
    if (name && !name->empty()) return name;
  }
  auto cached = dns_cache_.find(ip);
  if (cached != dns_cache_.end()) {
    if (cached->second.empty()) return std::nullopt;
    return cached->second;
  }
  std::string_view v(ip);
  if (v.starts_with("127.") || v.starts_with("10.") || v.starts_with("192.168.") ||
      v.starts_with("172.")) {
    cache_dns(ip, "");
    return std::nullopt;
  }
  std::optional<std::string> name;
  try {
    name = reverse_dns_->lookup(ip, REVERSE_LOOKUP_LIMIT);
  } catch (const std::exception&) {
    name.reset();
  }
  if (!name || name->empty()) {
    cache_dns(ip, "");
    return std::nullopt;
  }
  cache_dns(ip, *name);
  return name;
}

std::vector<OSEventPtr> OSEventCollector::tick() {
  const double now = clock_.now();
  ProcessSnapshot current = take_snapshot();
  std::vector<OSEventPtr> events;

  auto parent_name_of = [&](const ProcSnapshot& p) -> std::string {
    const ProcSnapshot* parent = current.find(p.ppid);
    return parent ? parent->name : std::string();
  };

  // The fields every event about a process of this snapshot carries.
  auto process_event = [&](EventType type, const ProcSnapshot& p) {
    OSEvent e;
    e.event_type = type;
    e.timestamp = now;
    e.pid = p.pid;
    e.ppid = p.ppid;
    e.process_name = p.name;
    e.process_cmdline = std::string(prefix_chars(p.cmdline, cmdline_truncate_));
    e.lineage = lineage(p.pid, current);
    e.proc_start_ticks = p.start_ticks;
    return e;
  };

  for (const ProcSnapshot& p : current.entries()) {
    if (prev_.contains(p.pid)) continue;
    OSEvent spawn = process_event(EventType::PROCESS_SPAWN, p);
    spawn.extra = process_extra(parent_name_of(p), p.exe);

    std::optional<std::string> target;
    if (!p.exe.empty() && drop_dirs_re_->search(p.exe)) {
      target = p.exe;
    } else {
      for (std::string_view token : split_whitespace(p.cmdline)) {
        std::string_view candidate = strip_quotes(token);
        if (candidate.starts_with('/') && drop_dirs_re_->search(candidate)) {
          target = std::string(candidate);
          break;
        }
      }
    }
    if (target) {
      OSEvent exec = spawn;
      exec.event_type = EventType::FILE_EXECUTE;
      exec.file_path = std::move(target);
      events.push_back(std::make_shared<const OSEvent>(std::move(spawn)));
      events.push_back(std::make_shared<const OSEvent>(std::move(exec)));
    } else {
      events.push_back(std::make_shared<const OSEvent>(std::move(spawn)));
    }
  }

  for (const ProcSnapshot& p : current.entries()) {
    if (p.connections.empty()) continue;
    const ProcSnapshot* before = prev_.find(p.pid);
    // Made at the process's first new connection, copied for the others.
    std::optional<OSEvent> of_process;
    for (const Connection& c : p.connections) {
      if (before != nullptr && before->has_connection(c)) continue;
      if (!of_process) of_process = process_event(EventType::NETWORK_CONNECT, p);
      OSEvent connect = *of_process;
      connect.remote_ip = c.ip;
      connect.remote_port = c.port;
      // Resolved here, before the engine lock is taken.
      connect.dns_host = resolve_dns(c.ip);
      connect.extra.set("socket_kind", std::string(c.kind));
      connect.extra.set("parent_name", parent_name_of(p));
      events.push_back(std::make_shared<const OSEvent>(std::move(connect)));
    }
  }

  ingest_all(events);
  prev_ = std::move(current);
  return events;
}

void OSEventCollector::ingest_all(const std::vector<OSEventPtr>& events) {
  std::lock_guard lock(engine_mu_);
  for (const OSEventPtr& event : events) {
    if (event_observer_) event_observer_(*event);
    for (const ChainMatch& match : engine_.ingest(event)) match_callback_(match);
  }
}

void OSEventCollector::on_fs_write(const std::string& path) {
  // An error of the guard goes back to the watcher, and no event is made.
  guard_->check(path);
  OSEvent event;
  event.event_type = EventType::FILE_WRITE;
  event.timestamp = clock_.now();
  event.pid = 0;
  event.file_path = path;
  event.extra.set("source", "fs_watcher");
  ingest_all({std::make_shared<const OSEvent>(std::move(event))});
}

void OSEventCollector::on_fs_read(const std::string& path, int pid, const std::string& comm) {
  try {
    guard_->check(path, pid, comm);
  } catch (const std::exception& e) {
    log().error("credential_guard.check failed on read\n{}", e.what());
  } catch (...) {
    log().error("credential_guard.check failed on read");
  }
  OSEvent event;
  event.event_type = EventType::FILE_WRITE;
  event.timestamp = clock_.now();
  event.pid = pid;
  event.lineage = lineage_for_pid(pid, LINEAGE_MAX_DEPTH, &event.proc_start_ticks);
  if (!event.lineage.empty()) event.ppid = event.lineage.front();
  event.process_name = comm;
  event.file_path = path;
  event.extra.set("source", "auditd");
  event.extra.set("access", "read");
  event.extra.set("parent_name", "");
  ingest_all({std::make_shared<const OSEvent>(std::move(event))});
}

}  // namespace bastrel::detector
