#pragma once
// The process sweep: lists every running process with the system's own
// listing tool, skips the protected ones (EXCLUDE_PROCESSES) and matches each
// command line against the pattern registry. It only reports; it never kills.
//
// Runs on the agent's main thread; holds no state of its own.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.h"
#include "base/pyjson.h"

namespace bastrel::agent {

inline constexpr std::chrono::seconds SWEEP_LISTING_TIMEOUT{10};
inline constexpr std::size_t SWEEP_REPORTED_FINDINGS = 20;
inline constexpr std::size_t COMMAND_PREFIX_CHARS = 80;

// One (process, matching entry) pair.
struct Finding {
  std::string pid;             // as the listing printed it
  std::string process;         // last path component of the command line's first word
  std::string command_prefix;  // first 80 characters of the command line
  base::Json pattern_id;
  std::string pattern_name;
  std::string severity;
  std::string family;

  // {pid, process, command_prefix, pattern_id, pattern_name, severity, family}
  base::Json to_dict() const;
};

// The listing command for a system named as uname names it ("Darwin",
// "Linux", "Windows").
std::vector<std::string> listing_command(std::string_view system_name);

struct SweepOptions {
  // Empty: the listing command of the running system.
  std::vector<std::string> listing;
  std::chrono::milliseconds timeout = SWEEP_LISTING_TIMEOUT;
};

// The findings of one listing's output (as the listing tool printed it; bytes
// that are not UTF-8 are replaced), appended to `findings` in line order.
// The first line is the listing's header. Lines are "PID COMMAND"; a command
// line whose process is protected (EXCLUDE_PROCESSES) is skipped.
void scan_listing(const PatternMatcher& matcher, std::string_view listing,
                  std::vector<Finding>& findings);

// Findings from the listing's lines in order. Never throws: a listing that
// cannot be run, runs past its time limit (it is then killed) or fails in
// any other way logs ERROR "Process scan failed: …" and returns what was
// found up to then (usually nothing).
std::vector<Finding> scan_processes(const PatternMatcher& matcher,
                                    const SweepOptions& options = {});

// How the sweep reports: the agent passes its transport's send.
using SendEvent =
    std::function<void(std::string_view event_type, std::string_view severity, base::Json data)>;

// The agent's sweep: scans, then sends one "process_sweep" event (severity "high", the finding
// count and the first 20 findings) and logs "Sweep: {n} findings reported",
// or logs "Sweep: clean". An exception thrown by `send` (the transport's
// local log append failing) reaches the caller.
void run_process_sweep(const PatternMatcher& matcher, const SendEvent& send,
                       const SweepOptions& options = {});

}  // namespace bastrel::agent
