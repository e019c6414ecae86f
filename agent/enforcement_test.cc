/*
 * Runs the enforcer against real processes and a real events.log in a temporary directory. Target
 * starts a copy of sleep to aim at and tells whether SIGKILL ended it; Rig ties together a
 * transport, a level that the test can change and an enforcer. The tests build a match as a record
 * or as a ChainMatch, hand it to on_chain_match or kill_root, and compare the captured log lines,
 * the events read back from the file and the fate of the target. The permission test does this in
 * a forked child, because it has to give up root.
 */
#include "agent/enforcement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "chain_detector/chains.h"
#include "platform/signals.h"
#include "testing/child.h"
#include "testing/exit_after_tests.h"
#include "testing/fake_process_table.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A process to aim at: a copy of sleep under the given name, alive until the
// test ends (its whole group is killed then).
class Target {
 public:
  // The kernel takes a process's comm from the name of the executed file, so copying sleep to
  // another name is enough to get a process called, for example, "mdworker_shared".
  explicit Target(const testing::TempDir& dir, const std::string& name = "sleep") {
    auto exe = dir.path() / name;
    if (!std::filesystem::exists(exe)) std::filesystem::copy_file("/bin/sleep", exe);
    // The sleep of 300 seconds outlasts the waits in these tests. Output files are named after the
    // target, so two targets can share one directory.
    child_.emplace(std::vector<std::string>{exe.string(), "300"}, dir.path() / (name + ".out"),
                   dir.path() / (name + ".err"));
    // Wait until the copy runs under its own name (after exec).
    testing::wait_until([&] {
      // Between fork and exec the child still has the test program's name. Linux cuts comm to 15
      // bytes and the file ends in a newline, hence the substr and the "\n".
      return testing::read_file("/proc/" + std::to_string(pid()) + "/comm") ==
             name.substr(0, 15) + "\n";
    });
  }
  int pid() const { return child_->pid(); }
  // True when the process ended by SIGKILL within a short time.
  bool killed() {
    // No status after five seconds counts as not killed, so asking this of a spared target takes
    // the full five seconds.
    auto status = child_->wait_exit(std::chrono::seconds(5));
    return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
  }
  // The 200 ms give a signal that was just sent time to take effect before the process counts as
  // alive.
  bool alive() { return !child_->wait_exit(std::chrono::milliseconds(200)).has_value(); }

 private:
  std::optional<testing::ProgramChild> child_;
};

// The order of the members matters: the transport's options read dir.path(), and the enforcer
// holds a reference to the transport, so each must be built before its user and destroyed after
// it. The lambda given to the enforcer captures `this`, so a Rig must stay where it was built.
struct Rig {
  testing::TempDir dir;
  EventTransport transport{std::nullopt, std::nullopt, std::nullopt, [this] {
                             TransportOptions o;
                             o.program_dir = dir.path();
                             return o;
                           }()};
  Level level = Level::kMonitor;
  // The level is read at each match, so a test may set `level` after the Rig is built.
  Enforcer enforcer{transport, [this] { return level; }};

  std::vector<base::Json> events() const {
    std::vector<base::Json> out;
    // The log holds one JSON object per line, in the order in which the events were sent.
    for (const auto& line : testing::read_lines(dir.path() / "events.log")) {
      out.push_back(base::Json::parse(line));
    }
    return out;
  }
};

// `n` numbers the events, so that a test can tell which ones were reported and in what order.
base::Json event_record(int pid, int n) {
  base::Json e = base::Json::object();
  e["event_type"] = "PROCESS_SPAWN";
  e["pid"] = pid;
  e["n"] = n;
  return e;
}

// Builds a full match record. Without `enforce_safe` the defensive context is null, which the
// enforcer treats as no objection. The severity is in upper case, so tests expecting "critical"
// also cover the lowering.
base::Json match_record(const std::string& chain_id, base::Json root_pid,
                        std::optional<bool> enforce_safe = std::nullopt) {
  base::Json r = base::Json::object();
  r["chain_id"] = chain_id;
  r["chain_name"] = "Name of " + chain_id;
  r["description"] = "d";
  r["physics_violation"] = "pv of " + chain_id;
  r["severity"] = "CRITICAL";
  r["completed_at"] = 1.5;
  r["root_pid"] = root_pid;
  r["matched_events"] =
      base::Json::array({event_record(root_pid.is_number() ? root_pid.get<int>() : 0, 0)});
  if (enforce_safe) {
    // The enforcer looks at enforce_safe alone; the verdict and the signals are there to give the
    // context a full form.
    r["defensive_context"] = {{"verdict", *enforce_safe ? "PASS" : "SOFT_SUPPRESS"},
                              {"signals", base::Json::array()},
                              {"enforce_safe", *enforce_safe}};
  } else {
    r["defensive_context"] = nullptr;
  }
  r["precursor_events"] = base::Json::array();
  return r;
}

TEST(AnnihilationChainsTest, NameElevenChainsOfTheLibrary) {
  EXPECT_EQ(ANNIHILATION_CHAINS.size(), 11u);
  for (auto id : ANNIHILATION_CHAINS) {
    // An id in the table that no chain carries could never match, and the chain it was meant for
    // would go unenforced at level "annihilation".
    EXPECT_TRUE(detector::CHAINS_BY_ID.contains(id)) << id;
  }
  EXPECT_TRUE(is_annihilation_chain("web_server_spawns_shell"));
  EXPECT_FALSE(is_annihilation_chain("persistence_path_write"));
  // The comparison is exact, so an id in another case is not in the class.
  EXPECT_FALSE(is_annihilation_chain("WEB_SERVER_SPAWNS_SHELL"));
}

// What each level does with a live root process.
TEST(EnforcerTest, LevelsDecideTheKill) {
  struct Case {
    Level level;
    std::string chain_id;
    std::optional<bool> enforce_safe;
    bool kill;
    std::vector<std::string> lines_after_match;
  };
  // The same persistence chain is spared at "annihilation" and killed at "all". The last two rows
  // show that enforce_safe false withholds the kill at either level, even for a chain of the
  // destructive class, and that the enforcer writes no line about it.
  const std::vector<Case> cases = {
      {Level::kMonitor, "web_server_spawns_shell", true, false, {}},
      {Level::kAnnihilation,
       "persistence_path_write",
       std::nullopt,
       false,
       {"Level=annihilation; persistence_path_write not annihilation-class \u2014 detect only"}},
      {Level::kAnnihilation, "web_server_spawns_shell", true, true, {"ENFORCE: killed"}},
      {Level::kAll, "persistence_path_write", std::nullopt, true, {"ENFORCE: killed"}},
      {Level::kAll, "web_server_spawns_shell", false, false, {}},
      {Level::kAnnihilation, "reverse_shell_connection", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(level_text(c.level)) + " " + c.chain_id);
    Rig s;
    s.level = c.level;
    // Declared after the Rig and so destroyed before it: the process is ended before the directory
    // holding its executable goes away.
    Target target(s.dir);
    base::LogCapture capture;
    s.enforcer.on_chain_match(match_record(c.chain_id, target.pid(), c.enforce_safe));

    auto messages = capture.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], "CHAIN MATCH: " + c.chain_id +
                               " (sev=critical, root_pid=" + std::to_string(target.pid()) + ")");
    std::vector<std::string> after(messages.begin() + 1, messages.end());
    // Stops the test on a wrong count, because the lines below index both lists, and after[0] in
    // the kill branch needs at least one line.
    ASSERT_EQ(after.size(), c.lines_after_match.size()) << ::testing::PrintToString(after);
    for (std::size_t i = 0; i < after.size(); ++i)
      EXPECT_THAT(after[i], StartsWith(c.lines_after_match[i]));

    auto events = s.events();
    // The match is reported at every level tried here, monitor included; a kill adds the second
    // event.
    ASSERT_EQ(events.size(), c.kill ? 2u : 1u);
    EXPECT_EQ(events[0]["event_type"], "chain_match");
    EXPECT_EQ(events[0]["severity"], "critical");
    if (c.kill) {
      EXPECT_TRUE(target.killed());
      EXPECT_EQ(after[0], "ENFORCE: killed root_pid=" + std::to_string(target.pid()) +
                              " (sleep) chain=" + c.chain_id);
      EXPECT_EQ(events[1]["event_type"], "quarantine_action");
      EXPECT_EQ(events[1]["severity"], "critical");
      // Compared as text, so the order of the keys counts as well as their values.
      EXPECT_EQ(events[1]["data"].dump(), base::Json({{"action", "process_killed"},
                                                      {"pid", target.pid()},
                                                      {"process", "sleep"},
                                                      {"chain_id", c.chain_id},
                                                      {"physics_violation", "pv of " + c.chain_id}})
                                              .dump());
    } else {
      EXPECT_TRUE(target.alive());
    }
  }
}

// The built-in chain file states the enforcement class of every chain, and
// the destructive class is exactly the table's.
TEST(AnnihilationChainsTest, BuiltinChainFileAgreesWithTheTable) {
  std::size_t annihilation = 0;
  for (const detector::ChainDefinition& c : detector::CHAINS) {
    SCOPED_TRACE(c.chain_id);
    // Must stop the test here, since the next check dereferences the optional.
    ASSERT_TRUE(c.enforcement.has_value());
    EXPECT_EQ(*c.enforcement, is_annihilation_chain(c.chain_id)
                                  ? detector::EnforcementClass::ANNIHILATION
                                  : detector::EnforcementClass::ALL);
    // The stated class and the built-in rule have to lead to the same answer for each chain of the
    // library.
    EXPECT_EQ(enforcement_class(c.chain_id, c.enforcement),
              enforcement_class(c.chain_id, std::nullopt));
    if (*c.enforcement == detector::EnforcementClass::ANNIHILATION) ++annihilation;
  }
  // The loop alone would not notice a table id that the chain file lacks: with one missing, the
  // count would be 10 against 11.
  EXPECT_EQ(annihilation, ANNIHILATION_CHAINS.size());
}

// A chain's stated class decides over the table: a chain file's chain marked
// "never" is not killed at any level.
TEST(EnforcerTest, StatedClassDecidesTheKill) {
  using detector::EnforcementClass;
  struct Case {
    Level level;
    std::string chain_id;
    EnforcementClass cls;
    bool kill;
    std::string line_after_match;
  };
  // "my_chain" is not in the table, so by the built-in rule it would be of class ALL, and the last
  // row kills it at "annihilation" by its stated class alone. "reverse_shell_connection" is in the
  // table, yet a stated NEVER spares it.
  const std::vector<Case> cases = {
      {Level::kAll, "my_chain", EnforcementClass::NEVER, false,
       "Level=all; my_chain is a report-only chain \u2014 detect only"},
      {Level::kAnnihilation, "reverse_shell_connection", EnforcementClass::NEVER, false,
       "Level=annihilation; reverse_shell_connection is a report-only chain \u2014 detect only"},
      {Level::kAnnihilation, "my_chain", EnforcementClass::ALL, false,
       "Level=annihilation; my_chain not annihilation-class \u2014 detect only"},
      {Level::kAll, "my_chain", EnforcementClass::ALL, true, "ENFORCE: killed"},
      {Level::kAnnihilation, "my_chain", EnforcementClass::ANNIHILATION, true, "ENFORCE: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(level_text(c.level)) + " " + c.chain_id);
    Rig s;
    s.level = c.level;
    Target target(s.dir);
    base::LogCapture capture;
    // A start time of 0 turns off the reuse check, and enforce_safe true keeps the context from
    // withholding the kill, so the class alone decides.
    s.enforcer.on_chain_match(match_record(c.chain_id, target.pid(), true), 0, c.cls);
    auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
    EXPECT_THAT(messages[1], StartsWith(c.line_after_match));
    // Spared rows wait out the full five seconds here. The alive() check after it also rules out
    // an exit by other means than SIGKILL.
    EXPECT_EQ(target.killed(), c.kill);
    if (!c.kill) {
      EXPECT_TRUE(target.alive());
    }
  }
}

// The level stays at monitor, so pid 4242 is never signalled, whatever process may have it.
TEST(EnforcerTest, ReportCarriesTheFirstTenEventsInOrder) {
  Rig s;
  base::LogCapture capture;
  base::Json record = match_record("web_server_spawns_shell", 4242);
  record["matched_events"] = base::Json::array();
  // Thirteen events numbered 0 to 12; the report stops after 9, so 10, 11 and 12 are left out.
  for (int i = 0; i < 13; ++i) record["matched_events"].push_back(event_record(4242, i));
  s.enforcer.on_chain_match(record);

  auto events = s.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& data = events[0]["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  // ElementsAre checks the order too: the keys come out as handle inserted them, with the events
  // last.
  EXPECT_THAT(keys, ElementsAre("chain_id", "chain_name", "physics_violation", "root_pid",
                                "matched_events"));
  EXPECT_EQ(data["chain_name"], "Name of web_server_spawns_shell");
  EXPECT_EQ(data["root_pid"], 4242);
  ASSERT_EQ(data["matched_events"].size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(data["matched_events"][i]["n"], i);
}

TEST(EnforcerTest, MissingFieldsAndEmptySeverity) {
  struct Case {
    base::Json record;
    std::string severity;  // of the event
    std::string line;
    std::string data;  // py_dumps of the data
  };
  // An absent or empty severity is sent as "high", while the log line shows it empty. The text pid
  // "12" stays text in the event but is logged without quotes.
  const std::vector<Case> cases = {
      {base::Json::object(), "high", "CHAIN MATCH:  (sev=, root_pid=0)",
       R"({"chain_id": "", "chain_name": "", "physics_violation": "", "root_pid": 0, "matched_events": []})"},
      {{{"chain_id", "x"}, {"severity", ""}, {"root_pid", 7}},
       "high",
       "CHAIN MATCH: x (sev=, root_pid=7)",
       R"({"chain_id": "x", "chain_name": "", "physics_violation": "", "root_pid": 7, "matched_events": []})"},
      {{{"chain_id", "x"}, {"severity", "Medium"}, {"root_pid", "12"}},
       "medium",
       "CHAIN MATCH: x (sev=medium, root_pid=12)",
       R"({"chain_id": "x", "chain_name": "", "physics_violation": "", "root_pid": "12", "matched_events": []})"},
      // Not a record at all: handled as an empty one.
      {base::Json::array({1, 2}), "high", "CHAIN MATCH:  (sev=, root_pid=0)",
       R"({"chain_id": "", "chain_name": "", "physics_violation": "", "root_pid": 0, "matched_events": []})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.dump());
    Rig s;
    base::LogCapture capture;
    s.enforcer.on_chain_match(c.record);
    EXPECT_THAT(capture.messages(), ElementsAre(c.line));
    auto events = s.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["severity"], c.severity);
    EXPECT_EQ(base::py_dumps(events[0]["data"]), c.data);
  }
}

TEST(EnforcerTest, RefusesInitSelfParentAndProtectedNames) {
  // The targets live outside the loop, so one check at the end shows that none of the rows harmed
  // them.
  testing::TempDir names;
  Target protected_target(names, "mdworker_shared");
  Target agent_named(names, "korvane-helper");
  struct Case {
    base::Json pid;
    std::string line;  // empty: no line at all
  };
  // The text "1" is converted first and then refused like the number. The last three rows hold no
  // whole number, so kill_root returns before it logs anything. The rows with this process and its
  // parent rely on the default options, where 0 stands for these two.
  const std::vector<Case> cases = {
      {0, "ENFORCE skip (self/init): pid=0"},
      {1, "ENFORCE skip (self/init): pid=1"},
      {-5, "ENFORCE skip (self/init): pid=-5"},
      {static_cast<int>(::getpid()), "ENFORCE skip (self/init): pid=" + std::to_string(::getpid())},
      {static_cast<int>(::getppid()),
       "ENFORCE skip (self/init): pid=" + std::to_string(::getppid())},
      {"1", "ENFORCE skip (self/init): pid=1"},
      {protected_target.pid(),
       "ENFORCE skip (protected): mdworker_shared pid=" + std::to_string(protected_target.pid())},
      {agent_named.pid(),
       "ENFORCE skip (protected): korvane-helper pid=" + std::to_string(agent_named.pid())},
      {"not a pid", ""},
      {nullptr, ""},
      {base::Json::array(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid.dump());
    Rig s;
    s.level = Level::kAll;
    base::LogCapture capture;
    // Called directly, so no "CHAIN MATCH:" line or "chain_match" event comes first. The pid is
    // taken from the first argument; the record's root pid of 0 plays no part.
    s.enforcer.kill_root(c.pid, "web_server_spawns_shell",
                         match_record("web_server_spawns_shell", 0));
    if (c.line.empty()) {
      EXPECT_THAT(capture.messages(), IsEmpty());
    } else {
      EXPECT_THAT(capture.messages(), ElementsAre(c.line));
    }
    // A refusal leaves at most a log line and never an event.
    EXPECT_THAT(s.events(), IsEmpty());
  }
  EXPECT_TRUE(protected_target.alive());
  EXPECT_TRUE(agent_named.alive());
}

TEST(EnforcerTest, TextPidIsKilled) {
  Rig s;
  Target target(s.dir);
  base::LogCapture capture;
  // The level is still monitor: kill_root does not ask for it, as that decision belongs to handle.
  // The blanks are trimmed before the conversion, and the empty detail makes physics_violation an
  // empty text.
  s.enforcer.kill_root(" " + std::to_string(target.pid()) + " ", "c", base::Json::object());
  EXPECT_TRUE(target.killed());
  EXPECT_THAT(
      capture.messages(),
      ElementsAre("ENFORCE: killed root_pid=" + std::to_string(target.pid()) + " (sleep) chain=c"));
  auto events = s.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["data"]["physics_violation"], "");
}

TEST(EnforcerTest, EndedProcessIsSilent) {
  Rig s;
  s.level = Level::kAll;
  int pid = 0;
  {
    // Reaping matters: a zombie still holds its pid and accepts signals without error, so an
    // unreaped child would not count as ended.
    Target target(s.dir);
    pid = target.pid();
  }  // killed and reaped
  base::LogCapture capture;
  s.enforcer.on_chain_match(match_record("web_server_spawns_shell", pid));
  // The match is logged and reported as usual; the vanished process adds neither a line nor an
  // event.
  EXPECT_THAT(capture.messages(), ElementsAre(StartsWith("CHAIN MATCH: ")));
  EXPECT_EQ(s.events().size(), 1u);
}

// The root event recorded the process's start time; a live process with the
// same pid and another start time is a different process.
TEST(EnforcerTest, ReusedPidIsNotKilled) {
  Rig s;
  s.level = Level::kAll;
  Target target(s.dir);
  auto ticks = platform::process_start_ticks(target.pid(), nullptr);
  ASSERT_TRUE(ticks);

  detector::ChainMatch match;
  match.chain_id = "web_server_spawns_shell";
  match.severity = "critical";
  match.root_pid = target.pid();
  detector::OSEvent root;
  root.pid = target.pid();
  root.timestamp = 1.0;
  // One tick off is enough, since the enforcer compares start times for equality.
  root.proc_start_ticks = *ticks + 1;
  match.matched_events.push_back(std::make_shared<const detector::OSEvent>(root));
  EXPECT_EQ(root_start_ticks(match), *ticks + 1);

  {
    base::LogCapture capture;
    s.enforcer.on_chain_match(match);
    EXPECT_THAT(capture.messages(),
                ElementsAre(StartsWith("CHAIN MATCH: web_server_spawns_shell"),
                            "ENFORCE skip (pid reused): pid=" + std::to_string(target.pid())));
    EXPECT_TRUE(target.alive());
  }

  // The same match with the right start time kills it.
  root.proc_start_ticks = *ticks;
  // The match holds its own copy of the event, so changing `root` has no effect on it until a new
  // copy is stored.
  match.matched_events[0] = std::make_shared<const detector::OSEvent>(root);
  base::LogCapture capture;
  s.enforcer.on_chain_match(match);
  EXPECT_TRUE(target.killed());
  EXPECT_THAT(capture.messages().back(), StartsWith("ENFORCE: killed root_pid="));
}

TEST(EnforcerTest, RootStartTicksOnlyFromTheRootProcessEvent) {
  detector::ChainMatch match;
  // A match without events has no root event to read, which must give 0 and not touch front().
  EXPECT_EQ(root_start_ticks(match), 0u);
  detector::OSEvent e;
  e.pid = 10;
  e.proc_start_ticks = 99;
  match.matched_events.push_back(std::make_shared<const detector::OSEvent>(e));
  // The first event belongs to pid 10, so with root pid 11 its 99 ticks describe another process
  // and are not used; with root pid 10 they are.
  match.root_pid = 11;
  EXPECT_EQ(root_start_ticks(match), 0u);
  match.root_pid = 10;
  EXPECT_EQ(root_start_ticks(match), 99u);
}

// A failed append to events.log ends the handling of that match (no kill)
// with one ERROR line; the handler returns normally for the next match.
TEST(EnforcerTest, FailedLocalAppendIsContained) {
  Rig s;
  s.level = Level::kAll;
  // A directory in the place of the log file makes the append fail even for root, whom file
  // permissions would not stop.
  std::filesystem::create_directory(s.dir.path() / "events.log");
  Target target(s.dir);
  base::LogCapture capture;
  s.enforcer.on_chain_match(match_record("web_server_spawns_shell", target.pid()));
  auto records = capture.records();
  // There is no "CHAIN MATCH:" line either, because the event is sent before that line is logged.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "ERROR");
  EXPECT_THAT(records[0].message, StartsWith("Chain match handling failed: "));
  EXPECT_THAT(records[0].message, HasSubstr("events.log"));
  EXPECT_TRUE(target.alive());

  // With the obstacle gone, the same enforcer and transport handle the next match in full, kill
  // included.
  std::filesystem::remove(s.dir.path() / "events.log");
  s.enforcer.on_chain_match(match_record("web_server_spawns_shell", target.pid()));
  EXPECT_TRUE(target.killed());
}

// An unprivileged agent may not kill a root process: the refusal is logged
// and reported. Runs the enforcer in a child that gives up root.
TEST(EnforcerTest, PermissionFailureIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  Target target(dir);
  const auto err = dir.path() / "child.err";
  // The child drops its rights for good, so the test process itself keeps root for the later tests
  // and for ending the target.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's log lines go to stderr, so that is sent to a file which the parent reads
    // afterwards.
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(fd, 2);
    // The group goes first: once the user is changed, the process may no longer change its group.
    // Exit code 3 shows the parent that the drop failed.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    TransportOptions o;
    o.program_dir = dir.path();
    // Built after the drop, so "nobody" creates events.log; the open mode of the directory allows
    // that.
    EventTransport transport(std::nullopt, std::nullopt, std::nullopt, o);
    Enforcer enforcer(transport, [] { return Level::kAll; });
    enforcer.on_chain_match(match_record("web_server_spawns_shell", target.pid()));
    // _exit neither flushes stdio nor runs destructors. The flush is therefore done by hand, and
    // the child's copies of `dir` and `target` clean up nothing that the parent still uses.
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The target belongs to root and must outlive the attempt by "nobody".
  EXPECT_TRUE(target.alive());
  EXPECT_THAT(testing::read_file(err), HasSubstr("[ERROR] ENFORCE failed (permission): pid=" +
                                                 std::to_string(target.pid()) + " sleep\n"));
  std::vector<base::Json> events;
  for (const auto& line : testing::read_lines(dir.path() / "events.log")) {
    events.push_back(base::Json::parse(line));
  }
  // The "chain_match" event comes first, then the report of the refused kill.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event_type"], "quarantine_action");
  EXPECT_EQ(events[1]["severity"], "high");
  // Unlike the report of a successful kill, this one carries no physics_violation.
  EXPECT_EQ(base::py_dumps(events[1]["data"]),
            "{\"action\": \"kill_failed_permission\", \"pid\": " + std::to_string(target.pid()) +
                ", \"process\": \"sleep\", \"chain_id\": \"web_server_spawns_shell\"}");
}

}  // namespace
}  // namespace bastrel::agent

int main(int argc, char** argv) { bastrel::testing::run_tests_and_exit(argc, argv); }
