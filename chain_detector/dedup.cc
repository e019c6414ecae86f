#include "chain_detector/dedup.h"

#include <algorithm>

#include "chain_detector/event_builder.h"

namespace bastrel::detector {
namespace {

// One credential read by one process is reported once in this time, whichever
// reader saw it (the audit watcher's own window).
constexpr double READ_REPORT_WINDOW_SECONDS = 5.0;

// How long what one source reported is remembered against a report of the
// other: long enough for a poll to have looked, whatever the interval.
double claim_memory_seconds(double poll_interval) { return std::max(60.0, 5 * poll_interval); }

std::string spawn_key(std::int64_t pid, std::uint64_t start_ticks) {
  return std::to_string(pid) + ':' + std::to_string(start_ticks);
}

std::string connection_key(std::int64_t pid, std::uint64_t start_ticks, const Connection& c) {
  std::string key = spawn_key(pid, start_ticks);
  key += ':';
  key += c.kind;
  key += ':';
  key += plain_ip(c.ip);
  key += ':';
  key += std::to_string(c.port);
  return key;
}

std::string read_key(std::int64_t pid, const std::string& path) {
  return std::to_string(pid) + ':' + path;
}

// Claims `key` in `mine` unless `theirs` holds it.
bool claim(RecentKeys<std::string>& mine, RecentKeys<std::string>& theirs, const std::string& key,
           double now) {
  if (theirs.contains(key, now)) return false;
  mine.add(key, now);
  return true;
}

}  // namespace

ReportedKeys::ReportedKeys(double poll_interval_seconds)
    : live_spawns_(claim_memory_seconds(poll_interval_seconds)),
      live_connects_(claim_memory_seconds(poll_interval_seconds)),
      poll_connects_(claim_memory_seconds(poll_interval_seconds)),
      reads_(READ_REPORT_WINDOW_SECONDS) {}

void ReportedKeys::add_live_spawn(std::int64_t pid, std::uint64_t start_ticks, double now) {
  base::MutexLock lock(mu_);
  live_spawns_.add(ProcessStart{pid, start_ticks}, now);
}

bool ReportedKeys::live_spawned(std::int64_t pid, std::uint64_t start_ticks, double now) {
  base::MutexLock lock(mu_);
  return live_spawns_.contains(ProcessStart{pid, start_ticks}, now);
}

bool ReportedKeys::claim_live_connect(std::int64_t pid, std::uint64_t start_ticks,
                                      const Connection& c, double now) {
  const std::string key = connection_key(pid, start_ticks, c);
  base::MutexLock lock(mu_);
  return claim(live_connects_, poll_connects_, key, now);
}

bool ReportedKeys::claim_poll_connect(std::int64_t pid, std::uint64_t start_ticks,
                                      const Connection& c, double now) {
  const std::string key = connection_key(pid, start_ticks, c);
  base::MutexLock lock(mu_);
  return claim(poll_connects_, live_connects_, key, now);
}

bool ReportedKeys::claim_read(std::int64_t pid, const std::string& path, double now) {
  const std::string key = read_key(pid, path);
  base::MutexLock lock(mu_);
  return claim(reads_, reads_, key, now);
}

}  // namespace bastrel::detector
