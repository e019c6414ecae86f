#pragma once
// Names the far end of a connection: what the resolver log says the process
// resolved (the tailer), else a cached answer, else a reverse lookup, bounded
// in time. Addresses met together are looked up in one batch. Used by the
// poll thread and the live reader alike; the cache has a lock of its own and
// no lookup runs under it.

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "chain_detector/dns_log_tailer.h"

namespace bastrel::platform {
class ReverseDns;
}  // namespace bastrel::platform

namespace bastrel::detector {

// Entries of the reverse-DNS cache before it is halved.
inline constexpr std::size_t DNS_CACHE_MAX = 4096;
// Time limit of one reverse lookup, and of one batch of them: the addresses
// a tick (or a run of live connect records) meets are looked up together.
inline constexpr std::chrono::milliseconds REVERSE_LOOKUP_LIMIT{500};

// Names of remote addresses by address; nullopt for none.
using DnsNames = std::unordered_map<std::string, std::optional<std::string>>;

class ConnectionNaming {
 public:
  // Null `reverse_dns`: the system resolver. With `dns_log_path` the
  // resolver log is tailed (not yet started); a tailer that cannot be made is
  // logged and left out.
  ConnectionNaming(platform::ReverseDns* reverse_dns, std::optional<std::string> dns_log_path);
  ~ConnectionNaming();
  ConnectionNaming(const ConnectionNaming&) = delete;
  ConnectionNaming& operator=(const ConnectionNaming&) = delete;

  // The host name of a remote address: the tailer, then the cache, then a
  // reverse lookup of at most REVERSE_LOOKUP_LIMIT.
  std::optional<std::string> resolve(const std::string& ip);
  // resolve for many addresses at once: each address as resolve would name
  // it, but every address that needs a reverse lookup is looked up in one
  // batch whose whole time is at most REVERSE_LOOKUP_LIMIT. The cache takes
  // what the lookups found (and what they did not) in the order the addresses
  // first come in `ips`.
  DnsNames resolve_batch(const std::vector<std::string>& ips);
  // The name of `ip` when its event is built: the tailer's, else what a batch
  // found for it, else resolve.
  std::optional<std::string> name_for(const std::string& ip, const DnsNames& batch);
  // Whether resolve(ip) would look `ip` up now: the tailer does not name it,
  // the cache does not hold it and it is not in a private range.
  bool needs_reverse_lookup(const std::string& ip) const;
  // Whether the resolver log may still name `ip`: it is tailed, `ip` is not
  // loopback and the tailer does not know it yet.
  bool resolver_log_may_name(const std::string& ip) const;
  // Waits briefly for the tailer to have read the resolver log up to now:
  // a process resolves a name a moment before it connects.
  void catch_up_resolver_log();

  DnsLogTailer* tailer() { return tailer_.get(); }
  std::size_t cache_size() const {
    base::MutexLock lock(mu_);
    return cache_.size();
  }
  // The cached name of `ip`: nullopt when not cached, "" for a cached failure.
  std::optional<std::string> cache_entry(const std::string& ip) const;

 private:
  void cache(const std::string& ip, std::string name);

  platform::ReverseDns* reverse_dns_;
  std::unique_ptr<platform::ReverseDns> own_reverse_dns_;
  std::unique_ptr<DnsLogTailer> tailer_;
  // ip -> name, "" for no name, and the keys in insertion order.
  mutable base::Mutex mu_;
  std::unordered_map<std::string, std::string> cache_ GUARDED_BY(mu_);
  std::deque<std::string> order_ GUARDED_BY(mu_);
};

}  // namespace bastrel::detector
