#pragma once
// Reverse (PTR) lookups of addresses, alone or many at once, each call with
// its own time limit. No process-wide resolver setting is read-modified-
// written: the limit belongs to the one call. A batch asks all its questions
// at the same time, so that its limit bounds the whole batch rather than each
// address. Thread-safe: calls are independent.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bastrel::platform {

class ReverseDns {
 public:
  virtual ~ReverseDns() = default;
  // The primary host name of each of `ips` (IPv4 or IPv6 text form), in the
  // same order: nullopt for an address that is not valid, has no name, or was
  // not answered within `limit`, which bounds the whole call. The questions
  // run concurrently; an address given more than once is asked once.
  virtual std::vector<std::optional<std::string>> lookup_batch(const std::vector<std::string>& ips,
                                                               std::chrono::milliseconds limit) = 0;
  // One address: a batch of one.
  virtual std::optional<std::string> lookup(const std::string& ip,
                                            std::chrono::milliseconds limit) {
    return lookup_batch({ip}, limit).front();
  }
};

// Asks the system's configured name servers, or, when `servers` is given, those
// servers instead ("127.0.0.1:5353,[::1]:53" form).
std::unique_ptr<ReverseDns> make_reverse_dns(const std::string& servers = "");

}  // namespace bastrel::platform
