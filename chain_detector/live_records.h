#pragma once
// The live source's process records (forks, execs, exits, connects,
// signals) made into events through the process cache: the cache learns each
// record, the event builder makes the events, the engine feed takes them.
// A new process that has not started a program of its own is held back for a
// moment, so that a fork followed at once by an exec is one start. Reader
// thread only, except the counters.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain_detector/connection_naming.h"
#include "chain_detector/dedup.h"
#include "chain_detector/engine_feed.h"
#include "chain_detector/event_builder.h"
#include "chain_detector/process_cache.h"
#include "platform/process_events.h"

namespace bastrel::base {
class Clock;
}  // namespace bastrel::base

namespace bastrel::detector {

class AuditdWatcher;

class LiveRecords {
 public:
  struct Parts {
    const EventBuilder& builder;
    ReportedKeys& reported;
    ConnectionNaming& naming;
    EngineFeed& feed;
    base::Clock& clock;
    // Read up to now before a connection is reported; may be null.
    AuditdWatcher* audit;
  };
  // Exited processes stay in the cache `exited_retention_seconds`; a new
  // process waits `fork_hold` for a program of its own.
  LiveRecords(Parts parts, double exited_retention_seconds, std::chrono::milliseconds fork_hold);

  // One record from the kernel.
  void handle(const platform::ProcessRecord& record);
  // What a fork or exec record tells the process cache (and nothing else).
  ProcSnapshot cache_fork(const platform::ForkRecord& r, double now);
  ProcSnapshot cache_exec(const platform::ExecRecord& r, double now);
  // Reports the new processes whose hold ended by `at`.
  void release_due_forks(std::chrono::steady_clock::time_point at, double now);
  // When the oldest hold ends; nullopt when nothing is held.
  std::optional<std::chrono::steady_clock::time_point> next_fork_due() const;

  // Whether a connect record to `ip` is worth naming ahead of its turn: no
  // name is prepared for it and it needs a reverse lookup.
  bool wants_names_for(const std::string& ip) const;
  // Names the addresses of connect records about to be handled in one batch,
  // for them to find when their turn comes.
  void prepare_names(const std::vector<std::string>& ips);
  void forget_names() { names_.clear(); }

  // Logs the records `source` lost, at most once a minute (poll thread).
  void report_losses(platform::ProcessEventSource& source, double now);
  std::uint64_t records() const { return records_.load(); }
  std::uint64_t lost() const { return lost_seen_.load(); }
  ProcessCache& cache() { return cache_; }

 private:
  void on_fork(const platform::ForkRecord& r, double now);
  void on_exec(const platform::ExecRecord& r, double now);
  void on_connect(const platform::ConnectRecord& r, double now);
  void on_signal(const platform::SignalRecord& r, double now);
  // Reports a new process held back since its fork, if it still is.
  void release_held_fork(std::int64_t pid, double now);

  Parts parts_;
  ProcessCache cache_;
  const std::chrono::milliseconds fork_hold_;
  // New processes whose start is held back until they run a program of their
  // own or the hold ends, oldest first.
  struct HeldFork {
    std::int64_t pid;
    std::uint64_t start_ticks;
    std::chrono::steady_clock::time_point due;
  };
  std::deque<HeldFork> held_forks_;
  std::unordered_map<std::int64_t, std::uint64_t> held_by_pid_;
  // What the last batch of lookups found, for the connect records it was
  // made for.
  DnsNames names_;
  std::atomic<std::uint64_t> records_{0};
  // Loss reporting (poll thread).
  std::atomic<std::uint64_t> lost_seen_{0};
  std::uint64_t lost_unreported_ = 0;
  std::optional<double> last_loss_warning_;
};

}  // namespace bastrel::detector
