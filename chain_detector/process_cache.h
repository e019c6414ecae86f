#pragma once
// What the detector knows about the processes of this host, kept up to date
// by live fork, exec and exit records and seeded from one process snapshot.
//
// The cache answers the questions an event needs when it is built, for
// processes that may have ended by then: the process's name, program and
// command line, its parent, its ancestors (lineage) and its parent's name.
// A process that has exited stays known for `exited_retention_seconds` (the
// engine's event window: the longest a later event could still need it as an
// ancestor) and is then forgotten. The cache never holds more than
// `max_entries` processes: when full, the processes that exited longest ago
// go first, then, if every process is alive, the ones known longest.
//
// Thread-safe: every operation takes the cache's own lock and returns copies.

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain_detector/process_snapshot.h"

namespace bastrel::detector {

struct ProcessCacheLimits {
  std::size_t max_entries = 16384;
  double exited_retention_seconds = 600.0;
};

class ProcessCache {
 public:
  explicit ProcessCache(ProcessCacheLimits limits = {});

  // Adds every process of the snapshot (without its connections). A process
  // already known with the same start time keeps what the cache knows.
  void seed(const ProcessSnapshot& snapshot, double now);

  // A new process by fork: it runs its parent's program, so its program
  // (with its state) and command line are the parent's when the parent is known (else empty). Its
  // name is the kernel's name given here. A pid known from an earlier process
  // (another start time) is replaced. Returns the entry as stored.
  ProcSnapshot on_fork(std::int64_t pid, std::int64_t ppid, std::uint64_t start_ticks,
                       std::string name, double now);
  // A process replaced its program. `cmdline` is already joined and cut to
  // SNAPSHOT_CMDLINE_MAX characters; `exe_state` as in ProcSnapshot. Creates
  // the entry when the fork was not seen. Returns the entry as stored.
  ProcSnapshot on_exec(std::int64_t pid, std::int64_t ppid, std::uint64_t start_ticks,
                       std::string name, std::string exe, std::string cmdline, double now,
                       std::string exe_state = {});
  // The process ended at `now`; it stays known for the retention time. An
  // exit of another process than the one known under the pid (start time
  // differs, both non-zero) is ignored.
  void on_exit(std::int64_t pid, std::uint64_t start_ticks, double now);
  // A record of some other kind named the process. When the process is
  // unknown, adds it with the name given and no program or command line.
  // Returns the entry as stored.
  //
  // A known process keeps the parent it was first known under: once that
  // parent exits, the kernel hands its children to init or a subreaper, and
  // later records name that one. Lineage follows who started a process, so a
  // parent that kills itself (or double-forks) does not hide its children's
  // origin. Only a parent pid still unknown (0) is filled in, here and by
  // on_exec.
  ProcSnapshot on_seen(std::int64_t pid, std::int64_t ppid, std::uint64_t start_ticks,
                       std::string name, double now);

  std::optional<ProcSnapshot> find(std::int64_t pid) const;
  // Whether the process known under `pid` has exited (false when unknown).
  bool exited(std::int64_t pid) const;

  // Ancestors, closest first, by the same rules as a snapshot's lineage: at
  // most `max_depth` pids, the walk stops at a parent pid of 0 or 1 or at a
  // process that is its own parent, and an ancestor the cache does not know
  // is listed and ends the walk.
  std::vector<std::int64_t> lineage(std::int64_t pid, int max_depth = 8) const;
  // The name of the process's parent, "" when either is unknown.
  std::string parent_name(std::int64_t pid) const;

  // Forgets processes that exited more than the retention time before `now`.
  void prune(double now);

  std::size_t size() const;
  std::size_t exited_count() const;

 private:
  using ExitList = std::list<std::pair<double, std::int64_t>>;
  struct Entry {
    ProcSnapshot process;
    std::optional<double> exited_at;
    std::list<std::int64_t>::iterator order;  // position in order_
    ExitList::iterator exit;                  // position in exits_ while exited_at is set
  };
  using Map = std::unordered_map<std::int64_t, Entry>;

  // Callers hold mu_.
  // Stores `process` as a new entry (alive, known last), dropping whatever
  // the pid held before and evicting to stay within max_entries.
  ProcSnapshot& insert_locked(ProcSnapshot process);
  void evict_locked();
  void prune_locked(double now);
  void erase_locked(Map::iterator it);
  void mark_exited_locked(Entry& entry, double now);
  void clear_exited_locked(Entry& entry);

  const ProcessCacheLimits limits_;
  mutable std::mutex mu_;
  Map by_pid_;
  // Pids in the order they became known (oldest first), and the exited ones
  // by exit time (earliest first). Every exited entry has exactly one item
  // in exits_, and every item of either list belongs to a stored entry.
  std::list<std::int64_t> order_;
  ExitList exits_;
};

}  // namespace bastrel::detector
