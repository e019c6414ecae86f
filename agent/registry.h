#pragma once
// The pattern registry: known-bad command-line patterns kept in
// registry/patterns.json in the program directory, refreshed from the
// reporting server, and matched against command lines by the process sweep.
//
// Matching is plain substring search after lower-casing (ASCII letters; other
// characters are compared as they are), never a regular expression.
//
// Not thread-safe: the matcher is loaded, reloaded and used on the agent's
// main thread only.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/server_client.h"
#include "base/pyjson.h"

namespace bastrel::agent {

inline constexpr std::chrono::seconds REGISTRY_TIMEOUT{15};

// What a registry entry reports when one of its patterns hits. Made once per
// entry and shared by all of its patterns.
struct PatternEntry {
  base::Json id;  // normally a string; any JSON value is kept as stored
  std::string name;
  std::string severity = "MEDIUM";
  std::string family;

  friend bool operator==(const PatternEntry&, const PatternEntry&) = default;
};

struct CommandPattern {
  std::string text;                          // lower-cased
  std::vector<std::string> requires_source;  // lower-cased; empty: no condition
  std::shared_ptr<const PatternEntry> entry;
};

struct FunctionPattern {
  std::string text;  // "module.function", lower-cased
  std::shared_ptr<const PatternEntry> entry;
};

// One reading of a registry file, with nothing logged.
struct RegistryFile {
  bool found = false;  // the file exists
  // The patterns read; when reading stopped at an error, those read before it.
  std::vector<CommandPattern> command_patterns;
  std::vector<FunctionPattern> function_patterns;
  // Why the file could not be read to its end; none when it was.
  std::optional<std::string> error;
};
RegistryFile read_registry_file(const std::filesystem::path& file);

class PatternMatcher {
 public:
  // Loads program_dir/registry/patterns.json at once. An empty program_dir
  // means the directory of the running executable.
  explicit PatternMatcher(std::filesystem::path program_dir = {});

  // Loads the file again; both lists are rebuilt from scratch. Logs
  // "Registry loaded: …" on success, a WARNING when the file is missing or
  // broken (entries read before the error stay).
  void reload();

  // Entries whose command patterns hit, each once, in the order of first hit.
  std::vector<PatternEntry> match_command(std::string_view command) const;
  // Command-pattern hits, then function-pattern hits, each entry once.
  std::vector<PatternEntry> match_process(std::string_view cmdline) const;

  const std::filesystem::path& registry_file() const { return registry_file_; }
  std::size_t pattern_count() const { return command_patterns.size() + function_patterns.size(); }

  std::vector<CommandPattern> command_patterns;
  std::vector<FunctionPattern> function_patterns;

 private:
  void _load();
  // match_command on a command line already lower-cased.
  std::vector<PatternEntry> match_lowered(const std::string& lowered) const;

  std::filesystem::path registry_file_;
};

// Downloads /api/registry from `server` and, when the reply is a usable
// registry different from the stored file, replaces `registry_file` with the
// reply's bytes (written to "patterns.json.tmp", flushed to disk and renamed
// over the file, so the file is always one complete document). True only when
// a new file was written. No request is made without a URL and a key. Every
// failure is logged once and leaves the stored file as it was.
bool pull_registry(const ServerClient& server, const std::filesystem::path& registry_file,
                   std::chrono::milliseconds timeout = REGISTRY_TIMEOUT);

// The agent's registry refresh: pulls, and after a successful pull reloads the
// matcher and logs "Patterns reloaded: …". Never throws; an unexpected error
// is logged as "Registry refresh skipped: …" and the old patterns stay.
void refresh_registry(PatternMatcher& matcher, const ServerClient& server);

}  // namespace bastrel::agent
