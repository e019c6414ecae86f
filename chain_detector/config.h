#pragma once
// How a chain is written down: a ChainDefinition with its ordered ChainSteps.
// Definitions are plain data, built once when the library is loaded and never
// changed; the engine interprets them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain_detector/events.h"

namespace bastrel::detector {

inline constexpr double DEFAULT_BUFFER_MAX_AGE_SECONDS = 600.0;
inline constexpr int EMIT_DEDUP_WINDOW_SECONDS = 1800;

inline constexpr char SEVERITY_INFO[] = "info";
inline constexpr char SEVERITY_MEDIUM[] = "medium";
inline constexpr char SEVERITY_HIGH[] = "high";
inline constexpr char SEVERITY_CRITICAL[] = "critical";

// One step of a chain: the predicates one event must satisfy to advance it.
// Regular expressions are searched case-insensitively and count as set only
// when their text is non-empty; a missing field of the event is searched as
// the empty string.
struct ChainStep {
  EventType event_type = EventType::PROCESS_SPAWN;
  std::optional<std::string> process_match;        // found in process_name
  std::optional<std::string> process_not_match;    // not found in process_name
  std::optional<std::string> cmdline_match;        // found in process_cmdline
  std::optional<std::string> path_match;           // found in file_path
  std::optional<std::vector<int>> remote_port_in;  // set even when empty: then admits nothing
  std::optional<std::string> remote_ip_match;      // found in remote_ip
  std::optional<std::string> remote_ip_not_match;  // not found in remote_ip
  std::optional<std::string> dns_host_match;       // found in dns_host
  std::optional<std::string> parent_name_match;    // found in extra["parent_name"]
  // extra key -> pattern found in that extra value; an empty map is not set.
  std::optional<std::map<std::string, std::string>> extra_match;
  // Negative forms for chain files; the built-in library sets none of them.
  std::optional<std::string> cmdline_not_match;      // not found in process_cmdline
  std::optional<std::string> path_not_match;         // not found in file_path
  std::optional<std::string> dns_host_not_match;     // not found in dns_host
  std::optional<std::string> parent_name_not_match;  // not found in extra["parent_name"]
  // extra key -> pattern not found in that extra value; an empty map is not set.
  std::optional<std::map<std::string, std::string>> extra_not_match;
  // file_path must equal exactly the non-empty file_path of the matched event
  // at this index of the partial match.
  std::optional<int> path_must_match_step;
  // Must share lineage with the matched event at this index; replaces the
  // must_be_same_lineage test against the previous event.
  std::optional<int> lineage_must_match_step;
  double min_delay_seconds = 0.0;    // since the previous matched event, inclusive
  double max_delay_seconds = 600.0;  // since the previous matched event, inclusive
  bool must_be_same_lineage = true;  // share lineage with the previous matched event
  std::string label;                 // human-readable; not read by the engine
  int min_repeat_count = 1;          // events needed before moving on; <= 1 means one
};

// Which enforcement levels may kill the root process of a chain's match.
enum class EnforcementClass {
  ANNIHILATION,  // at "annihilation" and at "all"
  ALL,           // at "all" only
  NEVER,         // reported, never killed
};

// "annihilation", "all" or "never".
std::string_view to_string(EnforcementClass value);
std::optional<EnforcementClass> enforcement_class_from_string(std::string_view text);

// Signs of ordinary work that one chain adds to the classifier's own tables,
// for that chain's matches only. Names are compared as the classifier
// compares process names; paths and hosts are fragments searched
// case-insensitively, as in its path and host tables.
struct KnownGood {
  std::vector<std::string> ancestors;         // one signal each
  std::vector<std::string> strong_ancestors;  // alone make the match HARD_SUPPRESS
  std::vector<std::string> paths;
  std::vector<std::string> hosts;

  bool empty() const {
    return ancestors.empty() && strong_ancestors.empty() && paths.empty() && hosts.empty();
  }
  bool operator==(const KnownGood&) const = default;
};

// Optional parts of a ChainDefinition, with their defaults.
struct ChainOptions {
  double time_window_seconds = 600.0;  // longest time from a partial's first event
  int phase = -1;                      // carried, not read
  double severity_weight = 0.8;        // carried, not read
  std::optional<std::string> suppress_if_process_matches;  // carried, not read
  // Unset: the agent decides by its own table of destructive chains.
  std::optional<EnforcementClass> enforcement;
  std::vector<std::string> attack;  // ATT&CK technique ids
  std::optional<KnownGood> known_good;
  std::string source;  // the chain file it was loaded from; empty for code
};

// One chain. Construction fails with std::invalid_argument
// "ChainDefinition {chain_id} has no steps" when `steps` is empty; nothing
// else is validated here (the engine checks the patterns when it is built).
struct ChainDefinition {
  ChainDefinition(std::string chain_id, std::string name, std::string description,
                  std::string physics_violation, std::string severity, std::vector<ChainStep> steps,
                  ChainOptions options = {});

  std::string chain_id;
  std::string name;
  std::string description;
  std::string physics_violation;
  std::string severity;
  std::vector<ChainStep> steps;
  double time_window_seconds = 600.0;
  int phase = -1;
  double severity_weight = 0.8;
  std::optional<std::string> suppress_if_process_matches;
  std::optional<EnforcementClass> enforcement;
  std::vector<std::string> attack;
  std::optional<KnownGood> known_good;
  std::string source;
};

}  // namespace bastrel::detector
