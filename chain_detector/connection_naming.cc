#include "chain_detector/connection_naming.h"

#include <exception>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "chain_detector/event_builder.h"
#include "platform/reverse_dns.h"

namespace bastrel::detector {
namespace {

base::Logger& log() { return base::detector_logger("collector"); }

// How long a live connection waits for the resolver log to be read up to
// now: the process resolved the name a moment before it connected.
constexpr std::chrono::milliseconds RESOLVER_LOG_CATCH_UP{50};

// Addresses never looked up: loopback and the private ranges, with every
// 172. address counted among them.
bool in_private_range(std::string_view ip) {
  return ip.starts_with("127.") || ip.starts_with("10.") || ip.starts_with("192.168.") ||
         ip.starts_with("172.");
}

}  // namespace

ConnectionNaming::ConnectionNaming(platform::ReverseDns* reverse_dns,
                                   std::optional<std::string> dns_log_path)
    : reverse_dns_(reverse_dns) {
  if (reverse_dns_ == nullptr) {
    own_reverse_dns_ = platform::make_reverse_dns();
    reverse_dns_ = own_reverse_dns_.get();
  }
  if (dns_log_path) {
    try {
      tailer_ = std::make_unique<DnsLogTailer>(std::move(*dns_log_path));
    } catch (const std::exception& e) {
      log().warn("DnsLogTailer construction failed: {}", e.what());
    }
  }
}

ConnectionNaming::~ConnectionNaming() = default;

std::optional<std::string> ConnectionNaming::cache_entry(const std::string& ip) const {
  base::MutexLock lock(mu_);
  auto it = cache_.find(ip);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void ConnectionNaming::cache(const std::string& ip, std::string name) {
  base::MutexLock lock(mu_);
  auto [it, inserted] = cache_.insert_or_assign(ip, std::move(name));
  if (inserted) order_.push_back(ip);
  // The cap holds for every entry, failures and private addresses included:
  // otherwise a stream of distinct unnamed addresses would grow the cache
  // without bound.
  if (cache_.size() > DNS_CACHE_MAX) {
    std::size_t drop = cache_.size() / 2;
    for (std::size_t i = 0; i < drop; ++i) {
      cache_.erase(order_.front());
      order_.pop_front();
    }
  }
}

bool ConnectionNaming::needs_reverse_lookup(const std::string& ip) const {
  if (ip.empty()) return false;
  if (tailer_) {
    auto name = tailer_->lookup(ip);
    if (name && !name->empty()) return false;
  }
  if (cache_entry(ip)) return false;
  return !in_private_range(ip);
}

bool ConnectionNaming::resolver_log_may_name(const std::string& ip) const {
  const std::string_view plain = plain_ip(ip);
  return tailer_ && !plain.starts_with("127.") && plain != "::1" && !tailer_->lookup(ip);
}

void ConnectionNaming::catch_up_resolver_log() {
  if (tailer_) tailer_->catch_up(RESOLVER_LOG_CATCH_UP);
}

std::optional<std::string> ConnectionNaming::resolve(const std::string& ip) {
  return resolve_batch({ip}).at(ip);
}

DnsNames ConnectionNaming::resolve_batch(const std::vector<std::string>& ips) {
  DnsNames names;
  // The addresses neither the tailer nor the cache names, in the order they
  // first come; the cache takes them in that order once the batch is done.
  std::vector<std::string> unnamed;
  std::vector<std::string> ask;
  for (const std::string& ip : ips) {
    auto [entry, first] = names.try_emplace(ip);
    if (!first || ip.empty()) continue;
    if (tailer_) {
      auto name = tailer_->lookup(ip);
      if (name && !name->empty()) {
        entry->second = std::move(name);
        continue;
      }
    }
    if (std::optional<std::string> cached = cache_entry(ip)) {
      if (!cached->empty()) entry->second = std::move(cached);
      continue;
    }
    unnamed.push_back(ip);
    if (!in_private_range(ip)) ask.push_back(ip);
  }

  std::vector<std::optional<std::string>> found;
  if (!ask.empty()) {
    // One batch, no lock held: its limit bounds all of it.
    try {
      found = reverse_dns_->lookup_batch(ask, REVERSE_LOOKUP_LIMIT);
    } catch (const std::exception&) {
      found.clear();
    }
  }
  found.resize(ask.size());

  // A private address is cached as unnamed, as is a lookup that found nothing.
  std::size_t next = 0;
  for (const std::string& ip : unnamed) {
    std::optional<std::string>& name = names[ip];
    if (!in_private_range(ip)) {
      std::optional<std::string>& got = found[next++];
      if (got && !got->empty()) name = std::move(got);
    }
    cache(ip, name ? *name : std::string());
  }
  return names;
}

std::optional<std::string> ConnectionNaming::name_for(const std::string& ip,
                                                      const DnsNames& batch) {
  if (ip.empty()) return std::nullopt;
  // The tailer may have read the name since the batch was made.
  if (tailer_) {
    auto name = tailer_->lookup(ip);
    if (name && !name->empty()) return name;
  }
  if (auto it = batch.find(ip); it != batch.end()) return it->second;
  return resolve(ip);
}

}  // namespace bastrel::detector
