#pragma once
// What each side of the collector has reported already, so that the other
// side does not report it again: the live reader's process starts and
// connections against the poll's, and the credential reads of the file-event
// source against the audit watcher's. Any thread; one lock of its own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "chain_detector/process_snapshot.h"

namespace bastrel::detector {

// Keys remembered for a while; bounded in count and age.
class RecentKeys {
 public:
  explicit RecentKeys(double max_age_seconds) : max_age_(max_age_seconds) {}
  void add(const std::string& key, double now);
  bool contains(const std::string& key, double now);

 private:
  void expire(double now);
  double max_age_;
  std::unordered_map<std::string, double> added_at_;
  std::deque<std::pair<double, std::string>> order_;
};

class ReportedKeys {
 public:
  // What one side reported is remembered long enough for a poll of
  // `poll_interval_seconds` to have looked.
  explicit ReportedKeys(double poll_interval_seconds);

  // A process start the live reader reported.
  void add_live_spawn(std::int64_t pid, std::uint64_t start_ticks, double now);
  bool live_spawned(std::int64_t pid, std::uint64_t start_ticks, double now);
  // Claims a connection for one side: false when the other side reported it
  // already (and then it stays the other's).
  bool claim_live_connect(std::int64_t pid, std::uint64_t start_ticks, const Connection& c,
                          double now);
  bool claim_poll_connect(std::int64_t pid, std::uint64_t start_ticks, const Connection& c,
                          double now);
  // Claims a credential read of `path` by `pid`, from either reader: false
  // when it was reported within the read window.
  bool claim_read(std::int64_t pid, const std::string& path, double now);

 private:
  base::Mutex mu_;
  RecentKeys live_spawns_ GUARDED_BY(mu_);
  RecentKeys live_connects_ GUARDED_BY(mu_);
  RecentKeys poll_connects_ GUARDED_BY(mu_);
  RecentKeys reads_ GUARDED_BY(mu_);
};

}  // namespace bastrel::detector
