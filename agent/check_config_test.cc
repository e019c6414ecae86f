/*
 * Runs check_config against temporary directories and compares its two streams and its status with
 * what is expected. The first test is a table: each case describes the files to create, and the
 * loop builds them, makes the call and checks the report exactly but the errors only by their
 * beginnings. It also checks that the API key does not show up and that no directory entry is
 * added. The second test covers chain files, given once as a directory and once as a single file.
 */
#include "agent/check_config.h"

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/transport.h"
#include "testing/temp_dir.h"

namespace bastrel::agent {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// An unusual string, so that finding it anywhere in the output can only mean that the key was
// printed.
constexpr const char* kKey = "check-secret-4711";

// getline drops the line ends, and a final one adds no empty line: "a\nb\n" gives two entries.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(KorvaneCheckConfigTest, ReportsWhatTheAgentWouldReadAndRefusesUnusableFiles) {
  const std::string no_registry =
      " (not found; the agent runs without detection until it pulls one)";
  // A config or registry of nullopt means that the file is not created at all, which differs from
  // a file that exists but is broken.
  struct Case {
    const char* name;
    std::optional<std::string> config;  // "/" makes config.json a directory
    std::optional<std::string> registry;
    std::optional<std::string> aggregator;
    int status;
    // Lines of the report after the config line ("D" stands for the
    // directory), and the config line's ending.
    std::string config_note;
    std::vector<std::string> rest;
    std::vector<std::string> errors;  // each error line starts with one
  };
  // Built from kKey, so the search for the key at the end of the loop looks for the very text that
  // was in the file.
  const std::string key_config =
      std::string(R"({"server_url": "https://reports.example/", "api_key": ")") + kKey + "\"}";
  // The registry counts are of patterns, not entries: in the first case entry "a" holds "x" and
  // "y" and entry "b" holds "f", hence 2 command and 1 function from two entries. The last case
  // cuts the JSON right after the key, where a parser message that quotes its input could give the
  // key away.
  const Case cases[] = {
      {"usable config and registry",
       key_config,
       R"({"patterns": [{"id": "a", "runtime": {"type": "command_match", "patterns": ["x", "y"]}},
                        {"id": "b", "runtime": {"type": "function_call", "module": "m",
                                                "functions": ["f"]}}]})",
       std::nullopt,
       0,
       "",
       {"server URL: https://reports.example/", "API key: set",
        "registry: D/registry/patterns.json: 2 command + 1 function patterns"},
       {}},
      {"a URL that is no text and an empty key, as the agent takes them",
       R"({"server_url": 5, "api_key": ""})",
       std::nullopt,
       std::nullopt,
       0,
       "",
       {"server URL: 5", "API key: not set", "registry: D/registry/patterns.json" + no_registry},
       {}},
      {"no config, with an aggregator: the default server",
       std::nullopt,
       std::nullopt,
       "h:1",
       0,
       " (not found)",
       {"server URL: " + std::string(DEFAULT_SERVER_URL) + " (the default, with an aggregator)",
        "API key: not set", "registry: D/registry/patterns.json" + no_registry},
       {}},
      {"config that is a list",
       R"(["https://reports.example/"])",
       std::nullopt,
       std::nullopt,
       2,
       " (cannot be used; the agent ignores it)",
       {"server URL: none", "API key: not set", "registry: D/registry/patterns.json" + no_registry},
       {"korvane: error: cannot use D/config.json: not a JSON object"}},
      {"config that is a directory",
       "/",
       std::nullopt,
       std::nullopt,
       2,
       " (cannot be used; the agent ignores it)",
       {"server URL: none", "API key: not set", "registry: D/registry/patterns.json" + no_registry},
       {"korvane: error: cannot use D/config.json: cannot read: Is a directory"}},
      {"config cut inside the key, and a registry that stops at a bad entry",
       std::string(R"({"api_key": ")") + kKey,
       R"({"patterns": [{"id": "a", "runtime": {"type": "command_match", "patterns": ["x"]}},
                        {"runtime": {}}]})",
       std::nullopt,
       2,
       " (cannot be used; the agent ignores it)",
       {"server URL: none", "API key: not set",
        "registry: D/registry/patterns.json (cannot be used to its end)"},
       {"korvane: error: cannot use D/config.json: invalid JSON: ",
        "korvane: error: cannot use D/registry/patterns.json: entry 1 has no \"id\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created inside the loop, so each case starts without the files of the one before.
    testing::TempDir dir;
    const std::string d = dir.path().string();
    // Comparing an empty optional with "/" is simply false, so a case without a config falls
    // through both branches.
    if (c.config == "/") {
      std::filesystem::create_directory(dir.path() / "config.json");
    } else if (c.config) {
      dir.write("config.json", *c.config);
    }
    if (c.registry) dir.write("registry/patterns.json", *c.registry);
    // A default-constructed iterator marks the end, so this counts the entries at all depths. The
    // first case has 3: config.json, the registry directory and patterns.json.
    const auto before = std::distance(std::filesystem::recursive_directory_iterator(dir.path()),
                                      std::filesystem::recursive_directory_iterator());

    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(check_config(dir.path(), c.aggregator, out, err), c.status);

    std::vector<std::string> want = {"config: " + d + "/config.json" + c.config_note};
    // The line is taken by value because the placeholder is replaced in it while the table is
    // const.
    for (std::string line : c.rest) {
      // Only the "D" is replaced and the slash stays. Lines without a path, such as "server URL:
      // none", are compared as they are.
      if (auto at = line.find("D/"); at != std::string::npos) line.replace(at, 1, d);
      want.push_back(line);
    }
    EXPECT_THAT(lines_of(out.str()), ElementsAreArray(want));
    auto errors = lines_of(err.str());
    // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(errors.size(), c.errors.size()) << err.str();
    for (std::size_t i = 0; i < errors.size(); ++i) {
      std::string prefix = c.errors[i];
      // Each expected error has to contain "D/": without it find returns npos and replace throws
      // std::out_of_range.
      prefix.replace(prefix.find("D/"), 1, d);
      // rfind with position 0 can match only at the start, so this is a prefix test. It leaves
      // room for the parser's own words after "invalid JSON: ".
      EXPECT_EQ(errors[i].rfind(prefix, 0), 0u) << errors[i];
    }
    EXPECT_THAT(out.str() + err.str(), Not(HasSubstr(kKey)));
    // Nothing written.
    EXPECT_EQ(std::distance(std::filesystem::recursive_directory_iterator(dir.path()),
                            std::filesystem::recursive_directory_iterator()),
              before);
  }
}

// Chain files given on the command line are checked as the agent loads them:
// each refused file's problems on the error stream, disabled chains listed.
TEST(KorvaneCheckConfigTest, ChecksChainFilesAndListsDisabledChains) {
  // There is no config.json or registry here. Their absence neither raises the status nor writes
  // to the error stream, so the 2 and the first error below come from the chain files.
  testing::TempDir dir;
  // This file both adds a chain and disables a built-in one, which is why the running total below
  // equals the built-in count: 21 + 1 - 1 = 21.
  const auto good = dir.write("chains.d/a-tune.yaml",
                              "version: 1\n"
                              "disable: [credential_read_any_egress]\n"
                              "chains:\n"
                              "  - id: my_chain\n"
                              "    name: n\n"
                              "    description: d\n"
                              "    severity: high\n"
                              "    attack: [T1059]\n"
                              "    steps: [{event_type: PROCESS_SPAWN, process_match: x}]\n");
  // The entry has an id but no name, which is the problem the first error line has to report.
  const auto bad = dir.write("chains.d/b-bad.yaml", "version: 1\nchains: [{id: x}]\n");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(check_config(dir.path(), std::nullopt, out, err, {dir.path() / "chains.d"}), 2);
  auto lines = lines_of(out.str());
  // Guards the iterator arithmetic below. The report holds 8 lines here: config, server URL, API
  // key and registry, then the four about chains.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(lines.end() - 4, lines.end()),
              ElementsAreArray(std::vector<std::string>{
                  "chain file: " + good.string() + ": 1 chains",
                  "chain file: " + bad.string() + " (refused; the agent leaves it out)",
                  "chain disabled: credential_read_any_egress (by " + good.string() + ")",
                  "chains: 21 running (21 built in, 1 from files, 1 disabled)"}));
  auto errors = lines_of(err.str());
  ASSERT_FALSE(errors.empty());
  // The position is the file's second line, where chains stands, and chains[0] is its first entry.
  // Only the first error is compared, so further problems in the same entry do not matter.
  EXPECT_EQ(errors[0], "korvane: error: " + bad.string() + ":2: chains[0].name: required");

  // Without a refused file the status stays 0.
  std::ostringstream out2;
  std::ostringstream err2;
  // Names the good file itself instead of its directory, so the bad one is not loaded. Disabling a
  // chain does not count as a failure.
  EXPECT_EQ(check_config(dir.path(), std::nullopt, out2, err2, {good}), 0) << err2.str();
}

}  // namespace
}  // namespace bastrel::agent
