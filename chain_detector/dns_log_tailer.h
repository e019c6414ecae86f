#pragma once
// Names connections by the host the program asked for. A reverse lookup of
// an address gives the provider's machine name, which hides a hostile
// endpoint hosted on a trusted provider; the local caching resolver's query
// log says which name was answered with which address. DnsLogTailer reads
// that log as it grows, on a thread of its own ("dns-log-tailer"), and
// remembers for each address the last name it was given for, for a while.
//
// Thread-safe: lookup() may be called from any thread while the tail thread
// stores answers; the map has its own lock, and no other lock is taken while
// it is held.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/catch_up.h"
#include "base/clock.h"
#include "base/mutex.h"

namespace bastrel::detector {

// An upstream reply or a cached answer: the queried name and the answer.
inline constexpr std::string_view REPLY_RE =
    R"(\b(?:reply|cached)\s+(?P<name>\S+)\s+is\s+(?P<ip>[0-9a-fA-F:.]+)\b)";
inline constexpr std::string_view IPV4_RE = R"(\A\d{1,3}(?:\.\d{1,3}){3}\Z)";

inline constexpr std::string_view DEFAULT_DNS_LOG_PATH = "/var/log/dnsmasq.log";

class DnsLogTailer {
 public:
  explicit DnsLogTailer(std::string log_path = std::string(DEFAULT_DNS_LOG_PATH),
                        double poll_interval = 0.5, double ttl_seconds = 900.0,
                        std::size_t max_entries = 8192, base::Clock& clock = base::system_clock());
  // Ends the tail thread (without the stop log line) and waits for it.
  ~DnsLogTailer();
  DnsLogTailer(const DnsLogTailer&) = delete;
  DnsLogTailer& operator=(const DnsLogTailer&) = delete;

  // Starts the tail thread unless one is running.
  void start();
  // Asks the tail thread to end and waits for it up to 5 seconds.
  void stop();

  // The host name last resolved to `ip`, unless older than the TTL (an
  // expired entry is removed). Cheap: one map access under a short lock.
  std::optional<std::string> lookup(std::string_view ip);

  // Asks the tail thread to read what the log holds now and waits until it
  // has, at most `limit`: a connection made right after its name was
  // resolved is named although the thread was between two polls of the file.
  // Returns at once when the thread is not following a log.
  void catch_up(std::chrono::milliseconds limit);

  // One line of the log, as the tail thread handles it: an answer that names
  // an address is stored. Other lines are ignored.
  void process_line(std::string_view line);

  // Four dot-separated groups of 1-3 digits, or hex digits and colons with at
  // least one colon. IPv4-mapped IPv6 forms ("::ffff:192.0.2.1") are refused.
  static bool looks_like_ip(std::string_view text);

  const std::string& log_path() const { return log_path_; }
  std::size_t size() const;
  bool running() const { return alive_.load(); }

 private:
  struct Entry {
    std::string name;
    double stored_at;
    std::uint64_t order;  // first insertion; breaks ties between equal times
  };

  void store(std::string ip, std::string name);
  void run(std::stop_token stop);
  // Reads what is appended to the log from now on, through truncations and
  // rotations, until stop is requested. Throws when the log cannot be opened
  // or read.
  void follow(std::stop_token stop);

  const std::string log_path_;
  const double poll_interval_;
  const double ttl_seconds_;
  const std::size_t max_entries_;
  base::Clock& clock_;

  mutable base::Mutex mu_;
  std::unordered_map<std::string, Entry> hosts_by_ip_ GUARDED_BY(mu_);
  std::uint64_t next_order_ GUARDED_BY(mu_) = 0;

  base::CatchUp catch_up_;  // the tail thread reads on request while following the log

  base::Mutex thread_mu_;  // start/stop from any thread
  std::mutex alive_mu_;    // with alive_cv_: waiting for the thread to end
  std::condition_variable alive_cv_;
  std::atomic<bool> alive_{false};
  std::jthread thread_ GUARDED_BY(thread_mu_);  // last: joined before the state above goes
};

}  // namespace bastrel::detector
