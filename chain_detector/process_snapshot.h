#pragma once
// One process as a poll of the process table saw it, and a whole poll's
// worth of them in the order the table listed them. Live sources keep the
// same record for processes they learn about, so that one function builds
// an event whichever source saw the process.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/interned.h"

namespace bastrel::detector {

// Characters of the command line kept in a snapshot.
inline constexpr std::size_t SNAPSHOT_CMDLINE_MAX = 512;
inline constexpr int LINEAGE_MAX_DEPTH = 8;

// One remote connection of a process: kind "tcp", "udp" or "raw".
struct Connection {
  std::string_view kind;  // one of the three literals
  std::string ip;
  std::int64_t port = 0;

  auto operator<=>(const Connection&) const = default;
  bool operator==(const Connection&) const = default;
};

// One process by its pid and start time: a pid alone may have passed to
// another process since.
struct ProcessStart {
  std::int64_t pid = 0;
  std::uint64_t start_ticks = 0;
  bool operator==(const ProcessStart&) const = default;
};
struct ProcessStartHash {
  std::size_t operator()(const ProcessStart& p) const {
    return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(p.pid) * 0x9E3779B97F4A7C15u ^
                                      p.start_ticks);
  }
};

// One process as seen by one poll.
struct ProcSnapshot {
  std::int64_t pid = 0;
  std::int64_t ppid = 0;                // 0 when it cannot be read
  base::SharedText name;                // else the last component of exe; else empty
  base::SharedText exe;                 // empty when it cannot be read
  base::SharedText exe_state;           // "deleted", "memfd"; empty for a file on disk
  base::SharedText cmdline;             // arguments joined by blanks, first 512 characters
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

}  // namespace bastrel::detector
