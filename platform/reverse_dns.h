#pragma once
// Reverse (PTR) lookups of an address, each with its own time limit. No
// process-wide resolver setting is read-modified-written: the limit belongs to
// the one lookup. Thread-safe: lookups are independent.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace bastrel::platform {

class ReverseDns {
 public:
  virtual ~ReverseDns() = default;
  // The primary host name of `ip` (IPv4 or IPv6 text form), or nullopt when
  // the address is not valid, has no name, or no answer came within `limit`.
  virtual std::optional<std::string> lookup(const std::string& ip,
                                            std::chrono::milliseconds limit) = 0;
};

// Asks the system's configured name servers, or, when `servers` is given, those
// servers instead ("127.0.0.1:5353,[::1]:53" form).
std::unique_ptr<ReverseDns> make_reverse_dns(const std::string& servers = "");

}  // namespace bastrel::platform
