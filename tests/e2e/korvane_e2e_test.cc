// The built korvane, run from a fresh program directory against a real HTTPS
// reporting stand-in, a real ZeroMQ PULL socket and the real ps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/version.h"
#include "testing/audit.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"
#include "tests/e2e/peers.h"

namespace bastrel::e2e {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The tests send this value as the API key and expect_no_key searches the agent's output for it,
// so it has to be a string that ordinary log text would not contain.
constexpr const char* kKey = "e2e-secret-key-4711";

// korvane copied into a program directory of its own and started there.
class KorvaneRun {
 public:
  // The tests put config.json and registry/ beside this copy and read events.log from there, so a
  // directory per run keeps one run's files from reaching another. copy_file throws when the built
  // program is missing, which fails the test before anything starts.
  KorvaneRun() {
    auto exe = binary_dir() / "agent" / "korvane";
    std::filesystem::copy_file(exe, dir_.path() / "korvane");
  }
  const testing::TempDir& dir() const { return dir_; }
  std::filesystem::path path(const std::string& rel) const { return dir_.path() / rel; }

  void start(std::vector<std::string> args = {}, const std::string& cert = {}) {
    std::vector<std::string> argv = {(dir_.path() / "korvane").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    if (!cert.empty()) env.push_back("SSL_CERT_FILE=" + cert);
    // emplace destroys a previous ProgramChild before it makes the new one, so start() may be
    // called repeatedly on one KorvaneRun, as CommandLineErrorsAndHelp does. Files in the
    // directory stay between such starts.
    child_.emplace(argv, out_file(), err_file(), env);
  }
  // Valid only after start(); before that the optional is empty and dereferencing it is undefined.
  ProgramChild& child() { return *child_; }

  std::string out() const { return read_file(out_file()); }
  std::string err() const { return read_file(err_file()); }
  // The agent's records, "LEVEL message", from both streams.
  std::vector<std::string> records() const {
    // Group 1 is the level and group 2 the message: after the date, "03:04:05,678 [INFO] Sweep:
    // clean" becomes "INFO Sweep: clean". Being static, the pattern is compiled once.
    static const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[([A-Z]+)\] (.*)$)");
    std::vector<std::string> out;
    // Standard output is read in full before standard error, so record order is time order only
    // within one stream. Tests that look at records.back() or compare neighbouring indexes depend
    // on this.
    for (const auto& file : {out_file(), err_file()}) {
      for (const auto& l : read_lines(file)) {
        std::smatch m;
        // Bare lines are the chain detector's own warnings (which sources
        // this host lacks); they depend on the host and are left out.
        if (std::regex_match(l, m, line)) out.push_back(m[1].str() + " " + m[2].str());
      }
    }
    return out;
  }
  bool wait_for(const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(40)) {
    // Both files are read again at each check, so text already logged before the call counts too.
    // Callers pick a text that this start has not produced earlier than the point they want to
    // reach.
    return wait_until([&] { return (out() + err()).find(text) != std::string::npos; }, timeout);
  }
  std::vector<std::string> events() const { return read_lines(path("events.log")); }
  // Seconds of the day at which the first standard-output line holding
  // `text` was logged, or -1.
  double logged_at(const std::string& text) const {
    // The fields sit at fixed columns: hours at 11, minutes at 14, seconds at 17, milliseconds at
    // 20, hence the minimum length of 23. A time of 03:04:05,678 gives 10800 + 240 + 5 + 0.678 =
    // 11045.678.
    for (const auto& l : read_lines(out_file())) {
      if (l.find(text) == std::string::npos || l.size() < 23) continue;
      return std::stoi(l.substr(11, 2)) * 3600 + std::stoi(l.substr(14, 2)) * 60 +
             std::stoi(l.substr(17, 2)) + std::stoi(l.substr(20, 3)) / 1000.0;
    }
    return -1;
  }

 private:
  std::filesystem::path out_file() const { return dir_.path() / "korvane.out"; }
  std::filesystem::path err_file() const { return dir_.path() / "korvane.err"; }

  // Members are destroyed in reverse order, so the guard, declared first, goes last, when the
  // child and its directory are already gone. Moving it below child_ would end it while the agent
  // could still be running.
  AuditRulesGuard audit_guard_;  // the agent's detector installs audit rules
  testing::TempDir dir_;
  std::optional<ProgramChild> child_;  // killed first, before the directory goes
};

// Gives lowercase hex with two digits per byte, so a byte of 10 becomes "0a" and the 16-byte
// digest 32 characters. The full-start test compares the first 8 with the ones the agent logs for
// a new registry.
std::string md5(const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", d[i]);
  return hex;
}

// The search result is wrapped in EXPECT_TRUE so that a failure prints just the fixed message; a
// string matcher would print the whole stream, key included.
void expect_no_key(const KorvaneRun& run) {
  EXPECT_TRUE(run.out().find(kKey) == std::string::npos) << "the API key reached stdout";
  EXPECT_TRUE(run.err().find(kKey) == std::string::npos) << "the API key reached stderr";
}

// Index of the first record starting with `prefix`, or -1.
long find_record(const std::vector<std::string>& records, const std::string& prefix) {
  // rfind with position 0 can match only at the start of the record, which makes it a prefix test.
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
  }
  return -1;
}

TEST(KorvaneE2eTest, FullStartAgainstServerAggregatorAndProcessTable) {
  ReportingServer server;
  ZmqSink sink;
  // Declared after the server and the sink, the run is destroyed before them, so the agent is gone
  // before its peers close.
  KorvaneRun run;
  // A process whose command line carries a marker the registry knows.
  const std::string marker = "bastrel-e2e-marker-" + std::to_string(::getpid());
  testing::TempDir scratch;
  // The argument after the script becomes the shell's $0, which puts the marker on the command
  // line without affecting what runs. The second command, "exit 0", matters: a shell may replace
  // itself with the last command of a script, and a bare "sleep 600" would then lose both the
  // marker and the process name "sh".
  ProgramChild target({"/bin/sh", "-c", "sleep 600; exit 0", marker}, scratch.path() / "o",
                      scratch.path() / "e");

  // The line break inside the JSON and the one at its end are there for the byte-for-byte
  // comparison below: a registry parsed and written out again would not keep them.
  const std::string registry =
      "{\"version\": 3,\n \"patterns\": [{\"id\": \"E2E-1\", \"name\": \"Test marker\", "
      "\"severity\": \"HIGH\", \"family\": \"e2e\", \"runtime\": {\"type\": \"command_match\", "
      "\"patterns\": [\"" +
      marker + "\"]}}]}\n";
  // Routes have to be in place before run.start(), because the agent asks for the registry and the
  // arm state during start-up.
  server.set_route("/api/registry", {200, registry});
  server.set_route("/api/arm-state", {200, R"({"level": "annihilation"})"});
  // The configured URL ends in a slash here, unlike in the other tests. The log shows it as given,
  // while the request paths checked at the end must still begin with a single "/api/".
  run.dir().write("config.json",
                  R"({"server_url": ")" + server.url() + R"(/", "api_key": ")" + kKey + "\"}");
  run.start({"--aggregator", sink.address()}, server.cert_file().string());
  ASSERT_TRUE(run.wait_for("Sweep: ")) << run.out() << run.err();

  auto records = run.records();
  // These are prefixes in the exact order of logging; entries such as "INFO Host: " stop where the
  // text depends on the machine. The first says no registry was found because the directory is
  // fresh, and the later "1 command + 0 function" lines follow from the pull that stored one.
  const std::vector<std::string> expected = {
      "WARNING No pattern registry found \u2014 running without detection",
      "INFO Connected to aggregator: " + sink.address(),
      "INFO HTTPS reporting: " + server.url() + "/",
      "INFO Varnel Bastrel Beta Agent v0.1.0-beta",
      "INFO Host: ",
      "INFO Aggregator: " + sink.address(),
      "INFO Registry updated from server: 1 patterns (" + md5(registry).substr(0, 8) + ")",
      "INFO Registry loaded: 1 command + 0 function patterns",
      "INFO Patterns reloaded: 1 command + 0 function",
      "WARNING ARM LEVEL CHANGED \u2192 ANNIHILATION",
      "INFO Mode: annihilation (enforcing)",
      "INFO Kernel event source: ",
      "INFO File event source: ",
      "INFO Chain detector running (21 chains)",
      "INFO Sweep: 1 findings reported",
  };
  // Has to be an ASSERT: the loop below indexes records by the positions in `expected`, and a
  // shorter list would be read past its end.
  ASSERT_EQ(records.size(), expected.size()) << run.out() << run.err();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_THAT(records[i], StartsWith(expected[i]));
  }

  // The registry stored byte for byte.
  EXPECT_EQ(read_file(run.path("registry/patterns.json")), registry);
  // A leftover .tmp file would mean that a write was not carried through to the final name.
  EXPECT_FALSE(std::filesystem::exists(run.path("registry/patterns.json.tmp")));

  // events.log: the first heartbeat, then the sweep report.
  auto lines = run.events();
  ASSERT_EQ(lines.size(), 2u);
  // ordered_json keeps keys in the order they were written, which the text comparison of the
  // finding below needs; plain json would sort them.
  auto beat = nlohmann::ordered_json::parse(lines[0]);
  auto sweep = nlohmann::ordered_json::parse(lines[1]);
  EXPECT_EQ(beat["event_type"], "heartbeat");
  EXPECT_EQ(beat["data"]["mode"], "annihilation");
  EXPECT_EQ(beat["data"]["patterns_loaded"], 1);
  EXPECT_EQ(beat["data"]["uptime_hours"], 0.0);
  EXPECT_EQ(sweep["event_type"], "process_sweep");
  // The report as a whole spells the severity in lower case, while the finding inside it keeps the
  // registry's "HIGH".
  EXPECT_EQ(sweep["severity"], "high");
  EXPECT_EQ(sweep["data"]["finding_count"], 1);
  auto finding = sweep["data"]["findings"][0];
  // Comparing dumped text checks key order and value types as well as values; the pid, for
  // example, must be a string and not a number.
  EXPECT_EQ(finding.dump(),
            nlohmann::ordered_json({{"pid", std::to_string(target.pid())},
                                    {"process", "sh"},
                                    {"command_prefix", "/bin/sh -c sleep 600; exit 0 " + marker},
                                    {"pattern_id", "E2E-1"},
                                    {"pattern_name", "Test marker"},
                                    {"severity", "HIGH"},
                                    {"family", "e2e"}})
                .dump());
  // Index 4 is the "INFO Host: " entry of `expected`. The same id must appear in the log, in the
  // heartbeat and, further down, in the arm-state query.
  EXPECT_EQ(records[4], "INFO Host: " + beat["host_id"].get<std::string>());

  // Pushed, and posted, as the same text.
  for (const auto& line : lines) {
    // Messages are expected in the order of events.log, heartbeat first, each identical to its
    // line in the file.
    auto got = sink.receive(std::chrono::seconds(10));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, line);
  }
  // Posts may arrive after the log lines are written, hence the wait. The bodies are then compared
  // as a set, so their order of arrival does not matter, yet one event posted twice would still
  // fail: two requests would leave one entry in the set.
  ASSERT_TRUE(wait_until([&] { return server.requests_to("/api/event").size() == 2; }));
  std::set<std::string> posted;
  for (const auto& r : server.requests_to("/api/event")) {
    posted.insert(r.body);
    // Compared inside EXPECT_TRUE, as in expect_no_key, so that a failure does not print the
    // header with the key.
    EXPECT_TRUE(r.header("Authorization") == std::string("Bearer ") + kKey);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(posted, std::set<std::string>(lines.begin(), lines.end()));

  auto registry_requests = server.requests_to("/api/registry");
  ASSERT_EQ(registry_requests.size(), 1u);
  EXPECT_TRUE(registry_requests[0].header("Authorization") == std::string("Bearer ") + kKey);
  auto arm = server.requests_to("/api/arm-state");
  ASSERT_EQ(arm.size(), 1u);
  EXPECT_EQ(arm[0].path, "/api/arm-state?host_id=" + beat["host_id"].get<std::string>());
  // Checks that no request to any path carried a User-Agent header.
  for (const auto& r : server.requests()) EXPECT_FALSE(r.header("User-Agent")) << r.path;
  expect_no_key(run);
}

TEST(KorvaneE2eTest, StopDuringStartUpWithAHangingServer) {
  // The server accepts every request and never answers: the registry pull
  // and the arm-state poll run into their time-outs, the heartbeat's post
  // hangs, and none of it delays the local report or the exit.
  ReportingServer server;
  server.set_route("/api/registry", {200, "", "hang"});
  server.set_route("/api/arm-state", {200, "", "hang"});
  server.set_route("/api/event", {200, "", "hang"});
  KorvaneRun run;
  run.dir().write("config.json",
                  R"({"server_url": ")" + server.url() + R"(", "api_key": ")" + kKey + "\"}");
  run.start({}, server.cert_file().string());
  // In the start-up order this record comes before the registry pull, so the signal is sent with
  // both hanging requests still to be waited out or only just begun.
  ASSERT_TRUE(run.wait_for("Aggregator: local-only"));
  run.child().signal(SIGTERM);  // only sets the flag: start-up runs to its end

  // The limit has to cover the time-outs of both the pull and the poll, since the agent exits only
  // after start-up has run through them.
  auto status = run.child().wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(status) << run.out() << run.err();
  // Tells a normal return from death by signal: an agent that left SIGTERM at its default action
  // would fail here.
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  auto records = run.records();
  long pull =
      find_record(records, "WARNING Registry pull failed \u2014 keeping current patterns: ");
  // With no answer from the arm-state poll the agent is expected to report monitor mode.
  long mode = find_record(records, "INFO Mode: monitor (monitor-only, no blocking)");
  long sweep = find_record(records, "INFO Sweep: clean");
  ASSERT_GE(pull, 0) << run.out();
  ASSERT_GE(mode, 0) << run.out();
  ASSERT_GE(sweep, 0) << run.out();
  EXPECT_EQ(records.back(), "INFO Beta agent stopped");
  // Puts the sweep directly before the final record: with 12 records it must be at index 10 and
  // the stop at 11, with nothing logged between them.
  EXPECT_EQ(static_cast<std::size_t>(sweep) + 2, records.size());
  // The arm-state poll gives up after its 10 s.
  double waited = run.logged_at("Mode: ") - run.logged_at("Registry pull failed");
  // Measured from the failed pull to the mode record, which spans the poll. The lower bound shows
  // that the poll waited its time out, and the upper one leaves no room for a second 10 s attempt,
  // which would bring it to about 20 s.
  EXPECT_GE(waited, 9.5);
  EXPECT_LT(waited, 14.0);
  // A clean sweep writes no event, so one line is expected here where the full start, with a
  // finding, has two.
  EXPECT_EQ(run.events().size(), 1u);
  EXPECT_EQ(server.requests_to("/api/event").size(), 1u);  // posted, never answered
  expect_no_key(run);
}

TEST(KorvaneE2eTest, RefusedServerAndAbsentAggregator) {
  KorvaneRun run;
  run.dir().write("config.json",
                  R"({"server_url": ")" + refused_url() + R"(", "api_key": ")" + kKey + "\"}");
  std::string absent = refused_url().substr(std::string("https://").size());
  run.start({"--aggregator", absent});
  ASSERT_TRUE(run.wait_for("Sweep: clean")) << run.out() << run.err();
  auto records = run.records();
  // "Connected" is expected even though nothing listens there: a ZeroMQ connect returns at once
  // and the link is made in the background.
  EXPECT_THAT(records, Contains("INFO Connected to aggregator: " + absent));
  EXPECT_THAT(
      records,
      Contains(StartsWith("WARNING Registry pull failed \u2014 keeping current patterns: ")));
  EXPECT_THAT(records, Contains("INFO Mode: monitor (monitor-only, no blocking)"));
  EXPECT_EQ(run.events().size(), 1u);
  expect_no_key(run);
}

TEST(KorvaneE2eTest, PollOnlyRunsTheDetectorWithoutLiveKernelEvents) {
  KorvaneRun run;
  run.start({"--local-only", "--poll-only"});
  ASSERT_TRUE(run.wait_for("Sweep: clean")) << run.out() << run.err();
  // Both event sources must report themselves off while the detector still loads its full set of
  // 21 chains.
  EXPECT_THAT(run.records(), Contains("INFO Kernel event source: off (poll only)"));
  EXPECT_THAT(run.records(),
              Contains("INFO File event source: off (write watcher and audit only)"));
  EXPECT_THAT(run.records(), Contains("INFO Chain detector running (21 chains)"));
}

// A chain file of the operator's fires in the running agent on a real
// process; a bad file beside it is refused with one ERROR line and the agent
// runs on. The user chain's default class is report-only.
TEST(KorvaneE2eTest, UserChainFileFiresAndABadFileIsRefused) {
  KorvaneRun run;
  testing::TempDir scratch;
  // A program name no other process has: a copy of sleep under it.
  const std::string name = "vbm" + std::to_string(::getpid() % 100000);
  // The modulo keeps the name to at most 8 characters, within the 15 that Linux keeps of a process
  // name: pid 1234567 gives "vbm34567". A longer name could be cut and would then not equal the
  // one in the chain's process_match.
  const auto program = scratch.path() / name;
  std::filesystem::copy_file("/bin/sleep", program);
  // Replaces the mode of the copy with read, write and execute for the owner, so it can be run.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  run.dir().write("chains.d/a-mine.yaml",
                  "version: 1\n"
                  "chains:\n"
                  "  - id: e2e_marker_spawn\n"
                  "    name: Marker program started\n"
                  "    description: The end-to-end test's marker program ran.\n"
                  "    severity: high\n"
                  "    attack: [T1059]\n"
                  "    steps:\n"
                  "      - event_type: PROCESS_SPAWN\n"
                  "        process_match: {names: [" +
                      name + "]}\n");
  // The misspelt key "nme" is on the fourth line of this text, which is where the ":4:" in the
  // expected error comes from. That error names the first problem and only counts the other five.
  const auto bad =
      run.dir().write("chains.d/b-bad.yaml", "version: 1\nchains:\n  - id: broken\n    nme: x\n");
  run.start({"--local-only", "--poll-only", "--chains", run.path("chains.d").string()});
  ASSERT_TRUE(run.wait_for("Sweep: clean")) << run.out() << run.err();
  // The 21 chains seen in the other tests plus the one from a-mine.yaml; the refused file adds
  // none.
  EXPECT_THAT(run.records(), Contains("INFO Chain detector running (22 chains)"));
  EXPECT_THAT(run.records(),
              Contains("ERROR Chain file refused: " + bad.string() +
                       ":4: chains[0].nme: unknown key (expected one of: id, name, description, "
                       "severity, physics_violation, window, phase, severity_weight, enforcement, "
                       "attack, known_good, steps) (and 5 more errors)"));

  // Started after the first sweep, when the detector is known to be running. With --poll-only
  // there are no live kernel events, so the program must stay alive long enough to be seen by
  // polling; 30 s provides for that.
  ProgramChild marker({program.string(), "30"}, scratch.path() / "o", scratch.path() / "e");
  ASSERT_TRUE(run.wait_for("CHAIN MATCH: e2e_marker_spawn")) << run.out() << run.err();
  // The pid ties the match to the process started just above.
  EXPECT_THAT(run.records(), Contains("WARNING CHAIN MATCH: e2e_marker_spawn (sev=high, root_pid=" +
                                      std::to_string(marker.pid()) + ")"));
  bool reported = false;
  // The lines are searched as text, so this depends on the space after the colon in the agent's
  // JSON output.
  for (const std::string& line : run.events()) {
    reported = reported || line.find("\"chain_id\": \"e2e_marker_spawn\"") != std::string::npos;
  }
  EXPECT_TRUE(reported);
  // A zero wait just asks whether the child has exited; no status means that it is still running.
  EXPECT_FALSE(run.child().wait_exit(std::chrono::milliseconds(0))) << "the agent ended";
}

TEST(KorvaneE2eTest, UnusableRegistryRepliesKeepTheStoredFile) {
  const std::string stored =
      R"({"patterns": [{"id": "old", "runtime": {"type": "command_match", "patterns": ["zzz-never"]}}]})";
  // The padding is legal JSON whitespace, so the whole body would parse; what makes this reply
  // unusable is the "cut" in its route.
  const std::string good_but_long =
      "{\"patterns\": [{\"id\": \"new\"" + std::string(4000, ' ') + "}]}";
  struct Case {
    const char* name;
    ReportingServer::Route reply;
    const char* warning;
  };
  // A reply that arrives with status 200 but has no usable patterns gets the "unexpected/empty"
  // warning; a bad status or a broken transfer gets "pull failed". The 401 body holds a non-empty
  // pattern list, so the status alone must rule it out.
  const Case cases[] = {
      {"empty patterns",
       {200, R"({"patterns": []})"},
       "WARNING Registry pull: unexpected/empty response \u2014 keeping current patterns"},
      {"a JSON list",
       {200, R"([{"id": "x"}])"},
       "WARNING Registry pull: unexpected/empty response \u2014 keeping current patterns"},
      {"HTTP 401",
       {401, R"({"patterns": [{"id": "x"}]})"},
       "WARNING Registry pull failed \u2014 keeping current patterns: "},
      {"cut mid-body",
       {200, good_but_long, "cut"},
       "WARNING Registry pull failed \u2014 keeping current patterns: "},
  };
  ReportingServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so its route is replaced before each new agent starts.
    server.set_route("/api/registry", c.reply);
    KorvaneRun run;
    run.dir().write("registry/patterns.json", stored);
    run.dir().write("config.json",
                    R"({"server_url": ")" + server.url() + R"(", "api_key": ")" + kKey + "\"}");
    run.start({}, server.cert_file().string());
    ASSERT_TRUE(run.wait_for("Sweep: ")) << run.out() << run.err();
    EXPECT_THAT(run.records(), Contains(StartsWith(c.warning)));
    EXPECT_THAT(run.records(), Not(Contains(StartsWith("INFO Registry updated"))));
    EXPECT_EQ(read_file(run.path("registry/patterns.json")), stored);
    expect_no_key(run);
  }
}

TEST(KorvaneE2eTest, BrokenConfigIsIgnored) {
  ReportingServer server;
  // The first text is valid JSON but a list instead of an object; the second is an object cut off
  // inside its string. Both contain the live server's URL, so an agent that took it from either
  // would show up in server.requests() at the end.
  for (const std::string& config : {std::string("[\"") + server.url() + "\"]",
                                    std::string("{\"server_url\": \"") + server.url()}) {
    SCOPED_TRACE(config);
    KorvaneRun run;
    run.dir().write("config.json", config);
    run.start({}, server.cert_file().string());
    ASSERT_TRUE(run.wait_for("Sweep: "));
    EXPECT_THAT(run.records(), Not(Contains(StartsWith("INFO HTTPS reporting"))));
    EXPECT_EQ(run.events().size(), 1u);
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(KorvaneE2eTest, UnwritableEventsLogDoesNotEndTheAgent) {
  KorvaneRun run;
  // Opening a directory for writing fails with EISDIR, error 21 on Linux, for root as well,
  // whereas taking away write permission would not stop a root run.
  std::filesystem::create_directory(run.path("events.log"));
  run.start({"--local-only"});
  ASSERT_TRUE(run.wait_for("Sweep: clean"));
  EXPECT_THAT(run.records(),
              Contains(StartsWith("ERROR Start-up error: [Errno 21] Is a directory: ")));
  EXPECT_FALSE(run.child().wait_exit(std::chrono::milliseconds(500)));  // still running
}

TEST(KorvaneE2eTest, CommandLineErrorsAndHelp) {
  KorvaneRun run;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Help exits with 0, and both an unknown option and an option without its value exit with 2. The
  // missing events.log after each shows that no heartbeat was written.
  for (const Case& c : {Case{{"-h"}, 0}, Case{{"--bogus"}, 2}, Case{{"--aggregator"}, 2}}) {
    SCOPED_TRACE(c.args[0]);
    run.start(c.args);
    auto status = run.child().wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    EXPECT_FALSE(std::filesystem::exists(run.path("events.log")));
  }
  run.start({"--help"});
  // The output is read only after the exit, when the help text is complete.
  ASSERT_TRUE(run.child().wait_exit(std::chrono::seconds(10)));
  EXPECT_THAT(run.out(), HasSubstr("Varnel Bastrel Beta Agent"));
  EXPECT_THAT(run.out(), HasSubstr("Run without aggregator connection"));
}

// steady_clock is unaffected by changes to the system time, which could otherwise distort the
// measured stop.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sends `signo` and waits (at most 5 s) for the agent to exit; returns the
// seconds from the signal to the exit seen, or a negative number when it
// did not exit in that time.
double stop_and_time(KorvaneRun& run, int signo, std::optional<int>* status) {
  const auto sent = std::chrono::steady_clock::now();
  run.child().signal(signo);
  *status = run.child().wait_exit(std::chrono::seconds(5));
  // The -1 for a missed exit would pass a check such as EXPECT_LT(took, 1.0), so callers must
  // assert that `status` is set before they look at the time.
  return *status ? seconds_since(sent) : -1;
}

TEST(KorvaneE2eTest, StopSignalsEndTheAgentWithinASecond) {
  struct Case {
    int signo;
    bool during_start_up;  // else in the loop's first 300 s sleep
  };
  const Case cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGTERM, false}, {SIGINT, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", ::strsignal(c.signo),
                             c.during_start_up ? "during start-up" : "in the loop's sleep"));
    KorvaneRun run;
    run.start({"--local-only"});
    if (c.during_start_up) {
      // The banner opens the start-up; the detector and the sweep come later.
      ASSERT_TRUE(run.wait_for("Varnel Bastrel Beta Agent v")) << run.out() << run.err();
      // If the sweep had already been logged, the signal would no longer arrive during start-up
      // and the case would test the wrong phase.
      ASSERT_EQ(run.out().find("Sweep: "), std::string::npos) << "start-up already over";
    } else {
      ASSERT_TRUE(run.wait_for("Sweep: clean")) << run.out() << run.err();
      // Gives the agent time to get from logging the sweep into the loop's sleep.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    std::optional<int> status;
    const double took = stop_and_time(run, c.signo, &status);
    ASSERT_TRUE(status) << "still running 5 s after the signal\n" << run.out() << run.err();
    // The sleep lasts 300 s, so a stop within this limit means that the signal cut it short. The
    // factor widens the limit for slow builds.
    EXPECT_LT(took, 1.0 * testing::kSlowBuildFactor);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    std::cout << fmt::format("[ stop time ] {} {}: {:.3f} s\n", ::strsignal(c.signo),
                             c.during_start_up ? "during start-up" : "in the loop", took);

    // The start-up runs to its end before the stop: the first heartbeat and
    // the first sweep, then the last line.
    auto records = run.records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "INFO Beta agent stopped") << run.out();
    EXPECT_GE(find_record(records, "INFO Chain detector running ("), 0) << run.out();
    EXPECT_GE(find_record(records, "INFO Sweep: clean"), 0) << run.out();
    // Exactly one heartbeat shows that the signal neither made start-up skip it nor led to another
    // on the way out.
    std::size_t heartbeats = 0;
    for (const auto& line : run.events()) {
      if (nlohmann::json::parse(line)["event_type"] == "heartbeat") ++heartbeats;
    }
    EXPECT_EQ(heartbeats, 1u);
  }
}

// A home with AWS credentials and an empty .ssh, made before the agent starts
// so that its audit rules cover it, and removed at the end.
struct CredentialHome {
  CredentialHome() {
    std::filesystem::create_directories(path / ".aws");
    std::filesystem::create_directories(path / ".ssh");
    // The temporary stream is closed at the end of this statement, so the contents are written out
    // before the agent starts.
    std::ofstream(path / ".aws" / "credentials") << "[default]\naws_access_key_id = AKIAEXAMPLE\n";
  }
  ~CredentialHome() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // A copy would remove the same directory a second time, and possibly while the original is still
  // in use.
  CredentialHome(const CredentialHome&) = delete;
  CredentialHome& operator=(const CredentialHome&) = delete;

  // Initialised before the constructor body runs, although it is declared below it. The pid keeps
  // the homes of concurrent test runs apart.
  const std::filesystem::path path = "/home/bst-e2e-stop-" + std::to_string(::getpid());
};

TEST(KorvaneE2eTest, StopRemovesTheAuditRulesTheAgentInstalled) {
  if (auto why = testing::audit_unusable()) GTEST_SKIP() << *why;
  const CredentialHome home;
  // The agent's rules on this test's home (other agents may have rules on
  // other homes meanwhile).
  auto rules_on_home = [&] {
    std::vector<std::string> found;
    for (const auto& line : audit_rules()) {
      // The added slash keeps similar homes apart: "/home/bst-e2e-stop-12/" is not found in a rule
      // for "/home/bst-e2e-stop-123/", while the path without it would be.
      if (line.find("varnel_cred") != std::string::npos &&
          line.find(home.path.string() + "/") != std::string::npos) {
        found.push_back(line);
      }
    }
    return found;
  };
  // With no rules on this home beforehand, those found later can be put down to the agent started
  // here.
  ASSERT_THAT(rules_on_home(), ::testing::IsEmpty());
  KorvaneRun run;
  run.start({"--local-only"});
  // Returns as soon as one rule appears, so the signal below may arrive while start-up is still
  // going on; the rules must be gone after the exit in that case too.
  ASSERT_TRUE(wait_until([&] { return !rules_on_home().empty(); }, std::chrono::seconds(30)))
      << run.out() << run.err();

  std::optional<int> status;
  const double took = stop_and_time(run, SIGTERM, &status);
  ASSERT_TRUE(status) << "still running 5 s after the signal\n" << run.out() << run.err();
  EXPECT_LT(took, 1.0);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  // Checked while `run` still exists, so the clean-up cannot be the work of its audit_guard_,
  // which is destroyed later.
  EXPECT_THAT(rules_on_home(), ::testing::IsEmpty());
  EXPECT_EQ(run.records().back(), "INFO Beta agent stopped");
}

TEST(KorvaneE2eTest, CheckConfigReportsWithoutStartingTheAgent) {
  ReportingServer server;
  const std::string config =
      R"({"server_url": ")" + server.url() + R"(", "api_key": ")" + kKey + "\"}";
  const std::string registry =
      R"({"patterns": [{"id": "a", "runtime": {"type": "command_match", "patterns": ["x", "y"]}}]})";
  struct Case {
    const char* name;
    // nullopt means that the file is not written at all, which the report must show as "not
    // found".
    std::optional<std::string> config;
    std::optional<std::string> registry;
    int status;
    std::vector<std::string> out;  // parts of the report
    std::string err;               // the start of the error line; none when empty
  };
  // The config that is not JSON ends right after the key, inside an open string. A parser message
  // that quoted its input would leak the key, and expect_no_key below would catch it.
  const Case cases[] = {
      {"no files",
       std::nullopt,
       std::nullopt,
       0,
       {"/config.json (not found)\n", "server URL: none\n", "API key: not set\n",
        "/registry/patterns.json (not found"},
       ""},
      {"config with a key, and a registry",
       config,
       registry,
       0,
       {"/config.json\n", "server URL: " + server.url() + "\n", "API key: set\n",
        "/registry/patterns.json: 2 command + 0 function patterns\n"},
       ""},
      {"config that is not JSON",
       std::string(R"({"api_key": ")") + kKey,
       registry,
       2,
       {"API key: not set\n"},
       "korvane: error: cannot use DIR/config.json: invalid JSON: "},
      {"registry that is not usable",
       config,
       R"({"patterns": "x"})",
       2,
       {"API key: set\n"},
       "korvane: error: cannot use DIR/registry/patterns.json: \"patterns\" must be a list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KorvaneRun run;
    if (c.config) run.dir().write("config.json", *c.config);
    if (c.registry) run.dir().write("registry/patterns.json", *c.registry);
    run.start({"--check-config"}, server.cert_file().string());
    auto status = run.child().wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status) << run.out() << run.err();
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), c.status);
    const std::string dir = run.dir().path().string();
    const std::string out = run.out();
    const std::string err = run.err();
    EXPECT_THAT(out, StartsWith("config: " + dir + "/config.json"));
    for (const auto& part : c.out) EXPECT_THAT(out, HasSubstr(part));
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      std::string want = c.err;
      // The directory is known only at run time, so the table writes DIR for it. Any non-empty
      // `err` must contain DIR, because replace throws when find returns npos.
      want.replace(want.find("DIR"), 3, dir);
      EXPECT_THAT(err, StartsWith(want));
      // One newline means that the error takes a single line, with no usage text or second message
      // after it.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    expect_no_key(run);
    // Nothing started, contacted or written.
    EXPECT_FALSE(std::filesystem::exists(run.path("events.log")));
    EXPECT_THAT(out, Not(HasSubstr("Varnel Bastrel Beta Agent")));
  }
  // Covers all four cases together; two of them had a config naming this server, so staying silent
  // was a real choice for the agent.
  EXPECT_TRUE(server.requests().empty());
}

TEST(VersionTest, EveryProgramPrintsItsNameAndVersion) {
  struct Case {
    const char* name;
    const char* path;  // in the build tree
  };
  const Case cases[] = {
      {"korvane", "agent/korvane"},
      {"tressick", "scanner/tressick"},
      {"lumbrel", "menubar/lumbrel"},
      {"korvane-events", "tools/korvane-events"},
      {"korvane-replay", "tools/korvane-replay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = binary_dir() / c.path;
    ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built";
    // The full path is given and search_path is off, so the program built in this tree is run and
    // not one of the same name from PATH.
    auto result = platform::run_child({program.string(), "--version"},
                                      {.timeout = std::chrono::seconds(10), .search_path = false});
    EXPECT_TRUE(result.succeeded()) << result.error << result.err;
    EXPECT_EQ(result.out, fmt::format("{} {}\n", c.name, base::VERSION));
    EXPECT_EQ(result.err, "");
  }
  // The loop compares with the constant and would pass for any value, so the value itself is
  // pinned here. Changing the version means changing this line and the "v0.1.0-beta" banner
  // expected in the full-start test.
  EXPECT_EQ(base::VERSION, "0.1.0-beta");
}

}  // namespace
}  // namespace bastrel::e2e
