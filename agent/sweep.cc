/*
 * Runs the system's process listing and turns each match of a command line against the registry
 * into a Finding. run_process_sweep calls scan_processes, which runs the tool and absorbs
 * failures, and that calls scan_listing, which does the parsing. Findings travel back in a vector,
 * from which one event is built for the caller's send function.
 */
#include "agent/sweep.h"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/protected_processes.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/child_process.h"
#include "platform/host.h"

namespace bastrel::agent {
namespace {

// Splits `s` at its first run of white space: {before, after}. Nothing when
// it holds no white space. `s` is valid UTF-8.
std::optional<std::pair<std::string_view, std::string_view>> split_first_space(std::string_view s) {
  // utf8_next moves its index past the character it returns, so `at` keeps the start of the white
  // space and `i` ends behind it. The inner loop peeks with a copy, leaving `after` on the first
  // character that is not a space: "42  ps" has at = 2 and after = 4, giving {"42", "ps"}.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = i;
    if (!base::py_isspace(base::utf8_next(s, i))) continue;
    std::size_t after = i;
    while (after < s.size()) {
      std::size_t next = after;
      if (!base::py_isspace(base::utf8_next(s, next))) break;
      after = next;
    }
    return std::pair{s.substr(0, at), s.substr(after)};
  }
  return std::nullopt;
}

// The last path component of the command line's first word.
std::string process_name(std::string_view command) {
  // The first word is cut off before the search for "/", so a slash in an argument is not taken
  // for the path's: "/opt/tool --in /b" gives "tool", not "b".
  std::string_view word = command;
  if (auto parts = split_first_space(command)) word = parts->first;
  if (auto slash = word.rfind('/'); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  return std::string(word);
}

std::string describe_timeout(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout) {
  // Dividing as a double keeps fractions: 400 ms prints as 0.4 and 10000 ms as 10.
  return fmt::format("{} timed out after {:g} seconds", fmt::join(argv, " "),
                     static_cast<double>(timeout.count()) / 1000.0);
}

}  // namespace

base::Json Finding::to_dict() const {
  return base::Json{{"pid", pid},
                    {"process", process},
                    {"command_prefix", command_prefix},
                    {"pattern_id", pattern_id},
                    {"pattern_name", pattern_name},
                    {"severity", severity},
                    {"family", family}};
}

std::vector<std::string> listing_command(std::string_view system_name) {
  // Any name other than "Windows" gets the ps form.
  if (system_name == "Windows") return {"tasklist", "/v", "/fo", "csv"};
  return {"ps", "axo", "pid,command"};
}

void scan_listing(const PatternMatcher& matcher, std::string_view listing,
                  std::vector<Finding>& findings) {
  // A command line that is not valid UTF-8 is matched with its bad bytes
  // replaced rather than failing the whole listing: one odd process must
  // not hide every other one from the sweep.
  std::string replaced;
  if (!base::is_valid_utf8(listing)) {
    replaced = base::utf8_replace_invalid(listing);
    // From here on the views point into `replaced`, which therefore has to outlive the loop.
    listing = replaced;
  }
  // Stripped before the header is skipped: a blank line at the top would otherwise count as the
  // header, and the real header would be matched as a process.
  std::string_view rest = base::py_strip(listing);
  bool header = true;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // On the last line nl is npos, and npos + 1 wraps to 0, so without this test the same line
    // would come round forever.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    // Padding before the pid would otherwise split into an empty pid. A line with a pid alone has
    // no white space left after the strip and is skipped.
    auto parts = split_first_space(base::py_strip(line));
    if (!parts) continue;
    auto [pid, command] = *parts;
    std::string name = process_name(command);
    if (is_excluded_process(name)) continue;
    // A process gets one finding for each entry it hits. `name` and `pid` are copied, not moved,
    // because the next hit on the same line needs them.
    for (PatternEntry& hit : matcher.match_process(command)) {
      findings.push_back(
          {.pid = std::string(pid),
           .process = name,
           .command_prefix = std::string(base::utf8_prefix(command, COMMAND_PREFIX_CHARS)),
           .pattern_id = std::move(hit.id),
           .pattern_name = std::move(hit.name),
           .severity = std::move(hit.severity),
           .family = std::move(hit.family)});
    }
  }
}

std::vector<Finding> scan_processes(const PatternMatcher& matcher, const SweepOptions& options) {
  // Declared outside the try, so findings added before an exception are still returned.
  std::vector<Finding> findings;
  try {
    std::vector<std::string> argv =
        options.listing.empty() ? listing_command(platform::os_name()) : options.listing;
    platform::ChildResult listing = platform::run_child(argv, {.timeout = options.timeout});
    if (!listing.started) throw std::runtime_error(fmt::format("{}: {}", argv[0], listing.error));
    if (listing.timed_out) throw std::runtime_error(describe_timeout(argv, options.timeout));
    // Reached only when the listing started and kept within its limit; partial output from a
    // timed-out tool is not matched.
    scan_listing(matcher, listing.out, findings);
  } catch (const std::exception& e) {
    base::agent_logger().error("Process scan failed: {}", e.what());
  }
  return findings;
}

void run_process_sweep(const PatternMatcher& matcher, const SendEvent& send,
                       const SweepOptions& options) {
  std::vector<Finding> findings = scan_processes(matcher, options);
  auto& log = base::agent_logger();
  if (findings.empty()) {
    log.info("Sweep: clean");
    return;
  }
  base::Json reported = base::Json::array();
  // Only the list is capped: 23 findings send 20 of them with a finding_count of 23.
  for (std::size_t i = 0; i < findings.size() && i < SWEEP_REPORTED_FINDINGS; ++i) {
    reported.push_back(findings[i].to_dict());
  }
  send("process_sweep", "high",
       base::Json{{"finding_count", findings.size()}, {"findings", std::move(reported)}});
  // Logged after send returns, so a send that throws leaves no line claiming a report.
  log.info("Sweep: {} findings reported", findings.size());
}

}  // namespace bastrel::agent
