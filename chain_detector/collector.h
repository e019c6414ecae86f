#pragma once
// The process-table collector: the input stage of the chain detector.
//
// OSEventCollector polls the process table, diffs each snapshot against the
// previous one and turns new processes into PROCESS_SPAWN (and FILE_EXECUTE
// when they run from a drop directory) and new remote connections into
// NETWORK_CONNECT. It owns the credential guard and, where available, the
// filesystem write watcher, the audit read watcher and the DNS query-log
// tailer, whose callbacks become FILE_WRITE events.
//
// Thread-safe as follows: every ingest() of the engine and every call of the
// match callback happen under one engine lock, from whichever thread (the
// poll thread, the filesystem watcher's thread, the audit thread). The
// snapshot state and the reverse-DNS cache belong to the poll thread
// (run_forever / tick). stop() may be called from any thread.

#include <atomic>
#include <chrono>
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
#include <unordered_map>
#include <vector>

#include "chain_detector/auditd_watcher.h"
#include "chain_detector/credential_guard.h"
#include "chain_detector/dns_log_tailer.h"
#include "chain_detector/engine.h"
#include "chain_detector/events.h"
#include "chain_detector/fs_watcher.h"
#include "chain_detector/inotify_watcher.h"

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

// Entries of the reverse-DNS cache before it is halved.
inline constexpr std::size_t DNS_CACHE_MAX = 4096;
// Characters of the command line kept in a snapshot.
inline constexpr std::size_t SNAPSHOT_CMDLINE_MAX = 512;
// Time limit of one reverse lookup.
inline constexpr std::chrono::milliseconds REVERSE_LOOKUP_LIMIT{500};
inline constexpr int LINEAGE_MAX_DEPTH = 8;

// One remote connection of a process: kind "tcp", "udp" or "raw".
struct Connection {
  std::string_view kind;  // one of the three literals
  std::string ip;
  std::int64_t port = 0;

  auto operator<=>(const Connection&) const = default;
  bool operator==(const Connection&) const = default;
};

// One process as seen by one poll.
struct ProcSnapshot {
  std::int64_t pid = 0;
  std::int64_t ppid = 0;                // 0 when it cannot be read
  std::string name;                     // else the last component of exe; else empty
  std::string exe;                      // empty when it cannot be read
  std::string cmdline;                  // arguments joined by blanks, first 512 characters
  std::vector<Connection> connections;  // sorted, no duplicates
  std::uint64_t start_ticks = 0;        // start time in clock ticks since boot

  bool has_connection(const Connection& c) const;
};

// A map from pid to ProcSnapshot that keeps the order in which the process
// table listed the processes.
class ProcessSnapshot {
 public:
  void add(ProcSnapshot entry);
  const ProcSnapshot* find(std::int64_t pid) const;
  bool contains(std::int64_t pid) const { return find(pid) != nullptr; }
  const std::vector<ProcSnapshot>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Internet sockets the process table joined to the processes, with or
  // without a remote address (for measurements).
  std::size_t inet_sockets = 0;

 private:
  std::vector<ProcSnapshot> entries_;
  std::unordered_map<std::int64_t, std::size_t> index_by_pid_;
};

using MatchCallback = std::function<void(const ChainMatch&)>;
// Sees each event just before it enters the engine, under the engine lock
// (so it and the match callback never run at the same time).
using EventObserver = std::function<void(const OSEvent&)>;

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

  // The facilities below default to the system's; tests put their own in.
  // Null process_table: the system's; when this platform has none,
  // construction fails.
  platform::ProcessTable* process_table = nullptr;
  platform::ReverseDns* reverse_dns = nullptr;  // null: the system resolver
  base::Clock* clock = nullptr;                 // null: the system clock
  std::string system_name;                      // empty: the running system's name
  // Directories for the filesystem watcher; unset: its defaults.
  std::optional<std::vector<std::string>> fs_watch_paths;
  AuditdWatcherOptions auditd_options;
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
  // callback) ends the loop, stops the sources and leaves here.
  void run_forever();
  // Clears the running flag and stops the sources. Any thread. A stop during
  // the poll loop's sleep still lets one more tick run.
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
  // a reverse lookup of at most REVERSE_LOOKUP_LIMIT. Poll thread only.
  std::optional<std::string> resolve_dns(const std::string& ip);
  // The filesystem watcher's callback (its thread).
  void on_fs_write(const std::string& path);
  // The audit watcher's callback (its thread).
  void on_fs_read(const std::string& path, int pid, const std::string& comm);

  // ---- Inspection ----

  bool running() const { return running_.load(); }
  ChainEngine& engine() { return engine_; }
  CredentialGuard& credential_guard() { return *guard_; }
  FSWatcher* fs_watcher() { return fs_watcher_.get(); }
  InotifyWatcher* inotify_watcher() { return inotify_watcher_.get(); }
  AuditdWatcher* auditd_watcher() { return auditd_watcher_.get(); }
  DnsLogTailer* dns_tailer() { return dns_tailer_.get(); }
  // The previous snapshot (poll thread only).
  const ProcessSnapshot& previous_snapshot() const { return prev_; }
  std::size_t dns_cache_size() const { return dns_cache_.size(); }
  // The cached name of `ip`: nullopt when not cached, "" for a cached failure.
  std::optional<std::string> dns_cache_entry(const std::string& ip) const;

 private:
  // Ingests the events in order under the engine lock and calls the match
  // callback for each match, in order, still under the lock.
  void ingest_all(const std::vector<OSEventPtr>& events);
  void stop_sources();
  void cache_dns(const std::string& ip, std::string name);

  ChainEngine& engine_;
  const double poll_interval_seconds_;
  const MatchCallback match_callback_;
  const EventObserver event_observer_;
  const std::size_t cmdline_truncate_;
  platform::ProcessTable* process_table_;
  platform::ReverseDns* reverse_dns_;
  std::unique_ptr<platform::ReverseDns> own_reverse_dns_;
  base::Clock& clock_;
  const std::string system_name_;
  std::shared_ptr<const base::Regex> drop_dirs_re_;

  ProcessSnapshot prev_;  // poll thread only
  std::atomic<bool> running_{false};
  std::atomic<bool> interrupted_{false};
  std::mutex stop_mu_;            // guards stop_source_ (replaced by run_forever)
  std::stop_source stop_source_;  // wakes the poll loop's sleep

  std::mutex engine_mu_;  // guards every engine_.ingest() and match callback

  std::unique_ptr<CredentialGuard> guard_;
  std::unique_ptr<FSWatcher> fs_watcher_;
  std::unique_ptr<InotifyWatcher> inotify_watcher_;
  std::unique_ptr<AuditdWatcher> auditd_watcher_;
  std::unique_ptr<DnsLogTailer> dns_tailer_;

  // Reverse-DNS cache (poll thread only): ip -> name, "" for no name, and the
  // keys in insertion order.
  std::unordered_map<std::string, std::string> dns_cache_;
  std::deque<std::string> dns_cache_order_;
};

}  // namespace bastrel::detector
