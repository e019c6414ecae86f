#include "chain_detector/collector.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyjson.h"
#include "base/regex.h"
#include "base/text.h"
#include "chain_detector/chains.h"
#include "chain_detector/dedup.h"
#include "chain_detector/event_builder.h"
#include "platform/file_events.h"
#include "platform/host.h"
#include "platform/process_events.h"
#include "platform/process_table.h"

namespace bastrel::detector {
namespace {

base::Logger& log() { return base::detector_logger("collector"); }

// The longest any chain or the engine's event window looks back: how long a
// process that has exited may still be needed as an ancestor.
double engine_memory_seconds(const ChainEngine& engine) {
  double longest = engine.buffer().max_age_seconds();
  for (const ChainDefinition& chain : engine.chains()) {
    longest = std::max(longest, chain.time_window_seconds);
  }
  return longest;
}

// At most this many new processes wait for their exec at once; beyond it the
// oldest is reported at once.
constexpr std::size_t HELD_FORKS_MAX = 4096;
constexpr double LOSS_WARNING_INTERVAL_SECONDS = 60.0;
// How long a poll waits for the live reader to catch up with the kernel.
constexpr std::chrono::milliseconds LIVE_DRAIN_WAIT{250};
// The reader's longest wait for records: held forks and cache pruning need it
// to come round now and then.
constexpr std::chrono::milliseconds LIVE_READ_WAIT{100};
// The same for the audit log and a credential read made just before.
constexpr std::chrono::milliseconds LIVE_AUDIT_CATCH_UP{50};
// How long a connect record waits for the audit log to hold what happened
// before it, and how many records may wait behind it.
constexpr std::chrono::milliseconds LIVE_CONNECT_SETTLE{15};
constexpr std::size_t LIVE_QUEUE_MAX = 4096;
// How long a record that must come after the writes and reads before it (a
// connection, a program started from a drop directory) waits for the
// file-event reader to have taken them.
constexpr std::chrono::milliseconds LIVE_FILE_CATCH_UP{50};

std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

OSEventCollector::OSEventCollector(ChainEngine& engine, CollectorOptions options)
    : feed_(engine, std::move(options.match_callback), std::move(options.event_observer),
            options.self_identity),
      poll_interval_seconds_(options.poll_interval_seconds),
      self_(options.self_identity),
      builder_(options.cmdline_truncate),
      process_table_(options.process_table ? options.process_table
                                           : platform::system_process_table()),
      clock_(options.clock ? *options.clock : base::system_clock()),
      os_(options.os.value_or(platform::this_os())),
      naming_(options.reverse_dns,
              options.enable_dns_names ? std::optional(options.dns_log_path) : std::nullopt),
      fork_hold_(options.fork_hold),
      cache_(ProcessCacheLimits{.exited_retention_seconds = engine_memory_seconds(engine)}),
      reported_(options.poll_interval_seconds) {
  if (process_table_ == nullptr) {
    throw std::runtime_error(
        "the process-information facility is required for the collector (none on this platform)");
  }

  guard_ = std::make_unique<CredentialGuard>(
      options.credential_guard_mode, options.custom_allowlist_path,
      [](const GuardEvent& event) {
        std::string record;
        base::py_repr_to(record, event.to_dict());
        log().info("credential_guard: {}", record);
      },
      self_);

  const bool linux = os_ == platform::OsKind::kLinux;
  if (options.enable_fs_watch && options.enable_inotify) {
    auto on_write = [this](const std::string& path) { on_fs_write(path); };
    if (FS_WATCHER_AVAILABLE) {
      try {
        fs_watcher_ = std::make_unique<FSWatcher>(on_write, options.fs_watch_paths);
        log().info("fs_watcher engaged ({})", platform::os_kind_name(os_));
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

  open_live_source(options);
  open_file_source(options);
}

void OSEventCollector::open_file_source(const CollectorOptions& options) {
  // As for the live source: a substitute process table means a test, which
  // brings its own source.
  if (!options.enable_file_events ||
      (options.process_table != nullptr && !options.file_events_source)) {
    file_status_ = "File event source: off (write watcher and audit only)";
    log().info("{}", file_status_);
    return;
  }
  std::shared_ptr<platform::FileEventSource> source = options.file_events_source;
  if (!source) {
    platform::OpenedFileEvents opened = platform::open_file_events();
    if (!opened.source) {
      file_status_ =
          "File event source: none (" + opened.reason + "); write watcher and audit only";
      log().info("{}", file_status_);
      return;
    }
    source = std::move(opened.source);
  }
  FileAccessWatcherOptions watch_options = options.file_access_options;
  watch_options.write_dirs = options.fs_watch_paths;
  watch_options.home_bases = options.auditd_options.home_bases;
  watch_options.root_home = options.auditd_options.root_home;
  file_watcher_ = std::make_unique<FileAccessWatcher>(
      std::move(source), [this](const FileActivity& access) { take_file_access(access); },
      std::move(watch_options));
  file_status_ = "File event source: " + file_watcher_->kind() + " (writes, credential reads)";
  log().info("{}", file_status_);
}

void OSEventCollector::open_live_source(const CollectorOptions& options) {
  // Live records describe this host; a collector over a substitute process
  // table (tests) takes them only from a source of its own.
  if (!options.enable_live_events ||
      (options.process_table != nullptr && !options.live_events_source)) {
    live_status_ = "Kernel event source: off (poll only)";
    log().info("{}", live_status_);
    return;
  }
  std::shared_ptr<platform::ProcessEventSource> source = options.live_events_source;
  std::string reason;
  if (!source) {
    platform::OpenedProcessEvents opened = platform::open_process_events(options.live_source);
    source = std::move(opened.source);
    reason = std::move(opened.reason);
  }
  if (source) {
    try {
      // Attached now, so that nothing between here and the first snapshot
      // is missed: the kernel queues the records until the reader starts.
      source->start();
      std::vector<int> watched = options.signal_watch_pids;
      if (watched.empty()) watched.push_back(platform::current_process_id());
      // Without it, signals sent to us go unseen; nothing else changes.
      (void)source->watch_signals_to(watched);
      live_ = std::move(source);
      live_status_ = "Kernel event source: " + live_->kind() + " (" + live_->coverage() + ")";
      log().info("{}", live_status_);
      return;
    } catch (const std::exception& e) {
      reason = e.what();
      source->stop();
    }
  }
  live_status_ = "Kernel event source: none (" + reason + "); poll only";
  log().info("{}", live_status_);
}

OSEventCollector::~OSEventCollector() {
  // The sources' threads call back into this object: end them first, the
  // file-event reader (which hands records to the live reader) first of all.
  if (file_watcher_) file_watcher_->stop();
  if (live_thread_.joinable()) {
    live_thread_.request_stop();
    if (live_) live_->wake();
    live_thread_.join();
  }
  if (live_) live_->stop();
  fs_watcher_.reset();
  inotify_watcher_.reset();
  auditd_watcher_.reset();
}

void OSEventCollector::run_forever() {
  std::stop_token stop;
  {
    base::MutexLock lock(stop_mu_);
    // A stop is kept: one that came before this run (a signal while the
    // program was still starting) ends it before any source starts.
    stop = stop_source_.get_token();
    if (stop.stop_requested()) {
      running_ = false;
      return;
    }
    running_ = true;
  }
  log().info("Collector starting; poll interval {}s", base::py_float_repr(poll_interval_seconds_));
  // Errors from here to the loop leave at once, with no source stopped.
  prev_ = take_snapshot();
  log().info("Initial snapshot: {} processes", prev_.size());
  // Each source starts only while no stop has come. A stop from another
  // thread meanwhile waits for the start under way (sources_stop_mu_) and
  // then stops what has started; the audit watcher's start, the long one,
  // gives up between two rules when the stop comes.
  auto start_source = [&](auto&& start) {
    std::lock_guard lock(sources_stop_mu_);
    if (stop.stop_requested()) return;
    start();
  };
  start_source([&] {
    if (live_ && !live_thread_.joinable()) {
      std::lock_guard live_lock(live_stop_mu_);
      cache_.seed(prev_, clock_.now());
      live_thread_running_ = true;
      live_thread_ = std::jthread([this](std::stop_token stop) { live_loop(stop); });
    }
  });
  // Started once the live reader runs, which handles its records.
  if (file_watcher_) start_source([&] { file_watcher_->start(); });
  if (fs_watcher_) start_source([&] { fs_watcher_->start(); });
  if (inotify_watcher_) start_source([&] { inotify_watcher_->start(); });
  if (auditd_watcher_) start_source([&] { auditd_watcher_->start(stop); });
  if (DnsLogTailer* tailer = naming_.tailer()) start_source([&] { tailer->start(); });
  if (!stop.stop_requested()) baseline_taken_ = true;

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
    base::MutexLock lock(stop_mu_);
    running_ = false;
    stop_source_.request_stop();
  }
  stop_sources();
}

void OSEventCollector::interrupt() {
  {
    base::MutexLock lock(stop_mu_);
    interrupted_ = true;
  }
  stop();
}

void OSEventCollector::stop_sources() {
  // One stop at a time: a stop() from another thread wakes the poll loop,
  // whose own way out stops the sources too, and the file watcher may only be
  // stopped by one thread at a time.
  std::lock_guard lock(sources_stop_mu_);
  if (file_watcher_) file_watcher_->stop();
  {
    std::lock_guard lock(live_stop_mu_);
    if (live_thread_.joinable() && live_thread_.get_id() != std::this_thread::get_id()) {
      live_thread_.request_stop();
      if (live_) live_->wake();
      live_thread_.join();
    }
    live_thread_running_ = false;
    // Detached here, so no kernel-side program outlives a stopped collector.
    if (live_) live_->stop();
  }
  if (fs_watcher_) fs_watcher_->stop();
  if (inotify_watcher_) inotify_watcher_->stop();
  if (auditd_watcher_) auditd_watcher_->stop();
  if (DnsLogTailer* tailer = naming_.tailer()) tailer->stop();
}

ProcessSnapshot OSEventCollector::take_snapshot() {
  ProcessSnapshot snapshot;
  std::vector<platform::ProcessInfo> procs = process_table_->snapshot();
  for (platform::ProcessInfo& p : procs) {
    ProcSnapshot entry;
    entry.pid = p.pid;
    entry.ppid = p.ppid;
    entry.exe = std::move(p.exe);
    entry.exe_state = platform::exe_state_name(p.exe_state);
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
  return socket_kind(socket);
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

std::optional<std::string> OSEventCollector::resolve_dns(const std::string& ip) {
  return naming_.resolve(ip);
}

OSEventCollector::DnsNames OSEventCollector::resolve_dns_batch(
    const std::vector<std::string>& ips) {
  return naming_.resolve_batch(ips);
}

std::vector<OSEventPtr> OSEventCollector::tick() {
  const double now = clock_.now();
  ProcessSnapshot current = take_snapshot();
  std::vector<OSEventPtr> events;
  // What the live source saw before this snapshot is handled (and claimed)
  // before the diff, so the diff can leave it out.
  const bool live = live_thread_running_.load();
  if (live) wait_live_drained(std::chrono::steady_clock::now());

  auto parent_name_of = [&](const ProcSnapshot& p) -> std::string {
    const ProcSnapshot* parent = current.find(p.ppid);
    return parent ? parent->name : std::string();
  };
  auto claimed_spawn = [&](const ProcSnapshot& p) {
    if (!live) return false;
    return reported_.live_spawned(p.pid, p.start_ticks, now);
  };

  for (const ProcSnapshot& p : current.entries()) {
    if (prev_.contains(p.pid) || claimed_spawn(p)) continue;
    builder_.add_start_events(events, p, lineage(p.pid, current), parent_name_of(p), now);
  }

  // The new connections first, then their addresses named in one batch (so
  // that many silent addresses cost one lookup limit, not one each), then
  // their events in the same order. Named before the engine lock is taken.
  std::vector<std::pair<const ProcSnapshot*, const Connection*>> fresh;
  for (const ProcSnapshot& p : current.entries()) {
    if (p.connections.empty()) continue;
    const ProcSnapshot* before = prev_.find(p.pid);
    for (const Connection& c : p.connections) {
      if (before != nullptr && before->has_connection(c)) continue;
      if (live && !reported_.claim_poll_connect(p.pid, p.start_ticks, c, now)) continue;
      fresh.emplace_back(&p, &c);
    }
  }
  if (!fresh.empty()) {
    std::vector<std::string> ips;
    ips.reserve(fresh.size());
    for (const auto& [p, c] : fresh) ips.push_back(c->ip);
    const DnsNames names = naming_.resolve_batch(ips);
    for (const auto& [p, c] : fresh) {
      events.push_back(builder_.connect_event(*p, lineage(p->pid, current), parent_name_of(*p), *c,
                                              naming_.name_for(c->ip, names), now));
    }
  }

  feed_.ingest_all(events);
  prev_ = std::move(current);
  if (live_) report_live_losses(now);
  if (file_watcher_) report_file_overflows(now);
  return events;
}

// ---- Live source ----

void OSEventCollector::live_loop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // A connection waits a moment before it is handled, and every record after
  // it waits behind it, so that a credential read audited just before it
  // reaches the log, and the engine, first: the audit daemon writes a few
  // hundred microseconds after the read, the connect record is here sooner.
  const bool settle = auditd_watcher_ != nullptr;
  const platform::RecordSink sink = [&](const platform::ProcessRecord& record) {
    const auto at = Clock::now();
    const auto* exec = std::get_if<platform::ExecRecord>(&record);
    const bool connect = std::holds_alternative<platform::ConnectRecord>(record);
    // The writes and reads that happened before it go first: a connection
    // may complete a chain that began with a read, a program run from a drop
    // directory one that began with its download.
    if (connect || (exec != nullptr && builder_.drop_target(exec->exe, join_cmdline(exec->argv)))) {
      pull_file_records(at, true);
    }
    // Queued, not handled here: a write or read taken meanwhile may be one
    // that a record later in this batch (its process's start) must precede.
    enqueue_live({record, settle && connect ? at + LIVE_CONNECT_SETTLE : at});
  };
  auto handle_due = [&] {
    live_names_.clear();
    while (!live_queue_.empty() && live_queue_.front().due <= Clock::now()) {
      // The connections due now are named together before the first of
      // them is handled; they are handled in order all the same.
      name_due_connections(Clock::now());
      QueuedRecord next = std::move(live_queue_.front());
      live_queue_.pop_front();
      handle_queued(next);
    }
    live_names_.clear();
  };
  auto next_prune = Clock::now();
  while (!stop.stop_requested()) {
    try {
      const auto before = Clock::now();
      const std::size_t taken = live_->read(std::chrono::milliseconds(0), sink);
      // Writes and reads taken before this pass: every record of their
      // processes' starts is in by now.
      pull_file_records(before, false);
      handle_due();
      if (taken == 0) {
        if (live_queue_.empty()) mark_live_drained(before);
        auto wake_at = before + LIVE_READ_WAIT;
        if (!held_forks_.empty()) wake_at = std::min(wake_at, held_forks_.front().due);
        if (!live_queue_.empty()) wake_at = std::min(wake_at, live_queue_.front().due);
        {
          // Taken after this pass began: the next pass takes them, at once
          // (their reader woke this one only for the first of them).
          base::MutexLock lock(file_mu_);
          if (!file_records_.empty()) wake_at = before;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now());
        live_->read(std::clamp(wait, std::chrono::milliseconds(1), LIVE_READ_WAIT), sink);
        handle_due();
      }
      const auto at = Clock::now();
      release_due_forks(at, clock_.now());
      if (at >= next_prune) {
        cache_.prune(clock_.now());
        next_prune = at + std::chrono::seconds(1);
      }
    } catch (const std::exception& e) {
      log().error("Kernel event source: {}", e.what());
    } catch (...) {
      log().error("Kernel event source: unknown error");
    }
  }
}

void OSEventCollector::name_due_connections(std::chrono::steady_clock::time_point through) {
  // The address of a queued connect record that on_connect would name.
  auto address_of = [](const QueuedRecord& queued) -> const std::string* {
    const auto* record = std::get_if<platform::ProcessRecord>(&queued.record);
    const auto* connect = record ? std::get_if<platform::ConnectRecord>(record) : nullptr;
    if (connect == nullptr || (connect->result != 0 && connect->result != -EINPROGRESS) ||
        connect->remote_ip.empty() || connect->remote_port == 0) {
      return nullptr;
    }
    return &connect->remote_ip;
  };
  if (live_queue_.empty()) return;
  const std::string* first = address_of(live_queue_.front());
  if (first == nullptr || live_names_.contains(*first) || !naming_.needs_reverse_lookup(*first)) {
    return;
  }

  std::vector<std::string> ips;
  bool unknown_to_tailer = false;
  for (const QueuedRecord& queued : live_queue_) {
    if (queued.due > through) break;
    const std::string* ip = address_of(queued);
    if (ip == nullptr || live_names_.contains(*ip)) continue;
    if (naming_.resolver_log_may_name(*ip)) unknown_to_tailer = true;
    ips.push_back(*ip);
  }
  // As on_connect does for one connection: a name the process resolved just
  // before it connected is read from the resolver log, and needs no lookup.
  if (unknown_to_tailer) naming_.catch_up_resolver_log();
  live_names_.merge(naming_.resolve_batch(ips));
}

void OSEventCollector::enqueue_live(QueuedRecord queued) {
  live_queue_.push_back(std::move(queued));
  if (live_queue_.size() > LIVE_QUEUE_MAX) {
    QueuedRecord oldest = std::move(live_queue_.front());
    live_queue_.pop_front();
    handle_queued(oldest);
  }
}

void OSEventCollector::handle_queued(const QueuedRecord& queued) {
  if (const auto* record = std::get_if<platform::ProcessRecord>(&queued.record)) {
    on_live_record(*record);
    return;
  }
  const FileActivity& activity = std::get<FileActivity>(queued.record);
  // A file record may have been taken before its process's start records,
  // still queued behind it, were handled: the cache learns them first.
  if (activity.record.pid > 0) cache_ahead(activity.record, clock_.now());
  on_file_activity(activity);
}

void OSEventCollector::mark_live_drained(std::chrono::steady_clock::time_point through) {
  {
    base::MutexLock lock(drained_mu_);
    if (through > drained_through_) drained_through_ = through;
  }
  drained_cv_.notify_all();
}

void OSEventCollector::wait_live_drained(std::chrono::steady_clock::time_point through) {
  live_->wake();
  base::MutexLock lock(drained_mu_);
  lock.wait_for(drained_cv_, LIVE_DRAIN_WAIT,
                [&]() REQUIRES(drained_mu_) { return drained_through_ >= through; });
}

void OSEventCollector::on_live_record(const platform::ProcessRecord& record) {
  live_records_.fetch_add(1, std::memory_order_relaxed);
  const double now = clock_.now();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, platform::ForkRecord>) {
          on_fork(r, now);
        } else if constexpr (std::is_same_v<T, platform::ExecRecord>) {
          on_exec(r, now);
        } else if constexpr (std::is_same_v<T, platform::ExitRecord>) {
          // Whatever it did is reported before it is marked gone.
          release_held_fork(r.process.pid, now);
          cache_.on_exit(r.process.pid, r.process.start_ticks, now);
        } else if constexpr (std::is_same_v<T, platform::SignalRecord>) {
          on_signal(r, now);
        } else {
          on_connect(r, now);
        }
      },
      record);
}

void OSEventCollector::on_fork(const platform::ForkRecord& r, double now) {
  const platform::RecordProcess& rp = r.process;
  // A parent held back is reported before its child, as a poll would list it.
  release_held_fork(rp.ppid, now);
  cache_fork(r, now);
  reported_.add_live_spawn(rp.pid, rp.start_ticks, now);
  while (held_forks_.size() >= HELD_FORKS_MAX) {
    const HeldFork oldest = held_forks_.front();
    held_forks_.pop_front();
    if (auto held = held_by_pid_.find(oldest.pid);
        held != held_by_pid_.end() && held->second == oldest.start_ticks) {
      release_held_fork(oldest.pid, now);
    }
  }
  held_forks_.push_back({rp.pid, rp.start_ticks, std::chrono::steady_clock::now() + fork_hold_});
  held_by_pid_[rp.pid] = rp.start_ticks;
}

ProcSnapshot OSEventCollector::cache_fork(const platform::ForkRecord& r, double now) {
  const platform::RecordProcess& rp = r.process;
  // The child has its parent's name; the parent's full name (past the
  // kernel's 15 bytes) is kept when it continues the child's.
  std::string name = rp.comm;
  if (auto parent = cache_.find(rp.ppid); parent && name.size() >= 15 &&
                                          parent->name.size() > name.size() &&
                                          parent->name.starts_with(name)) {
    name = parent->name;
  }
  return cache_.on_fork(rp.pid, rp.ppid, rp.start_ticks, std::move(name), now);
}

ProcSnapshot OSEventCollector::cache_exec(const platform::ExecRecord& r, double now) {
  const platform::RecordProcess& rp = r.process;
  std::string name = platform::process_name(rp.comm, r.argv);
  if (name.empty()) name = base_name(r.exe);
  return cache_.on_exec(rp.pid, rp.ppid, rp.start_ticks, std::move(name), r.exe,
                        join_cmdline(r.argv), now,
                        std::string(platform::exe_state_name(r.exe_state)));
}

void OSEventCollector::release_held_fork(std::int64_t pid, double now) {
  auto held = held_by_pid_.find(pid);
  if (held == held_by_pid_.end()) return;
  held_by_pid_.erase(held);
  std::optional<ProcSnapshot> p = cache_.find(pid);
  if (!p) return;
  std::vector<OSEventPtr> events;
  builder_.add_start_events(events, *p, cache_.lineage(pid), cache_.parent_name(pid), now);
  feed_.ingest_all(events);
}

void OSEventCollector::release_due_forks(std::chrono::steady_clock::time_point at, double now) {
  while (!held_forks_.empty()) {
    const HeldFork front = held_forks_.front();
    auto held = held_by_pid_.find(front.pid);
    const bool current = held != held_by_pid_.end() && held->second == front.start_ticks;
    if (current && front.due > at) break;
    held_forks_.pop_front();
    if (current) release_held_fork(front.pid, now);
  }
}

void OSEventCollector::on_exec(const platform::ExecRecord& r, double now) {
  const platform::RecordProcess& rp = r.process;
  // Looked at while it runs: a program of ours that ends at once is still
  // known as ours when its last records are handled.
  if (self_ != nullptr) self_->program_started(rp.pid, rp.start_ticks, r.exe);
  // Its own program now: the fork alone is not reported.
  held_by_pid_.erase(rp.pid);
  release_held_fork(rp.ppid, now);
  ProcSnapshot p = cache_exec(r, now);
  reported_.add_live_spawn(rp.pid, rp.start_ticks, now);
  std::vector<OSEventPtr> events;
  builder_.add_start_events(events, p, cache_.lineage(rp.pid), cache_.parent_name(rp.pid), now);
  feed_.ingest_all(events);
}

void OSEventCollector::on_connect(const platform::ConnectRecord& r, double now) {
  const platform::RecordProcess& rp = r.process;
  release_held_fork(rp.pid, now);
  ProcSnapshot p = cache_.on_seen(rp.pid, rp.ppid, rp.start_ticks, rp.comm, now);
  // A connect that failed made no connection; one under way (non-blocking)
  // is a connection as the socket tables would show it.
  if (r.result != 0 && r.result != -EINPROGRESS) return;
  if (r.remote_ip.empty() || r.remote_port == 0) return;
  const Connection c{socket_kind(r.type), r.remote_ip, r.remote_port};
  if (!reported_.claim_live_connect(rp.pid, rp.start_ticks, c, now)) return;
  // Reads audited just before the connection go into the engine first, as
  // they happened: the audit log is tailed, the connect record is not.
  if (auditd_watcher_) auditd_watcher_->catch_up(LIVE_AUDIT_CATCH_UP);
  // A name the process resolved just before it connected is read from the
  // resolver log.
  if (naming_.resolver_log_may_name(c.ip)) naming_.catch_up_resolver_log();
  std::optional<std::string> dns_host = naming_.name_for(c.ip, live_names_);
  // Stamped now: after any read that the audit log gave meanwhile, which
  // the engine takes as having happened first.
  feed_.ingest_all({builder_.connect_event(p, cache_.lineage(rp.pid), cache_.parent_name(rp.pid), c,
                                           std::move(dns_host), clock_.now())});
}

void OSEventCollector::on_signal(const platform::SignalRecord& r, double now) {
  const platform::RecordProcess& rp = r.process;
  release_held_fork(rp.pid, now);
  const ProcSnapshot sender = cache_.on_seen(rp.pid, rp.ppid, rp.start_ticks, rp.comm, now);
  OSEvent event =
      builder_.process_event(EventType::PROCESS_SIGNAL, sender, cache_.lineage(rp.pid), now);
  std::string target_name = r.target_comm;
  if (std::optional<ProcSnapshot> target = cache_.find(r.target_pid);
      target && !target->name.empty()) {
    target_name = target->name;
  }
  event.extra.set("parent_name", cache_.parent_name(rp.pid));
  event.extra.set("signal", r.signal_name);
  event.extra.set("target_pid", std::to_string(r.target_pid));
  event.extra.set("target_name", std::move(target_name));
  feed_.ingest_all({std::make_shared<const OSEvent>(std::move(event))});
}

void OSEventCollector::report_live_losses(double now) {
  std::uint64_t total = 0;
  std::string detail;
  for (const platform::RecordLoss& loss : live_->losses()) {
    total += loss.lost;
    if (loss.lost == 0) continue;
    if (!detail.empty()) detail += ", ";
    detail += loss.program + ": " + std::to_string(loss.lost);
  }
  const std::uint64_t seen = live_lost_seen_.exchange(total);
  if (total > seen) live_lost_unreported_ += total - seen;
  if (live_lost_unreported_ == 0) return;
  if (last_loss_warning_ && now - *last_loss_warning_ < LOSS_WARNING_INTERVAL_SECONDS) return;
  log().warn("Kernel event source lost {} records (since start: {})", live_lost_unreported_,
             detail);
  live_lost_unreported_ = 0;
  last_loss_warning_ = now;
}

void OSEventCollector::on_fs_write(const std::string& path) {
  // The file-event source reports this write too, with its writer.
  if (file_watcher_ && file_watcher_->covers_writes(parent_dir(path))) return;
  // An error of the guard goes back to the watcher, and no event is made.
  guard_->check(path);
  OSEvent event;
  event.event_type = EventType::FILE_WRITE;
  event.timestamp = clock_.now();
  event.pid = 0;
  event.file_path = path;
  event.extra.set("source", "fs_watcher");
  feed_.ingest_all({std::make_shared<const OSEvent>(std::move(event))});
}

void OSEventCollector::on_fs_read(const std::string& path, int pid, const std::string& comm) {
  // A read of our own (another instance placing its watches, say) is no
  // one's business.
  if (feed_.is_ours(pid, 0)) return;
  // Reported already by the file-event source, which reports the same reads
  // with more: one read, one event.
  if (file_watcher_ && !reported_.claim_read(pid, path, clock_.now())) return;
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
  // A reader that has already exited is still known to the live source's
  // cache, with its ancestors.
  if (event.proc_start_ticks == 0 && live_ && pid > 0) {
    if (std::optional<ProcSnapshot> known = cache_.find(pid)) {
      event.lineage = cache_.lineage(pid);
      event.proc_start_ticks = known->start_ticks;
    }
  }
  if (!event.lineage.empty()) event.ppid = event.lineage.front();
  event.process_name = comm;
  event.file_path = path;
  event.extra.set("source", "auditd");
  event.extra.set("access", "read");
  event.extra.set("parent_name", "");
  feed_.ingest_all({std::make_shared<const OSEvent>(std::move(event))});
}

// ---- File events ----

void OSEventCollector::take_file_access(const FileActivity& access) {
  if (!live_thread_running_.load()) {
    on_file_activity(access);
    return;
  }
  bool first = false;
  {
    base::MutexLock lock(file_mu_);
    first = file_records_.empty();
    file_records_.push_back(access);
  }
  // One wake-up per batch: the reader takes all that waits when it comes.
  if (first) live_->wake();
}

void OSEventCollector::pull_file_records(std::chrono::steady_clock::time_point through,
                                         bool catch_up) {
  if (!file_watcher_) return;
  if (catch_up) file_watcher_->catch_up(through, LIVE_FILE_CATCH_UP);
  std::deque<FileActivity> ready;
  {
    base::MutexLock lock(file_mu_);
    while (!file_records_.empty() && file_records_.front().taken <= through) {
      ready.push_back(std::move(file_records_.front()));
      file_records_.pop_front();
    }
  }
  for (FileActivity& access : ready) {
    enqueue_live({std::move(access), std::chrono::steady_clock::now()});
  }
}

void OSEventCollector::cache_ahead(const platform::FileRecord& file, double now) {
  for (const QueuedRecord& queued : live_queue_) {
    const auto* record = std::get_if<platform::ProcessRecord>(&queued.record);
    if (record == nullptr) continue;
    if (const auto* fork = std::get_if<platform::ForkRecord>(record);
        fork != nullptr && fork->process.pid == file.pid) {
      cache_fork(*fork, now);
    } else if (const auto* exec = std::get_if<platform::ExecRecord>(record);
               exec != nullptr && exec->process.pid == file.pid) {
      cache_exec(*exec, now);
      // The program it ran when the record was taken: the one the kernel
      // named then, or, once it is gone, the first it started.
      if (file.comm.empty() || exec->process.comm == file.comm) return;
    }
  }
}

OSEventCollector::Actor OSEventCollector::file_actor(const platform::FileRecord& record) {
  Actor actor;
  actor.process.pid = record.pid;
  if (record.pid <= 0) return actor;
  // The cache knows the process when its start was recorded, also after it
  // exited; a start time read from the live process must agree.
  if (std::optional<ProcSnapshot> known = cache_.find(record.pid);
      known && (record.start_ticks == 0 || known->start_ticks == 0 ||
                known->start_ticks == record.start_ticks)) {
    actor.process = std::move(*known);
    actor.process.connections.clear();
    actor.lineage = cache_.lineage(record.pid);
    actor.parent_name = cache_.parent_name(record.pid);
    return actor;
  }
  if (record.start_ticks == 0) return actor;  // gone, and never known
  // Alive but not (yet) known to the cache: what the record read from it.
  actor.process.ppid = record.ppid;
  actor.process.start_ticks = record.start_ticks;
  actor.process.name = record.comm;
  if (record.ppid > 1 && record.ppid != record.pid) {
    if (std::optional<ProcSnapshot> parent = cache_.find(record.ppid)) {
      actor.lineage.push_back(record.ppid);
      std::vector<std::int64_t> above = cache_.lineage(record.ppid, LINEAGE_MAX_DEPTH - 1);
      actor.lineage.insert(actor.lineage.end(), above.begin(), above.end());
      actor.parent_name = parent->name;
      return actor;
    }
  }
  actor.lineage = lineage_for_pid(record.pid);
  if (!actor.lineage.empty() && process_table_ != nullptr) {
    auto parent = process_table_->process(static_cast<int>(actor.lineage.front()));
    if (parent.ok()) actor.parent_name = parent.value.name;
  }
  return actor;
}

void OSEventCollector::on_file_activity(const FileActivity& activity) {
  const platform::FileRecord& r = activity.record;
  const bool read = r.access == platform::FileAccess::kRead;
  const double now = clock_.now();
  // Reads matter where they are of credentials, as the audit watcher's do,
  // or of the system's password hashes.
  if (read && !activity.system_secret && !is_credential_path(r.path)) return;
  if (feed_.is_ours(r.pid, r.start_ticks)) return;
  if (read && r.pid > 0 && !reported_.claim_read(r.pid, r.path, now)) return;
  Actor actor = file_actor(r);
  try {
    if (r.pid > 0) {
      std::optional<std::uint64_t> start_ticks;
      if (actor.process.start_ticks != 0) start_ticks = actor.process.start_ticks;
      guard_->check(r.path, r.pid, actor.process.name, start_ticks);
    } else {
      guard_->check(r.path);
    }
  } catch (const std::exception& e) {
    log().error("credential_guard.check failed on {}\n{}", read ? "read" : "write", e.what());
  }
  OSEvent event;
  event.event_type = EventType::FILE_WRITE;
  event.timestamp = now;
  event.pid = r.pid;
  event.process_name = actor.process.name;
  event.lineage = std::move(actor.lineage);
  if (!event.lineage.empty()) event.ppid = event.lineage.front();
  event.proc_start_ticks = actor.process.start_ticks;
  event.file_path = r.path;
  event.extra.set("source", "fanotify");
  if (read) event.extra.set("access", "read");
  if (r.pid > 0) event.extra.set("parent_name", actor.parent_name);
  feed_.ingest_all({std::make_shared<const OSEvent>(std::move(event))});
}

void OSEventCollector::report_file_overflows(double now) {
  const std::uint64_t total = file_watcher_->overflows();
  if (total > file_overflows_seen_) file_overflows_unreported_ += total - file_overflows_seen_;
  file_overflows_seen_ = total;
  if (file_overflows_unreported_ == 0) return;
  if (last_overflow_warning_ && now - *last_overflow_warning_ < LOSS_WARNING_INTERVAL_SECONDS) {
    return;
  }
  log().warn("File event source lost records: its queue overflowed {} times (since start: {})",
             file_overflows_unreported_, total);
  file_overflows_unreported_ = 0;
  last_overflow_warning_ = now;
}

}  // namespace bastrel::detector
