#include "chain_detector/collector.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/pyjson.h"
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

platform::ProcessTable* required_table(platform::ProcessTable* given) {
  platform::ProcessTable* table = given ? given : platform::system_process_table();
  if (table == nullptr) {
    throw std::runtime_error(
        "the process-information facility is required for the collector (none on this platform)");
  }
  return table;
}

}  // namespace

OSEventCollector::OSEventCollector(ChainEngine& engine, CollectorOptions options)
    : feed_(engine, std::move(options.match_callback), std::move(options.event_observer),
            options.self_identity),
      poll_interval_seconds_(options.poll_interval_seconds),
      self_(options.self_identity),
      process_table_(required_table(options.process_table)),
      clock_(options.clock ? *options.clock : base::system_clock()),
      os_(options.os.value_or(platform::this_os())),
      builder_(options.cmdline_truncate),
      reported_(options.poll_interval_seconds),
      naming_(options.reverse_dns,
              options.enable_dns_names ? std::optional(options.dns_log_path) : std::nullopt),
      poll_(std::make_unique<PollDiff>(*process_table_, builder_, naming_, reported_)) {
  guard_ = std::make_unique<CredentialGuard>(
      options.credential_guard_mode, options.custom_allowlist_path,
      [](const GuardEvent& event) {
        std::string record;
        base::py_repr_to(record, event.to_dict());
        log().info("credential_guard: {}", record);
      },
      self_);

  open_watchers(options);
  live_records_ = std::make_unique<LiveRecords>(LiveRecords::Parts{.builder = builder_,
                                                                   .reported = reported_,
                                                                   .naming = naming_,
                                                                   .feed = feed_,
                                                                   .clock = clock_,
                                                                   .audit = auditd_watcher_.get()},
                                                engine_memory_seconds(engine), options.fork_hold);
  open_live_source(options);
  files_ = std::make_unique<FileRecords>(FileRecords::Parts{.guard = *guard_,
                                                            .reported = reported_,
                                                            .feed = feed_,
                                                            .clock = clock_,
                                                            .table = *process_table_,
                                                            .cache = live_records_->cache(),
                                                            .live = ordering_ != nullptr});
  open_file_source(options);
  files_->set_file_watcher(file_watcher_.get());
  if (ordering_) ordering_->set_file_watcher(file_watcher_.get());
}

void OSEventCollector::open_watchers(const CollectorOptions& options) {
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
      live_status_ = "Kernel event source: " + source->kind() + " (" + source->coverage() + ")";
      ordering_ = std::make_unique<LiveOrdering>(LiveOrdering::Parts{
          .source = std::move(source),
          .records = *live_records_,
          .on_file = [this](const FileActivity& activity) { on_file_activity(activity); },
          .builder = builder_,
          .clock = clock_,
          .audited = auditd_watcher_ != nullptr,
      });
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
  ordering_.reset();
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
  poll_->set_previous(poll_->take_snapshot());
  log().info("Initial snapshot: {} processes", poll_->previous().size());
  // Each source starts only while no stop has come. A stop from another
  // thread meanwhile waits for the start under way (sources_stop_mu_) and
  // then stops what has started; the audit watcher's start, the long one,
  // gives up between two rules when the stop comes.
  auto start_source = [&](auto&& start) {
    std::lock_guard lock(sources_stop_mu_);
    if (stop.stop_requested()) return;
    start();
  };
  if (ordering_) start_source([&] { ordering_->start(poll_->previous()); });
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
  if (ordering_) ordering_->stop();
  if (fs_watcher_) fs_watcher_->stop();
  if (inotify_watcher_) inotify_watcher_->stop();
  if (auditd_watcher_) auditd_watcher_->stop();
  if (DnsLogTailer* tailer = naming_.tailer()) tailer->stop();
}

void OSEventCollector::take_file_access(const FileActivity& access) {
  if (ordering_) {
    ordering_->take_file_access(access);
  } else {
    files_->on_file_activity(access);
  }
}

std::vector<OSEventPtr> OSEventCollector::tick() {
  const double now = clock_.now();
  ProcessSnapshot current = poll_->take_snapshot();
  // What the live source saw before this snapshot is handled (and claimed)
  // before the diff, so the diff can leave it out.
  const bool live = ordering_ && ordering_->running();
  if (live) ordering_->wait_drained(std::chrono::steady_clock::now());
  std::vector<OSEventPtr> events = poll_->diff(current, now, live);
  feed_.ingest_all(events);
  poll_->set_previous(std::move(current));
  if (ordering_) live_records_->report_losses(ordering_->source(), now);
  files_->report_overflows(now);
  return events;
}

}  // namespace bastrel::detector
