#pragma once
// The processes the agent never touches: the process sweep skips them and
// enforcement never signals them.

#include <array>
#include <string_view>

namespace bastrel::agent {

// Matched as case-sensitive substrings of a process name, so "mdworker"
// also covers "mdworker_shared" and "mds" covers "mdsync".
inline constexpr std::array<std::string_view, 15> EXCLUDE_PROCESSES = {
    "mds",         "configd",      "launchd",      "notifyd",          "syslogd",
    "mdworker",    "Spotlight",    "korvane",      "varnel_beta",      "kernel_task",
    "loginwindow", "varnel_agent", "WindowServer", "diskarbitrationd", "CoreServicesUIAgent",
};

// True when any EXCLUDE_PROCESSES entry occurs in `process_name`.
constexpr bool is_excluded_process(std::string_view process_name) {
  for (std::string_view entry : EXCLUDE_PROCESSES) {
    if (process_name.find(entry) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace bastrel::agent
