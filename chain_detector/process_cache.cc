#include "chain_detector/process_cache.h"

#include <algorithm>
#include <utility>

namespace bastrel::detector {
namespace {

ProcessCacheLimits checked(ProcessCacheLimits limits) {
  // Every operation stores the process it is told about and returns it, so
  // the cache must be able to hold at least one.
  limits.max_entries = std::max<std::size_t>(limits.max_entries, 1);
  return limits;
}

// Start times tell two processes under one pid apart only when both are
// known; a record that could not read the start time is taken to be about
// the process the cache holds.
bool same_process(std::uint64_t stored, std::uint64_t given) {
  return stored == 0 || given == 0 || stored == given;
}

ProcSnapshot make_process(std::int64_t pid, std::int64_t ppid, std::uint64_t start_ticks,
                          std::string name, std::string exe = {}, std::string cmdline = {}) {
  ProcSnapshot p;
  p.pid = pid;
  p.ppid = ppid;
  p.name = std::move(name);
  p.exe = std::move(exe);
  p.cmdline = std::move(cmdline);
  p.start_ticks = start_ticks;
  return p;
}

}  // namespace

ProcessCache::ProcessCache(ProcessCacheLimits limits) : limits_(checked(limits)) {}

void ProcessCache::seed(const ProcessSnapshot& snapshot, double now) {
  std::lock_guard lock(mu_);
  prune_locked(now);
  for (const ProcSnapshot& p : snapshot.entries()) {
    auto it = by_pid_.find(p.pid);
    if (it != by_pid_.end() && it->second.process.start_ticks == p.start_ticks) continue;
    ProcSnapshot copy = p;
    copy.connections.clear();
    insert_locked(std::move(copy));
  }
}

ProcSnapshot ProcessCache::on_fork(std::int64_t pid, std::int64_t ppid, std::uint64_t start_ticks,
                                   std::string name, double now) {
  std::lock_guard lock(mu_);
  prune_locked(now);
  // Read the parent before anything is inserted: making room may evict it.
  std::string exe;
  std::string exe_state;
  std::string cmdline;
  if (ppid != pid) {
    if (auto parent = by_pid_.find(ppid); parent != by_pid_.end()) {
      exe = parent->second.process.exe;
      exe_state = parent->second.process.exe_state;
      cmdline = parent->second.process.cmdline;
    }
  }

  auto it = by_pid_.find(pid);
  if (it != by_pid_.end() && !it->second.exited_at &&
      same_process(it->second.process.start_ticks, start_ticks)) {
    // A second record of a process already known (a snapshot or another
    // source got there first, perhaps after it exec'd): fill in only what is
    // missing, since what is there may be newer than the fork.
    ProcSnapshot& p = it->second.process;
    if (ppid != 0) p.ppid = ppid;
    if (p.start_ticks == 0) p.start_ticks = start_ticks;
    if (p.name.empty()) p.name = std::move(name);
    if (p.exe.empty() && p.cmdline.empty()) {
      p.exe = std::move(exe);
      p.exe_state = std::move(exe_state);
      p.cmdline = std::move(cmdline);
    }
    return p;
  }

  ProcSnapshot p =
      make_process(pid, ppid, start_ticks, std::move(name), std::move(exe), std::move(cmdline));
  p.exe_state = std::move(exe_state);
  return insert_locked(std::move(p));
}

ProcSnapshot ProcessCache::on_exec(std::int64_t pid, std::int64_t ppid, std::uint64_t start_ticks,
                                   std::string name, std::string exe, std::string cmdline,
                                   double now, std::string exe_state) {
  std::lock_guard lock(mu_);
  prune_locked(now);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end() || !same_process(it->second.process.start_ticks, start_ticks)) {
    ProcSnapshot p =
        make_process(pid, ppid, start_ticks, std::move(name), std::move(exe), std::move(cmdline));
    p.exe_state = std::move(exe_state);
    return insert_locked(std::move(p));
  }
  // The same process: an exec shows it running, so an exit recorded for the
  // pid (possibly with no start time to tell it apart) no longer holds.
  Entry& entry = it->second;
  clear_exited_locked(entry);
  ProcSnapshot& p = entry.process;
  // The parent it was started by stays its parent: an exec after that parent
  // died reports the one it was handed to, which would cut the lineage.
  if (p.ppid == 0) p.ppid = ppid;
  if (start_ticks != 0) p.start_ticks = start_ticks;
  p.name = std::move(name);
  p.exe = std::move(exe);
  p.exe_state = std::move(exe_state);
  p.cmdline = std::move(cmdline);
  return p;
}

void ProcessCache::on_exit(std::int64_t pid, std::uint64_t start_ticks, double now) {
  std::lock_guard lock(mu_);
  prune_locked(now);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end() || !same_process(it->second.process.start_ticks, start_ticks)) return;
  // A repeated exit keeps the first time: the retention counts from there.
  if (it->second.exited_at) return;
  mark_exited_locked(it->second, now);
}

ProcSnapshot ProcessCache::on_seen(std::int64_t pid, std::int64_t ppid, std::uint64_t start_ticks,
                                   std::string name, double now) {
  std::lock_guard lock(mu_);
  prune_locked(now);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end() || !same_process(it->second.process.start_ticks, start_ticks)) {
    // Unknown, or the pid now belongs to a process whose fork we missed.
    return insert_locked(make_process(pid, ppid, start_ticks, std::move(name)));
  }
  ProcSnapshot& p = it->second.process;
  if (p.ppid == 0) p.ppid = ppid;
  if (p.start_ticks == 0) p.start_ticks = start_ticks;
  if (p.name.empty()) p.name = std::move(name);
  return p;
}

std::optional<ProcSnapshot> ProcessCache::find(std::int64_t pid) const {
  std::lock_guard lock(mu_);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return std::nullopt;
  return it->second.process;
}

bool ProcessCache::exited(std::int64_t pid) const {
  std::lock_guard lock(mu_);
  auto it = by_pid_.find(pid);
  return it != by_pid_.end() && it->second.exited_at.has_value();
}

std::vector<std::int64_t> ProcessCache::lineage(std::int64_t pid, int max_depth) const {
  std::lock_guard lock(mu_);
  std::vector<std::int64_t> out;
  auto it = by_pid_.find(pid);
  for (int i = 0; i < max_depth && it != by_pid_.end(); ++i) {
    const ProcSnapshot& p = it->second.process;
    if (p.ppid == 0 || p.ppid == 1 || p.ppid == p.pid) break;
    out.push_back(p.ppid);
    it = by_pid_.find(p.ppid);
  }
  return out;
}

std::string ProcessCache::parent_name(std::int64_t pid) const {
  std::lock_guard lock(mu_);
  auto it = by_pid_.find(pid);
  if (it == by_pid_.end()) return "";
  auto parent = by_pid_.find(it->second.process.ppid);
  if (parent == by_pid_.end()) return "";
  return parent->second.process.name;
}

void ProcessCache::prune(double now) {
  std::lock_guard lock(mu_);
  prune_locked(now);
}

std::size_t ProcessCache::size() const {
  std::lock_guard lock(mu_);
  return by_pid_.size();
}

std::size_t ProcessCache::exited_count() const {
  std::lock_guard lock(mu_);
  return exits_.size();
}

ProcSnapshot& ProcessCache::insert_locked(ProcSnapshot process) {
  const std::int64_t pid = process.pid;
  if (auto old = by_pid_.find(pid); old != by_pid_.end()) erase_locked(old);
  while (by_pid_.size() >= limits_.max_entries) evict_locked();
  order_.push_back(pid);
  Entry& entry = by_pid_[pid];
  entry.process = std::move(process);
  entry.order = std::prev(order_.end());
  return entry.process;
}

void ProcessCache::evict_locked() {
  // Callers only evict from a non-empty cache, and every exits_ item belongs
  // to a stored entry, so either list names one to drop.
  std::int64_t pid = exits_.empty() ? order_.front() : exits_.front().second;
  erase_locked(by_pid_.find(pid));
}

void ProcessCache::prune_locked(double now) {
  const double cutoff = now - limits_.exited_retention_seconds;
  while (!exits_.empty() && exits_.front().first < cutoff) {
    auto [exited_at, pid] = exits_.front();
    auto it = by_pid_.find(pid);
    // Only the entry this item was made for goes: a pid reused since then
    // holds a different entry, which has its own item or none.
    if (it != by_pid_.end() && it->second.exited_at == exited_at &&
        it->second.exit == exits_.begin()) {
      erase_locked(it);
    } else {
      exits_.pop_front();
    }
  }
}

void ProcessCache::erase_locked(Map::iterator it) {
  Entry& entry = it->second;
  order_.erase(entry.order);
  clear_exited_locked(entry);
  by_pid_.erase(it);
}

void ProcessCache::mark_exited_locked(Entry& entry, double now) {
  // Keep exits_ sorted by time even when callers' clocks disagree a little:
  // prune and eviction read it from the front. With times that only grow
  // this stops at once.
  auto pos = exits_.end();
  while (pos != exits_.begin() && std::prev(pos)->first > now) --pos;
  entry.exit = exits_.emplace(pos, now, entry.process.pid);
  entry.exited_at = now;
}

void ProcessCache::clear_exited_locked(Entry& entry) {
  if (!entry.exited_at) return;
  exits_.erase(entry.exit);
  entry.exited_at.reset();
}

}  // namespace bastrel::detector
