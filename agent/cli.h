#pragma once
// The korvane command line.

#include <optional>
#include <string>
#include <vector>

namespace bastrel::agent {

struct CommandLine {
  // kVersion: --version; kCheckConfig: --check-config, which reports what the
  // agent would read from its program directory instead of running it.
  enum class Outcome { kRun, kHelp, kVersion, kCheckConfig, kUsageError };
  Outcome outcome = Outcome::kRun;
  // The aggregator to use: none with --local-only, when omitted or when empty.
  // Set for kRun and kCheckConfig.
  std::optional<std::string> aggregator;
  // --poll-only: the detector polls the process table without live kernel events.
  bool poll_only = false;
  // --chains PATH, in the order given (repeatable): chain files, or
  // directories of *.yaml chain files, loaded after the built-in chains.
  std::vector<std::string> chain_paths;
  std::string message;  // the usage error, for kUsageError
};

// Parses the arguments after the program name. Long options may be
// abbreviated to any unambiguous prefix and take their value either as the
// next argument or after "=". Help and version are acted on when read, so
// they win over whatever follows them.
CommandLine parse_command_line(const std::vector<std::string>& args);

// "usage: korvane [-h] [--version] [--aggregator AGGREGATOR] ...", on two lines.
std::string usage_line();
// The full help text: usage, description and the option help texts.
std::string help_text();

}  // namespace bastrel::agent
