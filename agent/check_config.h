#pragma once
// korvane --check-config: what the agent would read from its program
// directory (config.json and registry/patterns.json), read the way the agent
// reads them, reported without starting the agent, contacting a server or
// writing anything. The API key is only ever said to be set or not.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace bastrel::agent {

// Writes the report to `out`, one line each:
//   config: DIR/config.json
//   server URL: URL                (or "none"; the default with an aggregator)
//   API key: set                   (or "not set")
//   registry: DIR/registry/patterns.json: N command + M function patterns
//   chain file: PATH: N chains        (one per file of `chain_paths`, "(refused)" instead)
//   chain disabled: ID (by PATH)      (one per disabled chain)
//   chains: N running (B built in, F from files, D disabled)
// A file that is absent, or present and unusable, gets a note in parentheses
// after its path instead. For each unusable file one line
// "korvane: error: cannot use PATH: REASON" goes to `err`, and for a refused
// chain file one line "korvane: error: " + each of its problems; warnings
// about chain files go there as "korvane: warning: ...". Chain files load as
// the agent loads them, under its rule on who may change them. `aggregator`
// is the command line's, as the agent would run with it. Returns the exit
// status: 0, or 2 when a file that is present cannot be used or a chain file
// is refused.
int check_config(const std::filesystem::path& program_dir,
                 const std::optional<std::string>& aggregator, std::ostream& out, std::ostream& err,
                 const std::vector<std::filesystem::path>& chain_paths = {});

}  // namespace bastrel::agent
