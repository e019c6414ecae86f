/*
 * Drives the sweep from listing text to sent event, with a small registry written to a temporary
 * directory. Most tests feed it made-up listings through printf, so the code that runs the child
 * process is exercised too; one test uses the real process listing with real programs. Registry
 * supplies the matcher, and SweepRun adds a log capture and a send function that records events
 * instead of sending them. The failure tests cover a listing that cannot start, one that overruns
 * its limit, and a send that throws.
 */
#include "agent/sweep.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/protected_processes.h"
#include "base/log.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::agent {
namespace {

namespace fs = std::filesystem;
using base::Json;
using base::LogCapture;
using testing::TempDir;
using namespace std::chrono_literals;

// cm-2 and fn-1 leave out the severity, and fn-1 the family as well, so the expected findings
// below also pin what stands in for them: "MEDIUM" and an empty string. fn-1 is matched by a
// module and function name rather than by a plain marker.
const char* kRegistry = R"({"patterns": [
  {"id": "cm-1", "name": "Coin miner", "severity": "HIGH", "family": "miner",
   "runtime": {"type": "command_match", "patterns": ["zq-evil-marker"]}},
  {"id": "cm-2", "name": "Marker twice", "family": "test",
   "runtime": {"type": "command_match", "patterns": ["marker-two"]}},
  {"id": "fn-1", "name": "Loader",
   "runtime": {"type": "function_call", "module": "pickle", "functions": ["loads"]}}
]})";

struct Sent {
  std::string event_type;
  std::string severity;
  Json data;
};

// A matcher over the registry text above (or another one).
struct Registry {
  // The file has to be written before the matcher is built from the directory. The matcher is an
  // optional so that its construction can wait until then.
  explicit Registry(const std::string& text = kRegistry) {
    dir.write("registry/patterns.json", text);
    matcher.emplace(dir.path());
  }
  TempDir dir;
  std::optional<PatternMatcher> matcher;
};

// A listing "tool" that prints `text`.
SweepOptions listing_of(const std::string& text) {
  // The text is an argument to "%s", not the format itself, so percent signs and backslashes in a
  // listing come out unchanged.
  return {.listing = {"printf", "%s", text}, .timeout = 10s};
}

// One sweep over a registry: what it sent and what it logged. The registry
// is built before the capture starts, so only the sweep's own lines count.
struct SweepRun {
  explicit SweepRun(const std::string& registry = kRegistry) : r(registry) {}

  // Runs the sweep over the listing `options` name, keeping what it sends.
  void run(const SweepOptions& options) {
    run_process_sweep(
        *r.matcher,
        [&](auto t, auto s, Json d) {
          // The event type and severity arrive as string views, so they are copied into strings
          // that can outlive the call.
          sent.push_back({std::string(t), std::string(s), d});
        },
        options);
  }

  // The order of these members matters: r is built before logs, which keeps anything logged while
  // the registry loads out of the capture.
  Registry r;
  LogCapture logs;
  std::vector<Sent> sent;
};

TEST(ExcludeProcessesTest, SubstringsOfTheName) {
  // Pins the size of the list, so adding or removing a protected name means changing this number
  // too.
  EXPECT_EQ(EXCLUDE_PROCESSES.size(), 15u);
  struct Case {
    std::string name;
    bool excluded;
  };
  // An entry may sit anywhere in the name, but case counts: "WindowServer" is excluded and
  // "windowserver" is not. The empty name contains no entry, so it is not excluded.
  const Case cases[] = {
      {"mdworker_shared", true}, {"mdsync", true},  {"korvane", true},
      {"korvane-dev", true},     {"launchd", true}, {"WindowServer", true},
      {"windowserver", false},   {"bash", false},   {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_excluded_process(c.name), c.excluded);
  }
}

TEST(ListingCommandTest, BySystem) {
  EXPECT_EQ(listing_command("Linux"), (std::vector<std::string>{"ps", "axo", "pid,command"}));
  EXPECT_EQ(listing_command("Darwin"), (std::vector<std::string>{"ps", "axo", "pid,command"}));
  EXPECT_EQ(listing_command("Windows"), (std::vector<std::string>{"tasklist", "/v", "/fo", "csv"}));
}

TEST(ScanProcessesTest, ReadsTheListingLineByLine) {
  Registry r;
  // 90 characters long, with the marker starting at offset 76, so the 80-character prefix ends
  // inside it, at "--zq-e". A finding for this line shows that the whole command line is matched
  // and only the reported text is cut.
  const std::string long_command =
      "/opt/some/very/long/installation/path/that/goes/on/and/on/bin/tool --flag "
      "--zq-evil-marker";
  ASSERT_GT(long_command.size(), 80u);
  // The newline at the top checks that the header is still recognised after blank lines. Pid 48
  // has tabs around the pid, a "\r\n" ending and changed letter case, and must still hit both cm-1
  // and fn-1. Pid 50 starts with two bytes that are not UTF-8; each becomes one U+FFFD, and the
  // lines around it are unaffected.
  const std::string listing =
      "\n  PID COMMAND zq-evil-marker\n"  // header: never a finding
      "    1 /sbin/init\n"
      "   42 /usr/libexec/mdworker_shared zq-evil-marker\n"  // protected (mdworker)
      "   43 /usr/sbin/mdsync zq-evil-marker\n"              // protected (mds)
      "   44 /opt/korvane/korvane --zq-evil-marker\n"        // the agent itself
      "   45\n"                                              // no command: skipped
      "   46 ./miner zq-evil-marker marker-two\n"            // two entries, two findings
      "   47 " +
      long_command +
      "\n"
      "\t48\tpython3 -c 'import pickle; PICKLE.loads(x)' zq-EVIL-marker\r\n"
      "   49 /usr/bin/Spotlightish zq-evil-marker\n"  // protected (Spotlight)
      "   50 \xff\xfe/bin/odd zq-evil-marker\n"
      "\n\n";
  LogCapture logs;
  std::vector<Finding> findings = scan_processes(*r.matcher, listing_of(listing));
  EXPECT_TRUE(logs.messages("ERROR").empty());

  std::vector<Json> got;
  for (const auto& f : findings) got.push_back(f.to_dict());
  // Findings follow the order of the lines and, within a line, that of the registry: pid 46 gives
  // cm-1 and then cm-2.
  Json want = Json::parse(R"([
    {"pid": "46", "process": "miner", "command_prefix": "./miner zq-evil-marker marker-two",
     "pattern_id": "cm-1", "pattern_name": "Coin miner", "severity": "HIGH", "family": "miner"},
    {"pid": "46", "process": "miner", "command_prefix": "./miner zq-evil-marker marker-two",
     "pattern_id": "cm-2", "pattern_name": "Marker twice", "severity": "MEDIUM", "family": "test"},
    {"pid": "47", "process": "tool",
     "command_prefix": "set below",
     "pattern_id": "cm-1", "pattern_name": "Coin miner", "severity": "HIGH", "family": "miner"
},
    {"pid": "48", "process": "python3",
     "command_prefix": "python3 -c 'import pickle; PICKLE.loads(x)' zq-EVIL-marker",
     "pattern_id": "cm-1", "pattern_name": "Coin miner", "severity": "HIGH", "family": "miner"},
    {"pid": "48", "process": "python3",
     "command_prefix": "python3 -c 'import pickle; PICKLE.loads(x)' zq-EVIL-marker",
     "pattern_id": "fn-1", "pattern_name": "Loader", "severity": "MEDIUM", "family": ""},
    {"pid": "50", "process": "odd", "command_prefix": "\ufffd\ufffd/bin/odd zq-evil-marker",
     "pattern_id": "cm-1", "pattern_name": "Coin miner", "severity": "HIGH", "family": "miner"}
  ])");
  // Fills in the "set below" placeholder of pid 47 from the command itself.
  want[2]["command_prefix"] = long_command.substr(0, 80);
  EXPECT_EQ(Json(got), want);
  // The command is ASCII, so 80 characters are also 80 bytes.
  EXPECT_EQ(findings[2].command_prefix.size(), 80u);
}

TEST(ScanProcessesTest, FindsARealProcessInTheRealListing) {
  Registry r;
  TempDir bin;
  // A real program whose path carries the marker, and one named like the
  // agent with the same marker, which the sweep must skip.
  fs::path hit = bin.path() / "zq-evil-marker" / "sleep";
  fs::path agent = bin.path() / "zq-evil-marker" / "korvane";
  fs::create_directories(hit.parent_path());
  fs::copy_file("/bin/sleep", hit);
  fs::copy_file("/bin/sleep", agent);
  // Both children sleep far longer than the five seconds of looking below, so neither ends by
  // itself before the check.
  testing::ProgramChild suspect({hit.string(), "30"});
  testing::ProgramChild own({agent.string(), "31"});

  // The process may need a moment to exec; look again until it shows.
  std::vector<Finding> findings;
  testing::wait_until(
      [&] {
        // A fresh capture for each look, so an error in any attempt fails the test, not just one
        // in the last.
        LogCapture logs;
        findings = scan_processes(*r.matcher);
        EXPECT_TRUE(logs.messages("ERROR").empty());
        return !findings.empty();
      },
      5s, 50ms);

  // The marker is in the directory name and so in both command lines; a single finding means the
  // "korvane" copy was skipped by its process name.
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].pid, std::to_string(suspect.pid()));
  EXPECT_EQ(findings[0].process, "sleep");
  // The temporary directory's path may take the command line past 80 characters, so the expected
  // text is cut in the same way.
  EXPECT_EQ(findings[0].command_prefix, (hit.string() + " 30").substr(0, 80));
  EXPECT_EQ(findings[0].pattern_id, Json("cm-1"));
}

TEST(ScanProcessesTest, ListingThatFailsGivesOneErrorAndNothing) {
  TempDir tmp;
  fs::path pid_file = tmp.path() / "pid";
  struct Case {
    std::string name;
    SweepOptions options;
    std::string error;
  };
  // In the second case the shell writes its own pid first, and exec then lets sleep take over that
  // pid, so the file names the very process the time limit has to end. The marker line it prints
  // beforehand would be a finding if partial output were scanned. Its 400 ms limit appears in the
  // message as 0.4 seconds.
  const Case cases[] = {
      {"missing tool",
       {.listing = {"no-such-listing-tool", "axo"}},
       "Process scan failed: no-such-listing-tool: No such file or directory"},
      {"past the time limit",
       {.listing = {"sh", "-c",
                    "echo $$ > '" + pid_file.string() +
                        "'; echo 'PID COMMAND'; echo '1 zq-evil-marker'; exec sleep 30"},
        .timeout = 400ms},
       "Process scan failed: sh -c echo $$ > '" + pid_file.string() +
           "'; echo 'PID COMMAND'; echo '1 zq-evil-marker'; exec sleep 30 timed out after 0.4 "
           "seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SweepRun sweep;
    auto start = std::chrono::steady_clock::now();
    sweep.run(c.options);
    // Well under the 30 seconds of the sleep, so passing means the listing was cut short rather
    // than waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(sweep.sent.empty());
    EXPECT_EQ(sweep.logs.messages("ERROR"), (std::vector<std::string>{c.error}));
    // A failed scan returns no findings and takes the same branch as one without a match, so this
    // line follows the error.
    EXPECT_EQ(sweep.logs.messages("INFO"), (std::vector<std::string>{"Sweep: clean"}));
  }
  // The listing killed at its limit is gone, not left running. (It was our
  // child and has been reaped, so its pid has no /proc entry any more.)
  pid_t listing_pid = 0;
  std::ifstream in(pid_file);
  // Stops here if no pid was written; with listing_pid still 0 the check below would look for
  // /proc/0, which does not exist, and pass without proving anything.
  ASSERT_TRUE(in >> listing_pid);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(listing_pid)));
}

TEST(RunProcessSweepTest, ReportsTheFirstTwentyAndTheFullCount) {
  // 23 entries that all hit the same command line.
  Json registry = {{"patterns", Json::array()}};
  // Three more than SWEEP_REPORTED_FINDINGS, so the count and the length of the list have to
  // differ.
  for (int i = 0; i < 23; ++i) {
    registry["patterns"].push_back(
        {{"id", "e" + std::to_string(i)},
         {"name", "Entry " + std::to_string(i)},
         {"runtime", {{"type", "command_match"}, {"patterns", {"zq-evil-marker"}}}}});
  }
  SweepRun sweep(registry.dump());
  // A single process produces all 23 findings, which shows that the cap counts findings and not
  // processes.
  sweep.run(listing_of("PID COMMAND\n7 /usr/bin/x zq-evil-marker\n"));
  const std::vector<Sent>& sent = sweep.sent;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event_type, "process_sweep");
  EXPECT_EQ(sent[0].severity, "high");
  const Json& data = sent[0].data;
  std::vector<std::string> keys;
  // Collected by iteration and compared as a list, so the order of the keys is checked as well as
  // their names.
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"finding_count", "findings"}));
  EXPECT_EQ(data["finding_count"], 23);
  ASSERT_EQ(data["findings"].size(), 20u);
  EXPECT_EQ(data["findings"][0]["pattern_id"], "e0");
  // The last one kept; e20 to e22 appear only in the count.
  EXPECT_EQ(data["findings"][19]["pattern_id"], "e19");
  std::vector<std::string> finding_keys;
  for (const auto& [k, v] : data["findings"][0].items()) finding_keys.push_back(k);
  EXPECT_EQ(finding_keys,
            (std::vector<std::string>{"pid", "process", "command_prefix", "pattern_id",
                                      "pattern_name", "severity", "family"}));
  EXPECT_EQ(sweep.logs.messages(), (std::vector<std::string>{"Sweep: 23 findings reported"}));
}

TEST(RunProcessSweepTest, CleanSweepSendsNothing) {
  SweepRun sweep;
  // Here the listing succeeds and its one process simply matches nothing, so no error comes before
  // the "clean" line.
  sweep.run(listing_of("PID COMMAND\n1 /sbin/init\n"));
  EXPECT_TRUE(sweep.sent.empty());
  EXPECT_EQ(sweep.logs.messages(), (std::vector<std::string>{"Sweep: clean"}));
}

TEST(RunProcessSweepTest, AFailedReportReachesTheCaller) {
  SweepRun sweep;
  // Calls the sweep directly because SweepRun::run would put in its own recording send; only the
  // matcher and the log capture are borrowed. The listing must contain a match, since send is not
  // called without one.
  EXPECT_THROW(run_process_sweep(
                   *sweep.r.matcher,
                   [](auto, auto, Json) { throw std::runtime_error("events.log: No space left"); },
                   listing_of("PID COMMAND\n9 zq-evil-marker\n")),
               std::runtime_error);
  EXPECT_TRUE(sweep.logs.messages("INFO").empty())
      << "no \"findings reported\" line for a failed send";
}

}  // namespace
}  // namespace bastrel::agent
