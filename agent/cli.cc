/*
 * Turns the program's arguments into a CommandLine and holds the usage and help texts.
 * parse_command_line walks the arguments once, resolves each long option by exact name or unique
 * prefix, and collects values in local variables. Help, version and malformed options return at
 * once, while unknown arguments are gathered and reported after the loop. The result is filled in
 * only when nothing went wrong, so an early return carries just an outcome and perhaps a message.
 */
#include "agent/cli.h"

#include <array>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace bastrel::agent {

namespace {

// The names include their dashes because they are compared with the argument as typed and printed
// as they are in messages.
constexpr std::string_view kAggregator = "--aggregator";
constexpr std::string_view kLocalOnly = "--local-only";
constexpr std::string_view kPollOnly = "--poll-only";
constexpr std::string_view kHelp = "--help";
constexpr std::string_view kVersion = "--version";
constexpr std::string_view kCheckConfig = "--check-config";
constexpr std::string_view kChains = "--chains";

CommandLine usage_error(std::string message) {
  CommandLine cl;
  cl.outcome = CommandLine::Outcome::kUsageError;
  cl.message = std::move(message);
  return cl;
}

CommandLine outcome_only(CommandLine::Outcome outcome) {
  CommandLine cl;
  cl.outcome = outcome;
  return cl;
}

}  // namespace

// Has no line end after the last line; help_text adds its own before the description.
std::string usage_line() {
  return "usage: korvane [-h] [--version] [--aggregator AGGREGATOR] [--local-only]\n"
         "               [--poll-only] [--check-config] [--chains PATH]";
}

std::string help_text() {
  return usage_line() +
         "\n\n"
         "Varnel Bastrel Beta Agent\n"
         "\n"
         "options:\n"
         "  -h, --help            show this help message and exit\n"
         "  --version             show program's version number and exit\n"
         "  --aggregator AGGREGATOR\n"
         "                        Aggregator address (host:port). Omit for local-only\n"
         "                        mode.\n"
         "  --local-only          Run without aggregator connection\n"
         "  --poll-only           Watch processes by polling the process table only, without\n"
         "                        live kernel process and file events\n"
         "  --check-config        Show what the agent would read from config.json, the\n"
         "                        pattern registry in its program directory and the\n"
         "                        chain files, and exit; status 2 when a file there\n"
         "                        cannot be used or a chain file is refused\n"
         "  --chains PATH         A chain file, or a directory of *.yaml chain files,\n"
         "                        loaded after the built-in chains (repeatable)\n";
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
  std::optional<std::string> aggregator;
  bool local_only = false;
  bool poll_only = false;
  bool check_config = false;
  std::vector<std::string> chain_paths;
  std::vector<std::string> unrecognized;

  // The index also moves inside the body, when an option takes the next argument as its value.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over anything after it, as it is acted on when it is read.
    if (arg == "-h") return outcome_only(CommandLine::Outcome::kHelp);
    // Takes in plain words, short options other than -h, and a bare "--", which has no special
    // meaning here. They are only noted, so a later --help or --version still wins.
    if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
      unrecognized.push_back(arg);
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string> inline_value;
    // Splits at the first "=", so "--aggregator=a=b" has the value "a=b". "--aggregator=" has a
    // value that is present but empty, unlike "--aggregator" alone.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      inline_value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    std::vector<std::string_view> hits;
    for (std::string_view option :
         std::array{kAggregator, kLocalOnly, kPollOnly, kHelp, kVersion, kCheckConfig, kChains}) {
      // An exact name beats prefix matches, so an option stays usable even if a longer one begins
      // with its full name.
      if (option == name) {
        hits = {option};
        break;
      }
      // substr stops at the option's end, so a name longer than the option cannot match. "--chai"
      // fits only --chains, while "--ch" fits --check-config as well and is ambiguous.
      if (option.substr(0, name.size()) == name) hits.push_back(option);
    }
    if (hits.empty()) {
      unrecognized.push_back(arg);
      continue;
    }
    if (hits.size() > 1) {
      return usage_error(
          fmt::format("ambiguous option: {} could match {}", name, fmt::join(hits, ", ")));
    }
    std::string_view option = hits.front();
    if (option == kAggregator) {
      // Without "=", the next argument is the value unless it is longer than one character and
      // starts with a dash. So "" and "-" are accepted, but "--local-only" is not. A repeated
      // option overwrites the earlier value.
      if (inline_value) {
        aggregator = *inline_value;
      } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        aggregator = args[++i];
      } else {
        return usage_error("argument --aggregator: expected one argument");
      }
    } else if (option == kChains) {
      // Follows the same value rule as --aggregator, but each use appends a path, so the order
      // given is kept.
      if (inline_value) {
        chain_paths.push_back(*inline_value);
      } else if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        chain_paths.push_back(args[++i]);
      } else {
        return usage_error("argument --chains: expected one argument");
      }
    } else if (inline_value) {
      // The options from here on are flags, so even "--local-only=yes" is an error.
      return usage_error(
          fmt::format("argument {}: ignored explicit argument '{}'", option, *inline_value));
    } else if (option == kLocalOnly) {
      local_only = true;
    } else if (option == kPollOnly) {
      poll_only = true;
    } else if (option == kCheckConfig) {
      check_config = true;
    } else if (option == kVersion) {
      return outcome_only(CommandLine::Outcome::kVersion);
    } else {
      // Only --help is left at this point. An option added to the array above without a branch of
      // its own would end up here and show the help.
      return outcome_only(CommandLine::Outcome::kHelp);
    }
  }

  CommandLine cl;
  // Checked before the outcome is set, so "--check-config extra" is a usage error and not a check.
  if (!unrecognized.empty()) {
    return usage_error(fmt::format("unrecognized arguments: {}", fmt::join(unrecognized, " ")));
  }
  // Decided after the loop, so --local-only drops the aggregator whether it comes before or after
  // it.
  if (!local_only && aggregator && !aggregator->empty()) cl.aggregator = aggregator;
  cl.poll_only = poll_only;
  cl.chain_paths = std::move(chain_paths);
  if (check_config) cl.outcome = CommandLine::Outcome::kCheckConfig;
  return cl;
}

}  // namespace bastrel::agent
