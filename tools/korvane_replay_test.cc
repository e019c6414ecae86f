// korvane-replay as a built program: events in, one JSON line per match out,
// bad lines reported by number on standard error.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/pyjson.h"
#include "platform/child_process.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace bastrel::tools {
namespace {

// Runs the replay program as a child process and checks its exit status, standard output and
// standard error, so option parsing and the split between the two streams are tested along with
// the matching. The binary is looked up under the build tree, and a test skips itself when it is
// not there. Inputs are either written to a temporary directory or taken from the samples in the
// source tree. Since the program prints one JSON line per match, counting newlines in the output
// counts matches. The tests share no state and can run in any order.
std::filesystem::path replay_binary() { return testing::binary_dir() / "tools" / "korvane-replay"; }

// Passes the input as the only argument, so just the built-in chains are loaded; a test that needs
// --chains has to call run_child itself.
platform::ChildResult run_replay(const std::filesystem::path& input) {
  return platform::run_child({replay_binary().string(), input.string()},
                             {.timeout = std::chrono::seconds(60), .search_path = false});
}

TEST(KorvaneReplayTest, PrintsMatchesAndReportsBadLines) {
  if (replay_binary().empty() || !std::filesystem::exists(replay_binary())) {
    GTEST_SKIP() << "korvane-replay is not built in BASTREL_BINARY_DIR";
  }
  testing::TempDir dir;
  const std::string spawn_line =
      R"({"event_type": "PROCESS_SPAWN", "timestamp": 100.0, "pid": 501, "ppid": 500, )"
      R"("process_name": "bash", "process_cmdline": "bash", "lineage": [500], )"
      R"("file_path": null, "remote_ip": null, "remote_port": null, "dns_host": null, )"
      R"("extra": {"parent_name": "nginx", "exe": "/usr/bin/bash"}})";
  // A signal to the agent, as the live source records it, is an event too.
  const std::string signal_line =
      R"({"event_type": "PROCESS_SIGNAL", "timestamp": 101.0, "pid": 777, "ppid": 500, )"
      R"("process_name": "kill", "process_cmdline": "kill -9 42", "lineage": [500], )"
      R"("file_path": null, "remote_ip": null, "remote_port": null, "dns_host": null, )"
      R"("extra": {"parent_name": "bash", "signal": "SIGKILL", "target_pid": "42", )"
      R"("target_name": "korvane"}})";
  // The empty line and the line of spaces must be skipped without an error. The signal event must
  // be accepted too, yet add no match.
  const auto good = dir.write("good.jsonl", spawn_line + "\n\n   \n" + signal_line + "\n");
  platform::ChildResult r = run_replay(good);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Fatal on a mismatch, because the parse below needs exactly one JSON document.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto match = base::Json::parse(r.out);
  EXPECT_EQ(match["chain_id"], "web_server_spawns_shell");
  // Looks at the raw text, since parsing would hide the key order and the spaces after colons and
  // commas that this pins.
  EXPECT_EQ(r.out.rfind("{\"chain_id\": \"web_server_spawns_shell\", \"chain_name\": ", 0), 0u);
  // Both sides are parsed and dumped the same way, so spacing in the input cannot matter, while a
  // field lost or changed on its way through the engine does.
  EXPECT_EQ(base::py_dumps(match["matched_events"][0]) + "\n",
            base::py_dumps(base::Json::parse(spawn_line)) + "\n");

  const auto bad =
      dir.write("bad.jsonl", "{\"event_type\": \"PROCESS_SPAWN\"\n" + std::string("[1, 2]\n") +
                                 R"({"event_type": "NOPE", "timestamp": 1.0, "pid": 1})" + "\n" +
                                 spawn_line + "\n");
  r = run_replay(bad);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  for (const char* line : {"line 1", "line 2", "line 3"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.err.find("line 4"), std::string::npos) << r.err;

  r = run_replay(dir.path() / "missing.jsonl");
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.err.find("missing.jsonl"), std::string::npos) << r.err;
}

// The sample stream the README points users at replays cleanly into the
// chains it was written to show.
TEST(KorvaneReplayTest, SampleStreamGivesItsMatches) {
  if (replay_binary().empty() || !std::filesystem::exists(replay_binary())) {
    GTEST_SKIP() << "korvane-replay is not built in BASTREL_BINARY_DIR";
  }
  platform::ChildResult r = run_replay(testing::source_dir() / "samples" / "events.jsonl");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> chains;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    chains.push_back(base::Json::parse(line)["chain_id"].get<std::string>());
  }
  const std::vector<std::string> want = {
      "web_server_spawns_shell",   "download_then_execute",      "download_write_delay_execute",
      "credential_read_c2_egress", "credential_read_any_egress", "tokenizer_outbound_network"};
  // Comparing whole vectors also pins the order of the matches and rules out extra or repeated
  // ones.
  EXPECT_EQ(chains, want);
}

// The README's worked example: a chain file of the user's own fires on the
// sample events written for it, and a refused file is reported while the
// rest replays.
TEST(KorvaneReplayTest, UserChainFileFromTheReadme) {
  if (replay_binary().empty() || !std::filesystem::exists(replay_binary())) {
    GTEST_SKIP() << "korvane-replay is not built in BASTREL_BINARY_DIR";
  }
  const auto samples = testing::source_dir() / "samples";
  platform::ChildResult r = platform::run_child(
      {replay_binary().string(), "--chains", (samples / "my-chains.yaml").string(),
       (samples / "my-events.jsonl").string()},
      {.timeout = std::chrono::seconds(60), .search_path = false});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Checked apart from the exit status, because a chain file's warnings go to standard error and
  // still leave the status at 0.
  EXPECT_EQ(r.err, "");
  // The built-in chains are loaded as well, so this also requires them to stay silent on these
  // events.
  ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  auto match = base::Json::parse(r.out);
  EXPECT_EQ(match["chain_id"], "shell_wrote_cron_file");
  EXPECT_EQ(match["root_pid"], 5151);
  EXPECT_EQ(match["defensive_context"]["verdict"], "PASS");

  testing::TempDir dir;
  const auto bad = dir.write("bad.yaml", "version: 1\nchains:\n  - id: x\n    steps: 3\n");
  r = platform::run_child(
      {replay_binary().string(), "--chains", bad.string(), "--chains",
       (samples / "my-chains.yaml").string(), (samples / "my-events.jsonl").string()},
      {.timeout = std::chrono::seconds(60), .search_path = false});
  // Every event line is valid here; the 1 comes from the refused file, whose status is handed to
  // the replay as its starting value.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_NE(r.err.find("korvane-replay: chain file refused: " + bad.string() +
                       ":3: chains[0].name: required\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(bad.string() + ":4: chains[0].steps: must be a list of at least one step"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace bastrel::tools
