#include "chain_detector/live_records.h"

#include <cerrno>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "base/log.h"
#include "chain_detector/auditd_watcher.h"

namespace bastrel::detector {
namespace {

base::Logger& log() { return base::detector_logger("collector"); }

// At most this many new processes wait for their exec at once; beyond it the
// oldest is reported at once.
constexpr std::size_t HELD_FORKS_MAX = 4096;
constexpr double LOSS_WARNING_INTERVAL_SECONDS = 60.0;
// How long a live connection waits for the audit log to be read up to now: a
// credential read made just before it goes into the engine first.
constexpr std::chrono::milliseconds AUDIT_CATCH_UP{50};

}  // namespace

LiveRecords::LiveRecords(Parts parts, double exited_retention_seconds,
                         std::chrono::milliseconds fork_hold)
    : parts_(parts),
      cache_(ProcessCacheLimits{.exited_retention_seconds = exited_retention_seconds}),
      fork_hold_(fork_hold) {}

void LiveRecords::handle(const platform::ProcessRecord& record) {
  records_.fetch_add(1, std::memory_order_relaxed);
  const double now = parts_.clock.now();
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

void LiveRecords::on_fork(const platform::ForkRecord& r, double now) {
  const platform::RecordProcess& rp = r.process;
  // A parent held back is reported before its child, as a poll would list it.
  release_held_fork(rp.ppid, now);
  cache_fork(r, now);
  parts_.reported.add_live_spawn(rp.pid, rp.start_ticks, now);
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

ProcSnapshot LiveRecords::cache_fork(const platform::ForkRecord& r, double now) {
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

ProcSnapshot LiveRecords::cache_exec(const platform::ExecRecord& r, double now) {
  const platform::RecordProcess& rp = r.process;
  std::string name = platform::process_name(rp.comm, r.argv);
  if (name.empty()) name = base_name(r.exe);
  return cache_.on_exec(rp.pid, rp.ppid, rp.start_ticks, std::move(name), r.exe,
                        join_cmdline(r.argv), now,
                        std::string(platform::exe_state_name(r.exe_state)));
}

void LiveRecords::release_held_fork(std::int64_t pid, double now) {
  auto held = held_by_pid_.find(pid);
  if (held == held_by_pid_.end()) return;
  held_by_pid_.erase(held);
  std::optional<ProcSnapshot> p = cache_.find(pid);
  if (!p) return;
  std::vector<OSEventPtr> events;
  parts_.builder.add_start_events(events, *p, cache_.lineage(pid), cache_.parent_name(pid), now);
  parts_.feed.ingest_all(events);
}

void LiveRecords::release_due_forks(std::chrono::steady_clock::time_point at, double now) {
  while (!held_forks_.empty()) {
    const HeldFork front = held_forks_.front();
    auto held = held_by_pid_.find(front.pid);
    const bool current = held != held_by_pid_.end() && held->second == front.start_ticks;
    if (current && front.due > at) break;
    held_forks_.pop_front();
    if (current) release_held_fork(front.pid, now);
  }
}

std::optional<std::chrono::steady_clock::time_point> LiveRecords::next_fork_due() const {
  if (held_forks_.empty()) return std::nullopt;
  return held_forks_.front().due;
}

void LiveRecords::on_exec(const platform::ExecRecord& r, double now) {
  const platform::RecordProcess& rp = r.process;
  // Looked at while it runs: a program of ours that ends at once is still
  // known as ours when its last records are handled.
  if (SelfIdentity* self = parts_.feed.self()) self->program_started(rp.pid, rp.start_ticks, r.exe);
  // Its own program now: the fork alone is not reported.
  held_by_pid_.erase(rp.pid);
  release_held_fork(rp.ppid, now);
  ProcSnapshot p = cache_exec(r, now);
  parts_.reported.add_live_spawn(rp.pid, rp.start_ticks, now);
  std::vector<OSEventPtr> events;
  parts_.builder.add_start_events(events, p, cache_.lineage(rp.pid), cache_.parent_name(rp.pid),
                                  now);
  parts_.feed.ingest_all(events);
}

void LiveRecords::on_connect(const platform::ConnectRecord& r, double now) {
  const platform::RecordProcess& rp = r.process;
  release_held_fork(rp.pid, now);
  ProcSnapshot p = cache_.on_seen(rp.pid, rp.ppid, rp.start_ticks, rp.comm, now);
  // A connect that failed made no connection; one under way (non-blocking)
  // is a connection as the socket tables would show it.
  if (r.result != 0 && r.result != -EINPROGRESS) return;
  if (r.remote_ip.empty() || r.remote_port == 0) return;
  const Connection c{socket_kind(r.type), r.remote_ip, r.remote_port};
  if (!parts_.reported.claim_live_connect(rp.pid, rp.start_ticks, c, now)) return;
  // Reads audited just before the connection go into the engine first, as
  // they happened: the audit log is tailed, the connect record is not.
  if (parts_.audit != nullptr) parts_.audit->catch_up(AUDIT_CATCH_UP);
  // A name the process resolved just before it connected is read from the
  // resolver log.
  if (parts_.naming.resolver_log_may_name(c.ip)) parts_.naming.catch_up_resolver_log();
  std::optional<std::string> dns_host = parts_.naming.name_for(c.ip, names_);
  // Stamped now: after any read that the audit log gave meanwhile, which
  // the engine takes as having happened first.
  parts_.feed.ingest_all(
      {parts_.builder.connect_event(p, cache_.lineage(rp.pid), cache_.parent_name(rp.pid), c,
                                    std::move(dns_host), parts_.clock.now())});
}

void LiveRecords::on_signal(const platform::SignalRecord& r, double now) {
  const platform::RecordProcess& rp = r.process;
  release_held_fork(rp.pid, now);
  const ProcSnapshot sender = cache_.on_seen(rp.pid, rp.ppid, rp.start_ticks, rp.comm, now);
  OSEvent event =
      parts_.builder.process_event(EventType::PROCESS_SIGNAL, sender, cache_.lineage(rp.pid), now);
  std::string target_name = r.target_comm;
  if (std::optional<ProcSnapshot> target = cache_.find(r.target_pid);
      target && !target->name.empty()) {
    target_name = target->name;
  }
  event.extra = ExtraMap{{"parent_name", cache_.parent_name(rp.pid)},
                         {"signal", r.signal_name},
                         {"target_pid", std::to_string(r.target_pid)},
                         {"target_name", std::move(target_name)}};
  parts_.feed.ingest_all({std::make_shared<const OSEvent>(std::move(event))});
}

bool LiveRecords::wants_names_for(const std::string& ip) const {
  return !names_.contains(ip) && parts_.naming.needs_reverse_lookup(ip);
}

void LiveRecords::prepare_names(const std::vector<std::string>& ips) {
  std::vector<std::string> fresh;
  bool unknown_to_tailer = false;
  for (const std::string& ip : ips) {
    if (names_.contains(ip)) continue;
    if (parts_.naming.resolver_log_may_name(ip)) unknown_to_tailer = true;
    fresh.push_back(ip);
  }
  // As for one connection: a name the process resolved just before it
  // connected is read from the resolver log, and needs no lookup.
  if (unknown_to_tailer) parts_.naming.catch_up_resolver_log();
  names_.merge(parts_.naming.resolve_batch(fresh));
}

void LiveRecords::report_losses(platform::ProcessEventSource& source, double now) {
  std::uint64_t total = 0;
  std::string detail;
  for (const platform::RecordLoss& loss : source.losses()) {
    total += loss.lost;
    if (loss.lost == 0) continue;
    if (!detail.empty()) detail += ", ";
    detail += loss.program + ": " + std::to_string(loss.lost);
  }
  const std::uint64_t seen = lost_seen_.exchange(total);
  if (total > seen) lost_unreported_ += total - seen;
  if (lost_unreported_ == 0) return;
  if (last_loss_warning_ && now - *last_loss_warning_ < LOSS_WARNING_INTERVAL_SECONDS) return;
  log().warn("Kernel event source lost {} records (since start: {})", lost_unreported_, detail);
  lost_unreported_ = 0;
  last_loss_warning_ = now;
}

}  // namespace bastrel::detector
