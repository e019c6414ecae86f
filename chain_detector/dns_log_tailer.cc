/*
 * Follows the local resolver's log on a background thread and keeps a bounded map from address to
 * the last name answered with it. start() launches run(), which waits for the log to exist and
 * calls follow(); each line read there goes through process_line() to store(), and lookup() reads
 * the result from other threads. The map, the thread handle and the end-of-thread signal each have
 * their own mutex. After a read error the thread reopens the log and carries on until a stop is
 * requested.
 */
#include "chain_detector/dns_log_tailer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "platform/file_status.h"
#include "platform/log_follower.h"
#include "platform/thread.h"

namespace bastrel::detector {
namespace {

base::Logger& log() { return base::detector_logger("dns_log_tailer"); }

// Compiled once, on first use, and then shared; initialising a local static is safe when several
// threads get here together.
const base::Regex& reply_re() {
  static const auto re = base::Regex::compile(REPLY_RE, base::kNoFlags);
  return *re;
}

const base::Regex& ipv4_re() {
  static const auto re = base::Regex::compile(IPV4_RE, base::kNoFlags);
  return *re;
}

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

// Trailing white space as Python's str.rstrip() sees it.
std::string_view rstrip(std::string_view s) {
  std::string_view stripped = base::py_strip(s);
  if (stripped.empty()) return stripped;
  // py_strip also removed leading space; keep it, only the tail matters here.
  std::size_t end = static_cast<std::size_t>(stripped.data() - s.data()) + stripped.size();
  // For " a " the stripped view starts at offset 1 with length 1, so the end is 2 and " a" is
  // returned.
  return s.substr(0, end);
}

}  // namespace

DnsLogTailer::DnsLogTailer(std::string log_path, double poll_interval, double ttl_seconds,
                           std::size_t max_entries, base::Clock& clock)
    : log_path_(std::move(log_path)),
      poll_interval_(poll_interval),
      ttl_seconds_(ttl_seconds),
      max_entries_(max_entries),
      clock_(clock) {}

DnsLogTailer::~DnsLogTailer() {
  // Joining with thread_mu_ held cannot deadlock, because run() never takes that mutex. Unlike
  // stop(), this wait has no time limit.
  base::MutexLock lock(thread_mu_);
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool DnsLogTailer::looks_like_ip(std::string_view text) {
  if (ipv4_re().search(text)) return true;
  if (text.find(':') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':';
  });
}

void DnsLogTailer::process_line(std::string_view line) {
  auto m = reply_re().search_match(line);
  if (!m || m->groups.size() < 3 || !m->groups[1] || !m->groups[2]) return;
  const std::string& ip = *m->groups[2];
  // The pattern's answer part accepts bare hex letters, so a word like "cafe" gets this far and is
  // refused here for lack of a colon.
  if (!looks_like_ip(ip)) return;
  std::string name = *m->groups[1];
  if (name.empty() || name == "." || name == "<root>") return;
  while (!name.empty() && name.back() == '.') name.pop_back();
  store(ip, std::move(name));
}

// Adds or refreshes one address. A refresh replaces the name and time but keeps the original order
// number. Going over the limit drops the older half: with 8192 allowed, the 8193rd entry removes
// 4096 and leaves 4097.
void DnsLogTailer::store(std::string ip, std::string name) {
  const double now = clock_.now();
  base::MutexLock lock(mu_);
  auto it = hosts_by_ip_.find(ip);
  if (it != hosts_by_ip_.end()) {
    it->second.name = std::move(name);
    it->second.stored_at = now;
  } else {
    hosts_by_ip_.emplace(std::move(ip), Entry{std::move(name), now, next_order_++});
  }
  if (hosts_by_ip_.size() <= max_entries_) return;
  // Halve the map at once, oldest first, so the sort runs once per
  // max_entries/2 new addresses.
  std::vector<std::pair<std::pair<double, std::uint64_t>, const std::string*>> by_age;
  by_age.reserve(hosts_by_ip_.size());
  for (const auto& [key, entry] : hosts_by_ip_) {
    by_age.push_back({{entry.stored_at, entry.order}, &key});
  }
  const std::size_t drop = by_age.size() / 2;
  // A full sort is not needed: this only places the entries to drop, in no particular order, ahead
  // of the rest.
  std::nth_element(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(drop),
                   by_age.end());
  // The keys are copied because by_age points into the map's own nodes, which the erasing
  // destroys.
  std::vector<std::string> doomed;
  doomed.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) doomed.push_back(*by_age[i].second);
  for (const std::string& key : doomed) hosts_by_ip_.erase(key);
}

std::optional<std::string> DnsLogTailer::lookup(std::string_view ip) {
  if (ip.empty()) return std::nullopt;
  const double now = clock_.now();
  base::MutexLock lock(mu_);
  auto it = hosts_by_ip_.find(std::string(ip));
  if (it == hosts_by_ip_.end()) return std::nullopt;
  // An entry exactly as old as the TTL is still returned. Lookups do not renew the age; only a new
  // answer does.
  if (now - it->second.stored_at > ttl_seconds_) {
    hosts_by_ip_.erase(it);
    return std::nullopt;
  }
  return it->second.name;
}

// Includes expired entries that no lookup has removed yet.
std::size_t DnsLogTailer::size() const {
  base::MutexLock lock(mu_);
  return hosts_by_ip_.size();
}

void DnsLogTailer::catch_up(std::chrono::milliseconds limit) { catch_up_.request(limit); }

void DnsLogTailer::start() {
  base::MutexLock lock(thread_mu_);
  if (alive_.load()) return;
  // A thread that ended after stop() is still joinable, so it is collected here before a new one
  // takes its place.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  // Set before the thread exists, so that run() clearing it at its end cannot be overwritten by a
  // late true.
  alive_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  log().info("DnsLogTailer started — watching {}", log_path_);
}

void DnsLogTailer::stop() {
  {
    base::MutexLock lock(thread_mu_);
    // Only asks; the join is left to the next start() or the destructor, so a slow thread cannot
    // hold the caller beyond the wait below.
    thread_.request_stop();
  }
  {
    std::unique_lock lock(alive_mu_);
    alive_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return !alive_.load(); });
  }
  log().info("DnsLogTailer stopped");
}

void DnsLogTailer::run(std::stop_token stop) {
  platform::set_current_thread_name("dns-log-tailer");
  try {
    if (!platform::path_exists(log_path_)) {
      log().warn("DNS log not found: {} — tailer idle until it appears; collector uses reverse PTR",
                 log_path_);
    }
    while (!stop.stop_requested()) {
      if (!platform::path_exists(log_path_)) {
        clock_.sleep_for(seconds(2.0), stop);
        continue;
      }
      try {
        follow(stop);
      } catch (const std::exception& e) {
        log().warn("DnsLogTailer error: {} — retry 5s", e.what());
        clock_.sleep_for(seconds(5.0), stop);
      }
    }
  } catch (...) {
    // Only logging can throw here; the thread ends quietly.
  }
  {
    // The flag is atomic, yet it is cleared under the mutex so that stop() cannot miss the
    // notification between testing the flag and going to sleep.
    std::lock_guard lock(alive_mu_);
    alive_ = false;
  }
  alive_cv_.notify_all();
}

void DnsLogTailer::follow(std::stop_token stop) {
  platform::LogFollower follower(log_path_);
  // Answers logged before this point are not read, including those written during the pause after
  // an error.
  follower.open(platform::LogFollower::OpenAt::kEnd);
  auto on_line = [this](std::string_view raw) {
    const std::string text = base::utf8_replace_invalid(raw);
    process_line(rstrip(text));
  };

  // A stop ends a sleep as a catch_up() does.
  std::stop_callback wake_on_stop(stop, [this] { catch_up_.interrupt(); });
  // Clears the reading state on return and on exceptions alike, so catch_up() does not wait for a
  // thread that has left the log.
  struct NotReading {
    base::CatchUp& catch_up;
    ~NotReading() { catch_up.set_reading(false); }
  } not_reading_at_end{catch_up_};
  while (!stop.stop_requested()) {
    // Taken before reading, so a request that arrives during the read is not counted as served by
    // it.
    const std::uint64_t serving = catch_up_.pass_start();
    follower.read_lines(on_line);
    if (!follower.at_end()) continue;
    std::optional<std::stop_token> wake = catch_up_.pass_end(serving, stop);
    if (!wake) continue;  // asked again meanwhile: read again
    clock_.sleep_for(seconds(poll_interval_), *wake);
    // Truncated, or replaced by another file: the follower goes on from the
    // start of what is there now (after the rest of a replaced file).
    if (follower.follow_replacement(on_line) != platform::LogFollower::Change::kNone) {
      log().info("DNS log rotated — reopening");
    }
  }
}

}  // namespace bastrel::detector
