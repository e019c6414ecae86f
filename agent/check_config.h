#pragma once
// korvane --check-config: what the agent would read from its program
// directory (config.json and registry/patterns.json), read the way the agent
// reads them, reported without starting the agent, contacting a server or
// writing anything. The API key is only ever said to be set or not.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace bastrel::agent {

// Writes the report to `out`, one line each:
//   config: DIR/config.json
//   server URL: URL                (or "none"; the default with an aggregator)
//   API key: set                   (or "not set")
//   registry: DIR/registry/patterns.json: N command + M function patterns
// A file that is absent, or present and unusable, gets a note in parentheses
// after its path instead. For each unusable file one line
// "korvane: error: cannot use PATH: REASON" goes to `err`. `aggregator` is the
// command line's, as the agent would run with it. Returns the exit status: 0,
// or 2 when a file that is present cannot be used.
int check_config(const std::filesystem::path& program_dir,
                 const std::optional<std::string>& aggregator, std::ostream& out,
                 std::ostream& err);

}  // namespace bastrel::agent
