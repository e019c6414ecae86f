#pragma once
// The policy layer for access to credential files.
//
// check() decides whether a path is a credential path, which of 18 categories
// it belongs to, who accessed it, and whether each accessor is a tool expected
// to touch that category. Unexpected accessors are recorded (detect), recorded
// as would-be kills (shadow) or killed with SIGKILL (enforce). Every decision
// is a GuardEvent: returned, handed to the event callback and logged under
// "varnel.bastrel.chain_detector.credential_guard".
//
// Thread-safe: check() may run on several threads at once; it reads the mode
// and the current working allowlist, which reload_allowlist() replaces whole.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pyjson.h"

namespace bastrel::detector {

class SelfIdentity;

enum class GuardMode { DETECT, SHADOW, ENFORCE };

// "detect", "shadow", "enforce".
std::string_view guard_mode_value(GuardMode mode);
// The mode named by `value`, or nullopt when it is none of the three.
std::optional<GuardMode> parse_guard_mode(std::string_view value);

// One guard decision.
struct GuardEvent {
  double timestamp = 0;  // shared by every event of one check() call
  std::string mode;      // the guard's mode value
  std::string path;      // as passed to check()
  int pid = 0;           // 0 when no accessor was found
  std::string process_name;
  std::string category;  // one of the categories, or "unknown"
  std::string action;    // "detected", "would_kill", "killed", "kill_failed"
  std::string reason;

  // Keys timestamp, mode, path, pid, process_name, category, action, reason.
  base::Json to_dict() const;
};

// Category name -> lower-case process names expected to access it.
using Allowlist = std::map<std::string, std::set<std::string>>;

// The 18 categories and their 97 expected tools.
extern const Allowlist BUILTIN_ALLOWLIST;

// The 18 categories in the order in which they are tried.
const std::vector<std::string>& guard_categories();

// Whether the expanded credential-path pattern matches anywhere in `path`.
bool is_credential_path(std::string_view path);

// The first category whose pattern matches `path`, else "unknown".
std::string classify_category(std::string_view path);

class CredentialGuard {
 public:
  using EventCallback = std::function<void(const GuardEvent&)>;

  // A process that accessed a path: pid and name as found.
  struct Accessor {
    int pid = 0;
    std::string name;
    // When known, the start time that names this very process (see
    // platform/signals.h); a kill refuses a pid that now has another.
    std::optional<std::uint64_t> start_ticks;
  };

  // Throws std::invalid_argument when `mode` is not "detect", "shadow" or
  // "enforce". With `self`, accessors that are processes of our own programs
  // are left out of every decision: never reported, never killed.
  explicit CredentialGuard(std::string_view mode = "detect",
                           std::optional<std::string> custom_allowlist_path = std::nullopt,
                           EventCallback event_callback = nullptr, SelfIdentity* self = nullptr);

  // The decision for one observed access. A pid > 0 names the accessor (with
  // its name, "<unknown>" when empty); otherwise the accessors are looked for
  // among the processes that have the path open.
  // `start_ticks`, when known, names the very process, for a kill.
  std::vector<GuardEvent> check(const std::string& path, std::optional<int> pid = std::nullopt,
                                std::optional<std::string> proc_name = std::nullopt,
                                std::optional<std::uint64_t> start_ticks = std::nullopt);

  // Rebuilds the working allowlist from the built-in one and the given file
  // (built-in only without a path).
  void reload_allowlist(std::optional<std::string> custom_path = std::nullopt);

  // {"mode": ..., "categories": n, "total_allowed_procs": n}.
  base::Json stats() const;

  GuardMode mode() const { return mode_; }
  // A copy of the working allowlist.
  Allowlist allowlist() const;

  // Processes (pid, name) that have `path` open, compared as plain strings.
  static std::vector<Accessor> find_accessors(const std::string& path);
  // SIGKILL through a process handle, once the pinned process is confirmed to
  // be the accessor (same start time when given, a name that begins with
  // `proc_name`); logs the outcome; true when sent.
  static bool kill_process(int pid, const std::string& proc_name,
                           std::optional<std::uint64_t> start_ticks = std::nullopt);

 private:
  std::shared_ptr<const Allowlist> current_allowlist() const;

  const GuardMode mode_;
  const EventCallback event_callback_;
  SelfIdentity* const self_;
  mutable std::mutex allowlist_mu_;  // guards allowlist_ (the pointer, not its contents)
  std::shared_ptr<const Allowlist> allowlist_;
};

}  // namespace bastrel::detector
