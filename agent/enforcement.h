#pragma once
// What the agent does with a completed attack chain: report it, and at a
// raised enforcement level kill the chain's root process.
//
// Enforcer is the match handler the chain detector calls (on_chain_match) and
// the root-process kill (kill_root). It reports through the agent's transport
// and reads the level through a callback, so the agent's main thread can
// change the level while detector threads handle matches.
//
// The kill cannot hit the wrong process: the root pid is pinned with a
// process handle (a pidfd) before anything else is looked up, the signal goes
// through that handle, and when the root event carries the process's start
// time the kill is withheld if the pinned process started at another time
// (the pid was reused).
//
// Thread-safe: on_chain_match and kill_root may run on any detector thread;
// the collector serialises them under its engine lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "agent/level.h"
#include "agent/transport.h"
#include "base/pyjson.h"
#include "chain_detector/engine.h"

namespace bastrel::platform {
class ProcessTable;
}

namespace bastrel::agent {

// The chains of the destructive class: at level "annihilation" only these
// are enforced.
inline constexpr std::array<std::string_view, 11> ANNIHILATION_CHAINS = {
    "download_then_execute",
    "ml_process_spawns_shell",
    "web_server_spawns_shell",
    "reverse_shell_connection",
    "credential_read_c2_egress",
    "credential_read_any_egress",
    "install_hook_github_egress",
    "download_write_delay_execute",
    "procfs_environ_harvest_egress",
    "install_hook_github_api_egress",
    "untrusted_fetch_to_skillstore_write",
};

constexpr bool is_annihilation_chain(std::string_view chain_id) {
  for (std::string_view id : ANNIHILATION_CHAINS) {
    if (id == chain_id) return true;
  }
  return false;
}

// The class a match is enforced by: the chain's own when its definition
// states one (every chain loaded from a file does), else the built-in rule:
// the chains above are of the destructive class, every other may be killed
// at "all".
detector::EnforcementClass enforcement_class(std::string_view chain_id,
                                             std::optional<detector::EnforcementClass> stated);

// Matched events copied into a "chain_match" report.
inline constexpr std::size_t REPORTED_MATCHED_EVENTS = 10;

struct EnforcerOptions {
  // Where process names come from; null means the system's process table
  // (and, where the platform has none, names stay empty).
  platform::ProcessTable* process_table = nullptr;
  // The processes never signalled besides pid <= 1; 0 means this process and
  // its current parent.
  int self_pid = 0;
  int parent_pid = 0;
};

class Enforcer {
 public:
  using LevelSource = std::function<Level()>;

  // `transport` must outlive the enforcer.
  Enforcer(EventTransport& transport, LevelSource level, EnforcerOptions options = {});

  // The detector's match callback: reports the match ("chain_match" event and
  // the "CHAIN MATCH:" line) and kills its root process when the level asks
  // for it. Never throws: a failure (the local append of a report) ends the
  // handling of this match with one ERROR line.
  void on_chain_match(const detector::ChainMatch& match) noexcept;
  // The same for a match already in record form. `root_start_ticks` is the
  // root process's start time (clock ticks since boot), 0 when unknown.
  // `enforcement` is the chain's class, when known (see enforcement_class).
  void on_chain_match(
      const base::Json& record, std::uint64_t root_start_ticks = 0,
      std::optional<detector::EnforcementClass> enforcement = std::nullopt) noexcept;

  // Kills the root process named by a match unless a refusal applies.
  // `root_pid` as found in the record (an integer, or text holding one);
  // `match_detail` is the whole record. With `root_start_ticks` != 0 the
  // kill is withheld when the live process started at another time. Throws
  // LocalLogError when the report of a refused-by-permission kill cannot be
  // appended.
  void kill_root(const base::Json& root_pid, std::string_view chain_id,
                 const base::Json& match_detail, std::uint64_t root_start_ticks = 0);

 private:
  // Throws what the transport throws.
  void handle(const base::Json& record, std::uint64_t root_start_ticks,
              std::optional<detector::EnforcementClass> enforcement);

  EventTransport& transport_;
  LevelSource level_;
  platform::ProcessTable* process_table_;
  int self_pid_;
  int parent_pid_;
};

// The start time the root event of `match` recorded for the root process, or
// 0 when the root event is not the root process's or carries none.
std::uint64_t root_start_ticks(const detector::ChainMatch& match);

}  // namespace bastrel::agent
