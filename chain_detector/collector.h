#pragma once
// Where the chain detector's events come from: the collector wires its
// sources to the engine. A record goes this way:
//
//   source unit          PollDiff (the poll's snapshot diff, poll_diff.h),
//                        LiveRecords (the kernel's process records, through
//                        the process cache, live_records.h), FileRecords (the
//                        kernel's file events, the write watcher's and the
//                        audit watcher's reports, file_records.h)
//   event builder        EventBuilder (event_builder.h): the one place the
//                        process and connection events are made
//   connection naming    ConnectionNaming (connection_naming.h): resolver
//                        log, cache, reverse lookups in batches
//   ordering             LiveOrdering (live_ordering.h): the live reader's
//                        thread, which orders the process and file records
//                        and makes the waits between the sources
//   de-duplication       ReportedKeys (dedup.h): what each side reported, so
//                        the other leaves it out
//   engine               EngineFeed (engine_feed.h): the engine lock, our own
//                        processes left out, the match callback
//
// The poll looks at the process table every poll interval and reports what
// changed since its last look (PROCESS_SPAWN, FILE_EXECUTE, NETWORK_CONNECT).
// Where the host allows, a live source of kernel records (forks, execs,
// exits, connects, signals) runs beside it, so that what lives less than a
// poll interval is seen; the poll then leaves out what the live source
// reported and catches what it missed. Where the host allows, the kernel's
// file events name the process behind each watched write and credential
// read; they are handled on the live reader's thread in order with the
// process records, and stand in for the write watcher's and the audit
// watcher's reports of the same write or read.
//
// Threads: every ingest() of the engine and every call of the match callback
// happen under the feed's lock, from whichever thread (the poll thread, the
// live reader, the file-event reader, the filesystem watcher's thread, the
// audit thread). The snapshot state belongs to the poll thread (run_forever /
// tick), the held forks and queued records to the live reader; the naming
// cache and the reported keys have locks of their own. stop() may be called
// from any thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "chain_detector/auditd_watcher.h"
#include "chain_detector/connection_naming.h"
#include "chain_detector/credential_guard.h"
#include "chain_detector/dedup.h"
#include "chain_detector/dns_log_tailer.h"
#include "chain_detector/engine.h"
#include "chain_detector/engine_feed.h"
#include "chain_detector/event_builder.h"
#include "chain_detector/file_access_watcher.h"
#include "chain_detector/file_records.h"
#include "chain_detector/fs_watcher.h"
#include "chain_detector/inotify_watcher.h"
#include "chain_detector/live_ordering.h"
#include "chain_detector/live_records.h"
#include "chain_detector/poll_diff.h"
#include "chain_detector/process_cache.h"
#include "chain_detector/process_snapshot.h"
#include "chain_detector/self_identity.h"
#include "platform/file_events.h"
#include "platform/host.h"
#include "platform/process_events.h"

namespace bastrel::base {
class Clock;
}  // namespace bastrel::base

namespace bastrel::platform {
class ProcessTable;
class ReverseDns;
struct SocketInfo;
}  // namespace bastrel::platform

namespace bastrel::detector {

struct CollectorOptions {
  double poll_interval_seconds = 2.0;
  MatchCallback match_callback;  // none: do nothing
  std::size_t cmdline_truncate = 120;
  bool enable_fs_watch = true;  // both flags must be true for file watching
  bool enable_inotify = true;
  bool enable_auditd = true;  // Linux only
  bool enable_dns_names = true;
  std::string dns_log_path = std::string(DEFAULT_DNS_LOG_PATH);
  std::string credential_guard_mode = "detect";
  std::optional<std::string> custom_allowlist_path;
  EventObserver event_observer;  // none: nobody watches

  // Live records from the kernel beside the poll, where this host allows them
  // (Linux, privileged). Off: the poll alone. Only with the system's process
  // table, unless a source is given below.
  bool enable_live_events = true;
  platform::LiveSourceChoice live_source = platform::LiveSourceChoice::kAuto;
  // A source of the caller's instead of the system's (opened, not started).
  std::shared_ptr<platform::ProcessEventSource> live_events_source;
  // How long a new process that has not started a program of its own waits
  // before it is reported as running its parent's.
  std::chrono::milliseconds fork_hold{50};
  // Processes whose incoming signals become PROCESS_SIGNAL events, where the
  // live source can see signals; empty: this process.
  std::vector<int> signal_watch_pids;

  // Writes and credential reads with the acting process, from the kernel's
  // file events, where this host allows them (Linux, privileged). Off: the
  // write watcher and the audit watcher alone. Only with the system's process
  // table, unless a source is given below.
  bool enable_file_events = true;
  // A source of the caller's instead of the system's (opened, no watches).
  std::shared_ptr<platform::FileEventSource> file_events_source;
  // Where it watches persistence writes and secret-file reads (its
  // persistence_dirs, persistence_files and secret_files; its write
  // directories and homes come from fs_watch_paths and auditd_options).
  FileAccessWatcherOptions file_access_options;

  // The facilities below default to the system's; tests put their own in.
  // Null process_table: the system's; when this platform has none,
  // construction fails.
  platform::ProcessTable* process_table = nullptr;
  platform::ReverseDns* reverse_dns = nullptr;  // null: the system resolver
  base::Clock* clock = nullptr;                 // null: the system clock
  std::optional<platform::OsKind> os;           // unset: the system this build is for
  // Directories for the filesystem watcher; unset: its defaults.
  std::optional<std::vector<std::string>> fs_watch_paths;
  AuditdWatcherOptions auditd_options;

  // Tells the processes of our own programs: what they do reaches neither
  // the credential guard nor the engine (nor the event observer), and the
  // guard never kills one. Null: every process is taken as it comes (tests
  // whose own processes play the part of others).
  SelfIdentity* self_identity = nullptr;
};

class OSEventCollector {
 public:
  // Builds the credential guard and the available sources; starts nothing.
  // Throws std::runtime_error when there is no process-information facility,
  // and whatever the credential guard throws for a bad mode or allowlist.
  // `engine` must outlive the collector.
  explicit OSEventCollector(ChainEngine& engine, CollectorOptions options = {});
  ~OSEventCollector();
  OSEventCollector(const OSEventCollector&) = delete;
  OSEventCollector& operator=(const OSEventCollector&) = delete;

  // Takes the first snapshot, starts the sources and polls until stopped.
  // Blocks the calling thread. An error of a tick (the engine or the match
  // callback) ends the loop, stops the sources and leaves here. After a
  // stop() (made before it or during it) it returns at once, with every
  // source it started stopped.
  void run_forever();
  // Clears the running flag and stops the sources. Any thread, at any time:
  // a stop is never undone, so a stop made before run_forever, or while it
  // starts its sources, ends it as soon as the step under way is done. A
  // stop during the poll loop's sleep still lets one more tick run.
  void stop();
  // As stop(), for an interrupt from the user: the loop ends without another
  // tick and logs "Collector interrupted".
  void interrupt();

  // One poll: snapshot, diff, ingestion, callbacks. Returns the events made,
  // in ingestion order.
  std::vector<OSEventPtr> tick();

  // ---- The parts' entry points, public for the sources, tests and benchmarks ----

  ProcessSnapshot take_snapshot() { return poll_->take_snapshot(); }
  // Replaces the previous snapshot (poll thread only): the baseline that
  // run_forever takes first.
  void set_previous_snapshot(ProcessSnapshot snapshot) { poll_->set_previous(std::move(snapshot)); }
  static std::string_view classify_socket_kind(const platform::SocketInfo& socket) {
    return socket_kind(socket);
  }
  // Ancestors from a snapshot, closest first; never 0 or 1.
  static std::vector<std::int64_t> lineage(std::int64_t pid, const ProcessSnapshot& snapshot,
                                           int max_depth = LINEAGE_MAX_DEPTH) {
    return PollDiff::lineage(pid, snapshot, max_depth);
  }
  // Ancestors from live lookups, closest first. When `start_ticks` is given,
  // it receives the start time of `pid` itself (0 when it cannot be read).
  std::vector<std::int64_t> lineage_for_pid(std::int64_t pid, int max_depth = LINEAGE_MAX_DEPTH,
                                            std::uint64_t* start_ticks = nullptr) {
    return table_lineage(*process_table_, pid, max_depth, start_ticks);
  }
  // Names of remote addresses (ConnectionNaming::resolve and resolve_batch).
  // Poll thread or live reader.
  using DnsNames = detector::DnsNames;
  std::optional<std::string> resolve_dns(const std::string& ip) { return naming_.resolve(ip); }
  DnsNames resolve_dns_batch(const std::vector<std::string>& ips) {
    return naming_.resolve_batch(ips);
  }
  // The filesystem watcher's callback (its thread).
  void on_fs_write(const std::string& path) { files_->on_fs_write(path); }
  // The audit watcher's callback (its thread).
  void on_fs_read(const std::string& path, int pid, const std::string& comm) {
    files_->on_fs_read(path, pid, comm);
  }
  // An attributed write or read from the file-event source: handled on the
  // live reader's thread when that runs, else on the file-event reader's.
  void on_file_activity(const FileActivity& activity) { files_->on_file_activity(activity); }
  // The live source's record handler (its reader thread).
  void on_live_record(const platform::ProcessRecord& record) { live_records_->handle(record); }

  // ---- Inspection ----

  // What the live source is: "Kernel event source: ebpf (exec, connect)", or
  // why none runs. Set by the constructor.
  const std::string& live_source_status() const { return live_status_; }
  bool live_source_running() const { return ordering_ != nullptr; }
  // Records taken from the live source, and records it lost, so far.
  std::uint64_t live_records() const { return live_records_->records(); }
  std::uint64_t live_records_lost() const { return live_records_->lost(); }
  // What the file-event source is: "File event source: fanotify (writes,
  // credential reads)", or why none runs. Set by the constructor.
  const std::string& file_source_status() const { return file_status_; }
  FileAccessWatcher* file_watcher() { return file_watcher_.get(); }
  ProcessCache& process_cache() { return live_records_->cache(); }

  bool running() const { return running_.load(); }
  // Whether run_forever has taken its first snapshot and started its
  // sources: processes started after this are new to it. Any thread.
  bool baseline_taken() const { return baseline_taken_.load(); }
  // The engine, for a look at its state when no source feeds it (before
  // run_forever or after it returned); ingest only through the collector.
  ChainEngine& engine() { return feed_.engine(); }
  CredentialGuard& credential_guard() { return *guard_; }
  FSWatcher* fs_watcher() { return fs_watcher_.get(); }
  InotifyWatcher* inotify_watcher() { return inotify_watcher_.get(); }
  AuditdWatcher* auditd_watcher() { return auditd_watcher_.get(); }
  DnsLogTailer* dns_tailer() { return naming_.tailer(); }
  // The previous snapshot (poll thread only).
  const ProcessSnapshot& previous_snapshot() const { return poll_->previous(); }
  std::size_t dns_cache_size() const { return naming_.cache_size(); }
  // The cached name of `ip`: nullopt when not cached, "" for a cached failure.
  std::optional<std::string> dns_cache_entry(const std::string& ip) const {
    return naming_.cache_entry(ip);
  }

 private:
  // Opens the sources the options and the host allow.
  void open_watchers(const CollectorOptions& options);
  void open_live_source(const CollectorOptions& options);
  void open_file_source(const CollectorOptions& options);
  // The file-event reader's sink.
  void take_file_access(const FileActivity& access);
  void stop_sources();

  // The parts: each is built on those declared above it.
  EngineFeed feed_;
  const double poll_interval_seconds_;
  SelfIdentity* const self_;
  platform::ProcessTable* const process_table_;  // never null
  base::Clock& clock_;
  const platform::OsKind os_;
  const EventBuilder builder_;
  ReportedKeys reported_;
  ConnectionNaming naming_;
  std::unique_ptr<PollDiff> poll_;
  std::unique_ptr<CredentialGuard> guard_;
  std::unique_ptr<FSWatcher> fs_watcher_;
  std::unique_ptr<InotifyWatcher> inotify_watcher_;
  std::unique_ptr<AuditdWatcher> auditd_watcher_;
  std::unique_ptr<LiveRecords> live_records_;
  std::unique_ptr<FileRecords> files_;
  // Null when no live source runs.
  std::unique_ptr<LiveOrdering> ordering_;
  std::string live_status_;
  std::unique_ptr<FileAccessWatcher> file_watcher_;
  std::string file_status_;

  std::atomic<bool> running_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> baseline_taken_{false};
  base::Mutex stop_mu_;
  std::stop_source stop_source_ GUARDED_BY(stop_mu_);  // wakes the poll loop's sleep
  std::mutex sources_stop_mu_;  // makes the starts and stops of the sources one at a time
};

}  // namespace bastrel::detector
