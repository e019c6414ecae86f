#pragma once
// What each side of the collector has reported already, so that the other
// side does not report it again: the live reader's process starts and
// connections against the poll's, and the credential reads of the file-event
// source against the audit watcher's. Any thread; one lock of its own.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/mutex.h"
#include "chain_detector/process_snapshot.h"

namespace bastrel::detector {

// How many keys a RecentKeys holds at most.
inline constexpr std::size_t RECENT_KEYS_MAX = 65536;
// A key added again within this many seconds of its last addition keeps that
// addition's time: a process start is added by its fork and again by its
// exec a moment later, and one entry serves both.
inline constexpr double RECENT_KEYS_READD_SLACK_SECONDS = 1.0;

// Keys remembered for a while (from their last addition); bounded in count and
// age.
template <typename Key, typename Hash = std::hash<Key>>
class RecentKeys {
 public:
  explicit RecentKeys(double max_age_seconds) : max_age_(max_age_seconds) {}
  void add(const Key& key, double now) {
    expire(now);
    auto [it, fresh] = added_at_.try_emplace(key, now);
    if (!fresh) {
      if (now - it->second < RECENT_KEYS_READD_SLACK_SECONDS) return;
      it->second = now;
    }
    order_.emplace_back(now, key);
    while (order_.size() > RECENT_KEYS_MAX) pop_oldest();
  }
  bool contains(const Key& key, double now) {
    expire(now);
    return added_at_.contains(key);
  }
  // Additions held, each key counted once per time it was remembered anew.
  std::size_t entries() const { return order_.size(); }

 private:
  void expire(double now) {
    while (!order_.empty() && order_.front().first < now - max_age_) pop_oldest();
  }
  // Forgets the oldest addition, and its key unless it was added again since.
  void pop_oldest() {
    const auto& [at, key] = order_.front();
    if (auto found = added_at_.find(key); found != added_at_.end() && found->second == at) {
      added_at_.erase(found);
    }
    order_.pop_front();
  }
  double max_age_;
  std::unordered_map<Key, double, Hash> added_at_;
  std::deque<std::pair<double, Key>> order_;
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
  RecentKeys<ProcessStart, ProcessStartHash> live_spawns_ GUARDED_BY(mu_);
  RecentKeys<std::string> live_connects_ GUARDED_BY(mu_);
  RecentKeys<std::string> poll_connects_ GUARDED_BY(mu_);
  RecentKeys<std::string> reads_ GUARDED_BY(mu_);
};

}  // namespace bastrel::detector
