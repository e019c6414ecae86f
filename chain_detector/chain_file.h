#pragma once
// Chain files: chains written as YAML (chains/README.md is the reference),
// read into the ChainDefinitions the engine runs.
//
// The built-in library is one such file, compiled into the programs; an
// operator's files are loaded after it, in the order given. A file with any
// error is refused whole, and everything else still loads: the caller gets
// the chains that loaded and a report per file, and decides what to log.
//
// Every problem is reported as "FILE:LINE: FIELD: PROBLEM", FIELD being the
// path of the offending field inside the file, such as
// "chains[2].steps[0].path_match".
//
// Stateless functions; safe from any thread.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "chain_detector/config.h"

namespace bastrel::base {
class Logger;
}

namespace bastrel::detector {

// The name under which the built-in library's problems and chains are named.
inline constexpr std::string_view BUILTIN_CHAIN_FILE = "builtin.yaml";

// The text of chains/builtin.yaml, as compiled into the program.
std::string_view builtin_chain_text();

// A disable entry of a chain file, applied once everything is loaded.
struct ChainDisable {
  std::string chain_id;
  std::string file;
  int line = 0;
  std::string field;  // "disable[i]"
};

// One chain file's text, read and checked on its own.
struct ParsedChainFile {
  std::vector<ChainDefinition> chains;  // in file order; empty when errors is not
  std::vector<int> chain_lines;         // line of each chain's id
  std::vector<ChainDisable> disables;
  struct Include {
    std::string path;
    int line = 0;
    std::string field;  // "include[i]"
  };
  std::vector<Include> includes;
  std::vector<std::string> errors;  // "FILE:LINE: FIELD: PROBLEM"
};

// Parses and checks one file's text. `file` names it in messages and in each
// chain's `source`. With `builtin` the rules of the built-in library apply:
// ATT&CK ids are optional and the enforcement class must be stated; an
// operator's file needs ATT&CK ids and its chains default to "never".
ParsedChainFile parse_chain_file(std::string_view text, const std::string& file,
                                 bool builtin = false);

// What became of one file (or of a chains directory that was refused).
struct ChainFileReport {
  std::string path;
  bool refused = false;
  std::size_t chains = 0;  // chains it added
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
};

struct DisabledChain {
  std::string chain_id;
  std::string file;  // the file whose disable named it
};

struct ChainSet {
  std::vector<ChainDefinition> chains;  // built-in first, then by file; disabled ones left out
  std::size_t builtin_chains = 0;       // of the built-in library, before disabling
  std::vector<DisabledChain> disabled;  // in the order the disables were read
  std::vector<ChainFileReport> files;   // in load order, includes after their file

  // Whether no file was refused.
  bool all_loaded() const;
};

struct ChainLoadOptions {
  // The agent's rule: a chain file can switch detections off, so a file or
  // chains directory that a user other than root or this process's own user
  // could change (owned by another user, or writable by group or others) is
  // refused.
  bool require_trusted_files = false;
};

// The built-in library, then each path in order: a file, or a directory
// whose *.yaml files (not in sub-directories, not hidden) load in name
// order. Each file's includes load right after it. Disables are applied
// last, to chains loaded from anywhere. Never throws for a bad file.
ChainSet load_chain_set(const std::vector<std::filesystem::path>& paths,
                        const ChainLoadOptions& options = {});

// What a program says about a chain set at start: one ERROR line per refused
// file (its first error, and how many more), one WARNING per warning and per
// disabled chain, one INFO line per file loaded; in load order.
struct ChainSetMessage {
  enum class Level { INFO, WARNING, ERROR };
  Level level = Level::INFO;
  std::string text;
};
std::vector<ChainSetMessage> describe_chain_set(const ChainSet& set);

// "INFO", "WARNING" or "ERROR".
std::string_view to_string(ChainSetMessage::Level level);

// Logs describe_chain_set's lines at their levels.
void log_chain_set(const ChainSet& set, base::Logger& log);

}  // namespace bastrel::detector
