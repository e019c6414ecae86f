#pragma once
// The one place where the collector's process and connection events are
// made, whichever source saw the process or the connection: the poll's
// snapshot diff and the live reader both hand their ProcSnapshot here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain_detector/events.h"
#include "chain_detector/process_snapshot.h"
#include "platform/process_table.h"

namespace bastrel::base {
class Regex;
}  // namespace bastrel::base

namespace bastrel::detector {

// "tcp", "udp" or "raw": the socket_kind of a connection.
std::string_view socket_kind(const platform::SocketInfo& socket);
std::string_view socket_kind(platform::SocketType type);
// An IPv4-mapped IPv6 address names the same IPv4 host: the IPv4 address.
std::string_view plain_ip(std::string_view ip);
// The last part of a path.
std::string base_name(std::string_view path);
// The arguments joined by single blanks, no longer than SNAPSHOT_CMDLINE_MAX
// characters.
std::string join_cmdline(const std::vector<std::string>& argv);

class EventBuilder {
 public:
  // Command lines in events are cut to `cmdline_truncate` characters.
  explicit EventBuilder(std::size_t cmdline_truncate);

  // The drop-directory path a new process runs: its executable, else the
  // first command-line argument that is an absolute path in a drop directory.
  std::optional<std::string> drop_target(std::string_view exe, std::string_view cmdline) const;
  // The events of a process that started: PROCESS_SPAWN, and FILE_EXECUTE
  // when it runs from a drop directory.
  void add_start_events(std::vector<OSEventPtr>& out, const ProcSnapshot& p,
                        std::vector<std::int64_t> lineage, const std::string& parent_name,
                        double now) const;
  // An event of `type` with the acting process filled in.
  OSEvent process_event(EventType type, const ProcSnapshot& p, std::vector<std::int64_t> lineage,
                        double now) const;
  // The NETWORK_CONNECT event of one new connection.
  OSEventPtr connect_event(const ProcSnapshot& p, std::vector<std::int64_t> lineage,
                           const std::string& parent_name, const Connection& c,
                           std::optional<std::string> dns_host, double now) const;

 private:
  const std::size_t cmdline_truncate_;
  std::shared_ptr<const base::Regex> drop_dirs_re_;
};

}  // namespace bastrel::detector
