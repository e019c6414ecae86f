/*
 * Feeds argument lists to parse_command_line and compares the fields of the CommandLine it
 * returns, then looks for key phrases in the help text. The first table covers the outcomes, the
 * aggregator and the flags, the second the repeatable --chains option with its paths. Error
 * messages are compared in full, so rewording one in the parser means changing it here too.
 */
#include "agent/cli.h"

#include <gtest/gtest.h>

namespace bastrel::agent {
namespace {

using Outcome = CommandLine::Outcome;

// Pairs of rows pin down order: --local-only cancels the aggregator from either side, and
// --version wins over "--bogus" both before and after it.
TEST(CommandLineTest, Parses) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::optional<std::string> aggregator;
    std::string message;
    // Comes last and has a default, so rows that leave it out expect false.
    bool poll_only = false;
  };
  // "--" and "-x" are too short to be long options and are reported as unrecognized. "--loc" is a
  // unique prefix of --local-only. An empty aggregator value is legal but yields none.
  const Case cases[] = {
      {{}, Outcome::kRun, std::nullopt, ""},
      {{"--aggregator", "10.0.0.5:5555"}, Outcome::kRun, "10.0.0.5:5555", ""},
      {{"--aggregator=10.0.0.5:5555"}, Outcome::kRun, "10.0.0.5:5555", ""},
      {{"--agg", "h:1"}, Outcome::kRun, "h:1", ""},
      {{"--aggregator", "a:1", "--aggregator", "b:2"}, Outcome::kRun, "b:2", ""},
      {{"--aggregator", "h:1", "--local-only"}, Outcome::kRun, std::nullopt, ""},
      {{"--local-only", "--aggregator", "h:1"}, Outcome::kRun, std::nullopt, ""},
      {{"--aggregator", ""}, Outcome::kRun, std::nullopt, ""},
      {{"--aggregator="}, Outcome::kRun, std::nullopt, ""},
      {{"--loc"}, Outcome::kRun, std::nullopt, ""},
      {{"-h"}, Outcome::kHelp, std::nullopt, ""},
      {{"--help"}, Outcome::kHelp, std::nullopt, ""},
      {{"-h", "--bogus"}, Outcome::kHelp, std::nullopt, ""},
      {{"--bogus"}, Outcome::kUsageError, std::nullopt, "unrecognized arguments: --bogus"},
      {{"extra"}, Outcome::kUsageError, std::nullopt, "unrecognized arguments: extra"},
      {{"-x"}, Outcome::kUsageError, std::nullopt, "unrecognized arguments: -x"},
      {{"--aggregator"},
       Outcome::kUsageError,
       std::nullopt,
       "argument --aggregator: expected one argument"},
      {{"--aggregator", "--local-only"},
       Outcome::kUsageError,
       std::nullopt,
       "argument --aggregator: expected one argument"},
      {{"--local-only=yes"},
       Outcome::kUsageError,
       std::nullopt,
       "argument --local-only: ignored explicit argument 'yes'"},
      {{"--"}, Outcome::kUsageError, std::nullopt, "unrecognized arguments: --"},
      {{"--poll-only"}, Outcome::kRun, std::nullopt, "", true},
      {{"--poll", "--local-only"}, Outcome::kRun, std::nullopt, "", true},
      {{"--poll-only=1"},
       Outcome::kUsageError,
       std::nullopt,
       "argument --poll-only: ignored explicit argument '1'"},
      {{"--version"}, Outcome::kVersion, std::nullopt, ""},
      {{"--vers", "--bogus"}, Outcome::kVersion, std::nullopt, ""},
      {{"--bogus", "--version"}, Outcome::kVersion, std::nullopt, ""},
      {{"--version=1"},
       Outcome::kUsageError,
       std::nullopt,
       "argument --version: ignored explicit argument '1'"},
      {{"--check-config"}, Outcome::kCheckConfig, std::nullopt, ""},
      {{"--check", "--aggregator", "h:1"}, Outcome::kCheckConfig, "h:1", ""},
      {{"--check-config", "--local-only", "--aggregator", "h:1"},
       Outcome::kCheckConfig,
       std::nullopt,
       ""},
      {{"--check-config", "extra"},
       Outcome::kUsageError,
       std::nullopt,
       "unrecognized arguments: extra"},
  };
  for (const Case& c : cases) {
    std::string trace;
    // The brackets make empty arguments visible: {"--aggregator", ""} is traced as
    // "[--aggregator][]".
    for (const auto& a : c.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    auto cl = parse_command_line(c.args);
    EXPECT_EQ(cl.outcome, c.outcome);
    // Usage errors, help and version expect no aggregator, as they return a fresh CommandLine
    // without the values read so far.
    EXPECT_EQ(cl.aggregator, c.aggregator);
    EXPECT_EQ(cl.message, c.message);
    // The flag is compared only for runs; for the other outcomes the table makes no statement
    // about it.
    if (cl.outcome == Outcome::kRun) {
      EXPECT_EQ(cl.poll_only, c.poll_only);
    }
  }
}

// Mixes the three ways to write the option, separate value, "=" and abbreviation, to show that all
// of them append to one list.
TEST(CommandLineTest, ChainPathsRepeatInOrder) {
  struct Case {
    std::vector<std::string> args;
    Outcome outcome;
    std::vector<std::string> paths;
    std::string message;
  };
  // In the last row the candidates appear in the order of the parser's option array, not
  // alphabetically, so reordering that array changes the expected message.
  const Case cases[] = {
      {{"--chains", "/etc/c.d", "--chains=/tmp/a.yaml", "--chai", "b.yaml"},
       Outcome::kRun,
       {"/etc/c.d", "/tmp/a.yaml", "b.yaml"},
       ""},
      {{"--check-config", "--chains", "x.yaml"}, Outcome::kCheckConfig, {"x.yaml"}, ""},
      {{"--chains"}, Outcome::kUsageError, {}, "argument --chains: expected one argument"},
      {{"--chains", "--poll-only"},
       Outcome::kUsageError,
       {},
       "argument --chains: expected one argument"},
      {{"--ch"},
       Outcome::kUsageError,
       {},
       "ambiguous option: --ch could match --check-config, --chains"},
  };
  for (const Case& c : cases) {
    // front() needs at least one argument, so a row with an empty list must not be added to this
    // table.
    SCOPED_TRACE(c.args.front());
    auto cl = parse_command_line(c.args);
    EXPECT_EQ(cl.outcome, c.outcome);
    EXPECT_EQ(cl.chain_paths, c.paths);
    EXPECT_EQ(cl.message, c.message);
  }
}

TEST(CommandLineTest, HelpShowsTheDescriptionAndTheOptionTexts) {
  auto help = help_text();
  // Searches for fragments, so spacing and the text around them may change. A part that also
  // stands in the usage line, such as "--poll-only", is already found there, so finding it does
  // not prove that the option has its own entry.
  for (const char* part :
       {"Varnel Bastrel Beta Agent", "Aggregator address (host:port). Omit", "for local-only",
        "Run without aggregator connection", "--local-only", "--aggregator AGGREGATOR",
        "-h, --help", "--poll-only", "--version", "--check-config", "--chains PATH"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace bastrel::agent
