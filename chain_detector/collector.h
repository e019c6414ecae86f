#pragma once
// Where the chain detector's events come from.
//
// OSEventCollector looks at the process table every poll interval and
// reports what changed since its last look: each process it has not seen
// (PROCESS_SPAWN, plus FILE_EXECUTE when the program or one of its path
// arguments sits in a drop directory) and each remote connection it has not
// seen (NETWORK_CONNECT). Every other source of the detector hangs off it
// and reports through it: the write watcher and the audit watcher (their
// writes and reads become FILE_WRITE events), the resolver-log tailer (it
// names the far end of connections), and the credential guard, which sees
// each credential access first.
//
// Where the host allows, a live source of kernel records (forks, execs,
// exits, connects) runs beside the poll on a reader thread of its own: it
// keeps a process cache and reports processes and connections as they
// happen, through the same event builders, so that what lives less than a
// poll interval is seen. The poll then leaves out what the live source
// reported, and catches what it missed.
//
// Where the host allows, file events from the kernel name the process behind
// each write in the watched directories and each credential read. They are
// handled on the live reader's thread, in order with the process records (a
// write comes after its writer's start, a read before the connection that
// follows it), and they stand in for the write watcher's and the audit
// watcher's reports of the same write or read, which carry less.
//
// Thread-safe as follows: every ingest() of the engine and every call of the
// match callback happen under one engine lock, from whichever thread (the
// poll thread, the live reader, the file-event reader, the filesystem
// watcher's thread, the audit thread). The snapshot state belongs to the poll thread (run_forever /
// tick), the held forks and queued records to the live reader; the
// reverse-DNS cache and the sets of what each side reported have locks of
// their own. stop() may be called from any thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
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
#include "chain_detector/events.h"
#include "chain_detector/file_access_watcher.h"
#include "chain_detector/fs_watcher.h"
#include "chain_detector/inotify_watcher.h"
#include "chain_detector/process_cache.h"
#include "chain_detector/process_snapshot.h"
#include "chain_detector/self_identity.h"
#include "platform/file_events.h"
#include "platform/host.h"
#include "platform/process_events.h"

namespace bastrel::base {
class Clock;
class Regex;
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

  // ---- Internal operations, public for the sources, tests and benchmarks ----

  ProcessSnapshot take_snapshot();
  // Replaces the previous snapshot (poll thread only): the baseline that
  // run_forever takes first.
  void set_previous_snapshot(ProcessSnapshot snapshot) { prev_ = std::move(snapshot); }
  static std::string_view classify_socket_kind(const platform::SocketInfo& socket);
  // Ancestors from a snapshot, closest first; never 0 or 1.
  static std::vector<std::int64_t> lineage(std::int64_t pid, const ProcessSnapshot& snapshot,
                                           int max_depth = LINEAGE_MAX_DEPTH);
  // Ancestors from live lookups, closest first. When `start_ticks` is given,
  // it receives the start time of `pid` itself (0 when it cannot be read).
  std::vector<std::int64_t> lineage_for_pid(std::int64_t pid, int max_depth = LINEAGE_MAX_DEPTH,
                                            std::uint64_t* start_ticks = nullptr);
  // The host name for a remote address: the DNS tailer, then the cache, then
  // a reverse lookup of at most REVERSE_LOOKUP_LIMIT. Poll thread or live
  // reader.
  std::optional<std::string> resolve_dns(const std::string& ip);
  using DnsNames = detector::DnsNames;
  // resolve_dns for many addresses at once: each address as resolve_dns
  // would name it, but every address that needs a reverse lookup is looked
  // up in one batch whose whole time is at most REVERSE_LOOKUP_LIMIT. The
  // cache takes what the lookups found (and what they did not) in the order
  // the addresses first come in `ips`. Poll thread or live reader.
  DnsNames resolve_dns_batch(const std::vector<std::string>& ips);
  // The filesystem watcher's callback (its thread).
  void on_fs_write(const std::string& path);
  // The audit watcher's callback (its thread).
  void on_fs_read(const std::string& path, int pid, const std::string& comm);
  // An attributed write or read from the file-event source: handled on the
  // live reader's thread when that runs, else on the file-event reader's.
  void on_file_activity(const FileActivity& activity);

  // The live source's record handler (its reader thread; public for tests).
  void on_live_record(const platform::ProcessRecord& record);

  // ---- Inspection ----

  // What the live source is: "Kernel event source: ebpf (exec, connect)", or
  // why none runs. Set by the constructor.
  const std::string& live_source_status() const { return live_status_; }
  bool live_source_running() const { return live_ != nullptr; }
  // Records taken from the live source, and records it lost, so far.
  std::uint64_t live_records() const { return live_records_.load(); }
  std::uint64_t live_records_lost() const { return live_lost_seen_.load(); }
  // What the file-event source is: "File event source: fanotify (writes,
  // credential reads)", or why none runs. Set by the constructor.
  const std::string& file_source_status() const { return file_status_; }
  FileAccessWatcher* file_watcher() { return file_watcher_.get(); }
  ProcessCache& process_cache() { return cache_; }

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
  const ProcessSnapshot& previous_snapshot() const { return prev_; }
  std::size_t dns_cache_size() const { return naming_.cache_size(); }
  // The cached name of `ip`: nullopt when not cached, "" for a cached failure.
  std::optional<std::string> dns_cache_entry(const std::string& ip) const {
    return naming_.cache_entry(ip);
  }

 private:
  void stop_sources();
  // Live reader: when the connect record first in the queue needs a reverse
  // lookup, looks up the addresses of every connect record due by `through`
  // in one batch, into live_names_.
  void name_due_connections(std::chrono::steady_clock::time_point through);

  // The live source's side (its reader thread).
  void open_live_source(const CollectorOptions& options);
  void open_file_source(const CollectorOptions& options);
  // The file-event reader's sink.
  void take_file_access(const FileActivity& access);
  // Moves the file records taken up to `through` to the live reader's queue
  // (reader thread), first waiting for the file-event reader to have taken
  // everything before it when `catch_up` is set.
  void pull_file_records(std::chrono::steady_clock::time_point through, bool catch_up);
  // The process behind a file record, as well as it can be known.
  struct Actor {
    ProcSnapshot process;
    std::vector<std::int64_t> lineage;
    std::string parent_name;
  };
  Actor file_actor(const platform::FileRecord& record);
  // Logs queue overflows of the file-event source, at most once a minute.
  void report_file_overflows(double now);
  void live_loop(std::stop_token stop);
  void mark_live_drained(std::chrono::steady_clock::time_point through);
  // Waits (briefly) until the reader has handled every record queued before
  // `through`, so the poll knows what the live source already reported.
  void wait_live_drained(std::chrono::steady_clock::time_point through);
  void on_fork(const platform::ForkRecord& r, double now);
  // What a fork or exec record tells the process cache (and nothing else).
  ProcSnapshot cache_fork(const platform::ForkRecord& r, double now);
  ProcSnapshot cache_exec(const platform::ExecRecord& r, double now);
  // Gives the cache the fork and exec records of the file record's process
  // that wait in the queue behind it (reader thread).
  void cache_ahead(const platform::FileRecord& file, double now);
  void on_exec(const platform::ExecRecord& r, double now);
  void on_connect(const platform::ConnectRecord& r, double now);
  void on_signal(const platform::SignalRecord& r, double now);
  // Reports a new process held back since its fork, if it still is.
  void release_held_fork(std::int64_t pid, double now);
  void release_due_forks(std::chrono::steady_clock::time_point at, double now);
  // Logs the records the live source lost, at most once a minute (poll thread).
  void report_live_losses(double now);

  EngineFeed feed_;
  const double poll_interval_seconds_;
  SelfIdentity* const self_;
  const EventBuilder builder_;
  platform::ProcessTable* process_table_;
  base::Clock& clock_;
  const platform::OsKind os_;
  ConnectionNaming naming_;

  ProcessSnapshot prev_;  // poll thread only
  std::atomic<bool> running_{false};
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> baseline_taken_{false};
  base::Mutex stop_mu_;
  std::stop_source stop_source_ GUARDED_BY(stop_mu_);  // wakes the poll loop's sleep

  std::unique_ptr<CredentialGuard> guard_;
  std::unique_ptr<FSWatcher> fs_watcher_;
  std::unique_ptr<InotifyWatcher> inotify_watcher_;
  std::unique_ptr<AuditdWatcher> auditd_watcher_;

  // What the live reader's last batch found, for the connect records it was
  // made for (reader thread only; emptied once they are handled).
  DnsNames live_names_;

  // ---- Live source ----
  std::shared_ptr<platform::ProcessEventSource> live_;
  std::string live_status_;
  const std::chrono::milliseconds fork_hold_;
  ProcessCache cache_;
  std::atomic<std::uint64_t> live_records_{0};
  std::mutex live_stop_mu_;     // guards the reader thread's end
  std::mutex sources_stop_mu_;  // makes the stops of the sources one at a time
  std::jthread live_thread_;
  std::atomic<bool> live_thread_running_{false};
  // How far the reader has drained the kernel's queue.
  base::Mutex drained_mu_;
  std::condition_variable drained_cv_;
  std::chrono::steady_clock::time_point drained_through_ GUARDED_BY(drained_mu_){};
  // New processes whose start is held back until they run a program of their
  // own or the hold ends (reader thread only), oldest first.
  struct HeldFork {
    std::int64_t pid;
    std::uint64_t start_ticks;
    std::chrono::steady_clock::time_point due;
  };
  std::deque<HeldFork> held_forks_;
  // Records waiting to be handled in order (reader thread only).
  struct QueuedRecord {
    std::variant<platform::ProcessRecord, FileActivity> record;
    std::chrono::steady_clock::time_point due;
  };
  std::deque<QueuedRecord> live_queue_;
  // Queues behind what waits already; beyond LIVE_QUEUE_MAX the oldest is
  // handled at once.
  void enqueue_live(QueuedRecord queued);
  void handle_queued(const QueuedRecord& queued);
  // File records taken by the file-event reader, waiting for the live
  // reader (file_mu_), oldest first.
  base::Mutex file_mu_;
  std::deque<FileActivity> file_records_ GUARDED_BY(file_mu_);
  std::unordered_map<std::int64_t, std::uint64_t> held_by_pid_;
  // What each side reported.
  ReportedKeys reported_;
  // Loss reporting (poll thread).
  std::atomic<std::uint64_t> live_lost_seen_{0};
  std::uint64_t live_lost_unreported_ = 0;
  std::optional<double> last_loss_warning_;

  // ---- File events ----
  std::unique_ptr<FileAccessWatcher> file_watcher_;
  std::string file_status_;
  std::uint64_t file_overflows_seen_ = 0;  // poll thread
  std::uint64_t file_overflows_unreported_ = 0;
  std::optional<double> last_overflow_warning_;
};

}  // namespace bastrel::detector
