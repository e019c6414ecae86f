/*
 * Exercises the guard through its public interface, from path classification to real kills. Tests
 * of detect and shadow can use invented pids such as 42, since those modes signal nobody; enforce
 * tests that reach a kill use forked children with chosen names, because the guard checks the name
 * of the live process before it signals. Temporary directories supply files to hold open and
 * custom allowlists. LogCapture is often created after the guard, which keeps the constructor's
 * own log line out of the records compared.
 */
#include "chain_detector/credential_guard.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace bastrel::detector {
namespace {

using base::LogCapture;

using testing::ForkedChild;

// Each row gives two separate expectations, since the credential pattern and the category patterns
// are matched independently. The AWS cache row is the odd one: its directory fits cloud_aws, yet
// it is not a credential path. "/.envoy" fits neither, because the env_files pattern wants the end
// of the path or a dot after ".env".
TEST(CredentialGuardTest, CredentialPathsAndCategories) {
  struct Case {
    const char* path;
    bool credential;
    const char* category;
  };
  const Case cases[] = {
      {"/home/u/notes.txt", false, "unknown"},
      {"/home/u/.ssh/id_rsa", true, "ssh"},
      {"/home/u/.SSH/known_hosts", true, "ssh"},
      {"/home/u/.aws/credentials", true, "cloud_aws"},
      {"/home/u/.aws/sso/cache/x.json", false, "cloud_aws"},
      {"/home/u/.config/gcloud/credentials.db", true, "cloud_gcp"},
      {"/home/u/.kube/config", true, "cloud_k8s"},
      {"/home/u/project/.env.local", true, "env_files"},
      {"/home/u/.envrc", true, "env_files"},
      {"/home/u/project/.envoy", false, "unknown"},
      {"/home/u/.gitconfig", true, "vcs"},
      {"/home/u/.npmrc", true, "registry_npm"},
      {"/home/u/.docker/config.json", true, "registry_docker"},
      {"/home/u/.pgpass", true, "database"},
      {"/home/u/.bash_history", true, "shell_history"},
      {"/home/u/.claude/settings.json", true, "ide_ai"},
      {"/home/u/.config/Slack/Cookies", true, "saas_tokens"},
      {"/home/u/.gnupg/private-keys-v1.d/k.key", false, "unknown"},
      // Credential paths that no category covers.
      {"/run/secrets/db_password", true, "unknown"},
      {"/proc/123/environ", true, "unknown"},
      {"/etc/ssh/ssh_host_ed25519_key", true, "unknown"},
      {"/Users/u/.config/gh/hosts.yml", true, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_credential_path(c.path), c.credential);
    EXPECT_EQ(classify_category(c.path), c.category);
  }
}

TEST(CredentialGuardTest, BuiltinAllowlist) {
  CredentialGuard guard;
  // Comparing the whole dump fixes the key order as well as the totals; adding or removing a
  // built-in name changes the 97 here.
  EXPECT_EQ(guard.stats().dump(), R"({"mode":"detect","categories":18,"total_allowed_procs":97})");
  EXPECT_EQ(guard_categories().size(), 18u);
  // Guards the link between the two tables: a category with a pattern but no allowlist entry would
  // have every accessor reported without anyone having decided so.
  for (const std::string& category : guard_categories()) {
    EXPECT_EQ(BUILTIN_ALLOWLIST.count(category), 1u) << category;
  }
}

// Mode names are case-sensitive, so "DETECT" is refused just like a word that is no mode.
TEST(CredentialGuardTest, InvalidModeFailsConstruction) {
  EXPECT_THROW(CredentialGuard("kill"), std::invalid_argument);
  EXPECT_THROW(CredentialGuard("DETECT"), std::invalid_argument);
  EXPECT_EQ(CredentialGuard("shadow").mode(), GuardMode::SHADOW);
}

TEST(CredentialGuardTest, OrdinaryPathsAndAllowedToolsAreSilent) {
  int calls = 0;
  // Enforce is the strictest mode for this: if one of these checks took the access for unexpected,
  // it would reach the kill step and leave an event, a callback and log lines.
  CredentialGuard guard("enforce", std::nullopt, [&](const GuardEvent&) { ++calls; });
  // Created after the guard, so the line logged at construction is not among the records that must
  // be empty.
  LogCapture capture;
  EXPECT_TRUE(guard.check("/home/u/notes.txt").empty());
  EXPECT_TRUE(guard.check("/home/u/notes.txt", 42, "curl").empty());
  // Names are compared lower-cased.
  EXPECT_TRUE(guard.check("/home/u/.ssh/id_rsa", 42, "SSH-ADD").empty());
  EXPECT_TRUE(guard.check("/home/u/.npmrc", 42, "npm").empty());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(capture.records().empty());
}

// The same access in the two modes that never kill, so pid 42 is only a label and no such process
// need exist. The returned event, the callback's copy and the log line must agree.
TEST(CredentialGuardTest, UnexpectedAccessorPerMode) {
  struct Case {
    const char* mode;
    const char* action;
    const char* reason;
  };
  const Case cases[] = {
      {"detect", "detected", "curl (pid 42) not in ssh allowlist"},
      {"shadow", "would_kill", "WOULD HAVE KILLED curl (pid 42) \u2014 not in ssh allowlist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<GuardEvent> seen;
    CredentialGuard guard(c.mode, std::nullopt, [&](const GuardEvent& e) { seen.push_back(e); });
    LogCapture capture;
    std::vector<GuardEvent> events = guard.check("/home/u/.ssh/id_rsa", 42, "curl");
    ASSERT_EQ(events.size(), 1u);
    const GuardEvent& e = events[0];
    EXPECT_EQ(e.mode, c.mode);
    EXPECT_EQ(e.path, "/home/u/.ssh/id_rsa");
    EXPECT_EQ(e.pid, 42);
    EXPECT_EQ(e.process_name, "curl");
    EXPECT_EQ(e.category, "ssh");
    EXPECT_EQ(e.action, c.action);
    EXPECT_EQ(e.reason, c.reason);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].reason, e.reason);
    // The whole list is compared, so a second warning would fail the test as well.
    EXPECT_EQ(capture.messages("WARNING"),
              std::vector<std::string>{
                  std::string("GUARD ") + c.action +
                  " | ssh | /home/u/.ssh/id_rsa | pid=42 proc=curl | mode=" + c.mode});
  }
}

TEST(CredentialGuardTest, EventRecordForm) {
  CredentialGuard guard("detect");
  // "Wget" is unexpected because its lower-case form is not in the vcs set; the record must still
  // show the capital letter.
  std::vector<GuardEvent> events = guard.check("/home/u/.netrc", 7, "Wget");
  ASSERT_EQ(events.size(), 1u);
  base::Json d = events[0].to_dict();
  // Collected by iteration, because the order of the keys is under test and not only their
  // presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "mode", "path", "pid", "process_name",
                                            "category", "action", "reason"}));
  EXPECT_EQ(d["process_name"], "Wget");  // as reported, not lower-cased
  EXPECT_EQ(d["category"], "vcs");
  EXPECT_EQ(d["pid"], 7);
  EXPECT_TRUE(d["timestamp"].is_number_float());
  // Shows that the time is wall-clock seconds since the epoch: a zero or a time counted from boot
  // would fall far below this bound.
  EXPECT_GT(d["timestamp"].get<double>(), 1.7e9);
}

// A missing name and an empty one must end up the same. The last row shows that a tool allowed in
// one category gains nothing for a path in "unknown": "gh" is in the vcs set, but that set is not
// consulted.
TEST(CredentialGuardTest, UnknownNamesAndUnknownCategory) {
  CredentialGuard guard("detect");
  struct Case {
    const char* path;
    std::optional<std::string> name;
    const char* want_name;
  };
  const Case cases[] = {
      {"/home/u/.ssh/id_rsa", std::nullopt, "<unknown>"},
      {"/home/u/.ssh/id_rsa", std::string(""), "<unknown>"},
      // No allowlist holds a name for "unknown", not even the tool that owns the file.
      {"/Users/u/.config/gh/hosts.yml", std::string("gh"), "gh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<GuardEvent> events = guard.check(c.path, 42, c.name);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].process_name, c.want_name);
    EXPECT_EQ(events[0].action, "detected");
  }
}

TEST(CredentialGuardTest, PidUnresolvedInEveryMode) {
  testing::TempDir dir;
  // A real file under a fresh directory, so that no other process has reason to hold this exact
  // path open.
  const std::string path = dir.write("home/.ssh/id_rsa", "key").string();
  for (const char* mode : {"detect", "shadow", "enforce"}) {
    // Neither value is a usable pid, so both lead to the scan. For -3 a name is passed as well,
    // and the event must still say "<unknown>", which shows that the name is dropped with the pid.
    for (int pid : {0, -3}) {
      SCOPED_TRACE(std::string(mode) + " pid " + std::to_string(pid));
      int calls = 0;
      CredentialGuard guard(mode, std::nullopt, [&](const GuardEvent&) { ++calls; });
      LogCapture capture;
      // Nobody holds the file open, so the scan finds no accessor.
      std::vector<GuardEvent> events =
          pid == 0 ? guard.check(path) : guard.check(path, pid, "curl");
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].mode, mode);
      EXPECT_EQ(events[0].pid, 0);
      EXPECT_EQ(events[0].process_name, "<unknown>");
      EXPECT_EQ(events[0].category, "ssh");
      EXPECT_EQ(events[0].action, "detected");
      EXPECT_EQ(events[0].reason, "credential path accessed; PID unresolved");
      EXPECT_EQ(calls, 1);
      // An unresolved access is logged at INFO, unlike an unexpected accessor, which is a WARNING;
      // the next check confirms that none appears, even in enforce mode.
      EXPECT_EQ(capture.messages("INFO"),
                std::vector<std::string>{"GUARD detected | ssh | " + path + " | pid=unknown"});
      EXPECT_TRUE(capture.messages("WARNING").empty());
    }
  }
}

// Without a pid the guard scans for the processes that hold the path open:
// each holder whose name the category does not allow is reported, and dealt
// with as the mode says; allowed holders are left alone.
TEST(CredentialGuardTest, ScanFindsTheProcessesHoldingThePathOpen) {
  // One row is one scan. `holders` says which processes have the file open and `reported` which of
  // them the guard must name; the difference is the allowed ones.
  struct Case {
    const char* what;
    const char* file;  // under the test's home
    const char* mode;
    std::vector<std::string> holders;   // names of the processes holding it open
    std::vector<std::string> reported;  // the holders the guard reports
    const char* action;
    std::string reason;  // "WHO" stands for "NAME (pid PID)"
    bool killed;         // whether the reported holders end by SIGKILL
  };
  const Case cases[] = {
      {"detect",
       ".aws/credentials",
       "detect",
       {"aws-reader"},
       {"aws-reader"},
       "detected",
       "WHO not in cloud_aws allowlist",
       false},
      {"shadow, two unexpected holders and an allowed one",
       ".ssh/id_rsa",
       "shadow",
       {"grabber-one", "ssh", "grabber-two"},
       {"grabber-one", "grabber-two"},
       "would_kill",
       "WOULD HAVE KILLED WHO \u2014 not in ssh allowlist",
       false},
      {"enforce",
       ".pypirc",
       "enforce",
       {"uploader"},
       {"uploader"},
       "killed",
       "KILLED WHO \u2014 not in registry_pypi allowlist",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = dir.write(std::string("home/") + c.file, "secret").string();
    std::vector<std::unique_ptr<ForkedChild>> holders;
    // Maps each child's pid to the name it was given, so that events can be checked in whatever
    // order the scan yields them.
    std::map<int, std::string> name_of;
    for (const std::string& name : c.holders) {
      holders.push_back(
          std::make_unique<ForkedChild>(testing::ForkOptions{.name = name, .open_path = path}));
      // Wait until the child is ready before scanning; one that had not opened the file yet would
      // be missed, and the count of events would be wrong.
      ASSERT_TRUE(holders.back()->ready()) << name;
      name_of[holders.back()->pid()] = name;
    }
    // The comparison is exact: another spelling of the same file is not found.
    std::vector<GuardEvent> other =
        CredentialGuard("detect").check(dir.path().string() + "/home/./" + c.file);
    // The access is still reported, but as unresolved with pid 0, although the children hold the
    // same file open under its plain spelling.
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].pid, 0);

    std::vector<GuardEvent> events = CredentialGuard(c.mode).check(path);
    // In the shadow row three processes hold the file and two events are expected, because "ssh"
    // is in the ssh allowlist.
    ASSERT_EQ(events.size(), c.reported.size());
    // A set, since the order in which the process table lists the children is not part of what is
    // promised.
    std::set<std::string> reported;
    for (const GuardEvent& e : events) {
      ASSERT_TRUE(name_of.contains(e.pid)) << e.pid;
      const std::string& name = name_of.at(e.pid);
      reported.insert(name);
      EXPECT_EQ(e.process_name, name);
      EXPECT_EQ(e.action, c.action);
      std::string reason = c.reason;
      // The pid is known only at run time, so the expected text is completed here: for pid 1234,
      // "WHO not in cloud_aws allowlist" becomes "aws-reader (pid 1234) not in cloud_aws
      // allowlist".
      reason.replace(reason.find("WHO"), 3, name + " (pid " + std::to_string(e.pid) + ")");
      EXPECT_EQ(e.reason, reason);
      // Exact equality of doubles is right here: check() reads the clock once and copies that
      // value into each event.
      EXPECT_EQ(e.timestamp, events[0].timestamp);
    }
    EXPECT_EQ(reported, std::set<std::string>(c.reported.begin(), c.reported.end()));
    for (const auto& holder : holders) {
      SCOPED_TRACE(name_of.at(holder->pid()));
      // Both conditions are needed: a holder must die only if the mode kills and the guard
      // reported it. Every other child must still be running after the check.
      if (c.killed && reported.contains(name_of.at(holder->pid()))) {
        const std::optional<int> status = holder->wait_exit();
        ASSERT_TRUE(status.has_value()) << "not killed";
        EXPECT_TRUE(WIFSIGNALED(*status));
      } else {
        EXPECT_TRUE(holder->running());
      }
    }
  }
}

TEST(CredentialGuardTest, EnforceKillsAnUnexpectedReader) {
  // The child's name must agree with the one passed to check(), or the guard would take the pid
  // for a reused one and refuse to signal it.
  ForkedChild reader({.name = "exfil-tool"});
  CredentialGuard guard("enforce");
  LogCapture capture;
  std::vector<GuardEvent> events =
      guard.check("/home/u/.ssh/id_ed25519", reader.pid(), "exfil-tool");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, "killed");
  const std::string who = "exfil-tool (pid " + std::to_string(reader.pid()) + ")";
  EXPECT_EQ(events[0].reason, "KILLED " + who + " \u2014 not in ssh allowlist");
  // "killed" in the event only says that the signal was sent; the exit status proves that it
  // arrived and that it was SIGKILL.
  const std::optional<int> status = reader.wait_exit();
  ASSERT_TRUE(status.has_value()) << "not killed";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  EXPECT_TRUE(capture.contains("KILLED pid=" + std::to_string(reader.pid()) + " proc=exfil-tool"));
}

TEST(CredentialGuardTest, EnforceWhenTheReaderIsGone) {
  struct Case {
    const char* what;
    bool exit_first;
    const char* reported_name;
  };
  // A pid whose process now has another name is treated as gone: it is not
  // the reader any more, and it must survive.
  const Case cases[] = {{"exited", true, "reader"}, {"pid renamed", false, "curl"}};
  // Both rows must end in "kill_failed", by different routes: in the first the process is gone
  // already, in the second it lives but is called "reader", which does not begin with the reported
  // "curl".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ForkedChild reader({.name = "reader"});
    if (c.exit_first) {
      reader.kill();
    }
    LogCapture capture;
    std::vector<GuardEvent> events =
        CredentialGuard("enforce").check("/home/u/.netrc", reader.pid(), c.reported_name);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].action, "kill_failed");
    EXPECT_EQ(events[0].reason, std::string("KILL FAILED ") + c.reported_name + " (pid " +
                                    std::to_string(reader.pid()) + ") \u2014 not in vcs allowlist");
    // Only the last INFO line is compared, because the guard is constructed after the capture
    // starts and logs its own line first.
    EXPECT_EQ(
        capture.messages("INFO").back(),
        "Process already gone: pid=" + std::to_string(reader.pid()) + " proc=" + c.reported_name);
    if (!c.exit_first) {
      // The refusal must be real and not just a matter of wording: the process that now owns the
      // pid is left alone.
      EXPECT_TRUE(reader.running());
    }
  }
}

TEST(CredentialGuardTest, EnforceWithoutThePrivilegeToKill) {
  // Only root can switch to another user below, and the victim must belong to a user whom the
  // prober may not signal.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the guard as another user";
  ForkedChild victim({.name = "victim"});
  // Privileges are dropped in a forked child, since the test process could not get them back for
  // the tests that follow.
  pid_t prober = ::fork();
  if (prober == 0) {
    // The group goes first: once setuid has given up root, setgid would be refused. Exit code 10
    // tells a failed setup from a failed expectation, which gives 1.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    LogCapture capture;
    std::vector<GuardEvent> events =
        CredentialGuard("enforce").check("/root/.ssh/id_rsa", victim.pid(), "victim");
    // A failed gtest assertion in the forked child would not reach the parent's results, so the
    // verdict travels as the exit code. The child leaves through _exit, which skips the exit
    // handlers and stream flushing inherited from the parent.
    bool ok = events.size() == 1 && events[0].action == "kill_failed" &&
              capture.contains("PERMISSION DENIED killing pid=" + std::to_string(victim.pid()) +
                               " proc=victim; credential_guard needs sufficient privileges");
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(prober, &status, 0);
  // Checked before the exit code is read, because WEXITSTATUS has a meaning only for a child that
  // exited normally.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(victim.running());
}

// The totals show how much of each file was merged, counted from 18 categories and 97 names. The
// first row adds one name to ssh and a new category with one name: 19 and 99. In the row with the
// 5, "tig" and "a" are kept, so 99 names, while "b" and the category "later" are never reached.
TEST(CredentialGuardTest, CustomAllowlistMerge) {
  struct Case {
    const char* what;
    const char* content;  // nullptr: no file
    bool warns;
    int categories;
    int names;
    std::vector<std::pair<std::string, std::string>> allowed;      // category, name
    std::vector<std::pair<std::string, std::string>> not_allowed;  // category, name
  };
  const Case cases[] = {
      {"adds names and categories",
       R"({"ssh": ["MyTool"], "backup": ["Restic"]})",
       false,
       19,
       99,
       {{"ssh", "mytool"}, {"backup", "restic"}, {"ssh", "ssh"}},
       {}},
      {"unknown becomes a category",
       R"({"unknown": ["gh"]})",
       false,
       19,
       98,
       {{"unknown", "gh"}},
       {}},
      {"no file", nullptr, false, 18, 97, {}, {}},
      {"not JSON", "{ssh: [", true, 18, 97, {}, {}},
      {"top level a list", R"(["ssh"])", true, 18, 97, {}, {}},
      {"bad entry in an existing category keeps the names before it",
       R"({"vcs": ["tig"], "ssh": ["a", 5, "b"], "later": ["c"]})",
       true,
       18,
       99,
       {{"vcs", "tig"}, {"ssh", "a"}},
       {{"ssh", "b"}, {"later", "c"}}},
      {"a new category with a bad entry is not added",
       R"({"backup": ["restic"], "other": ["x", null]})",
       true,
       19,
       98,
       {{"backup", "restic"}},
       {{"other", "x"}}},
      {"number value", R"({"ssh": 3})", true, 18, 97, {}, {}},
      {"string value", R"({"ssh": "mytool"})", true, 18, 97, {}, {{"ssh", "mytool"}}},
      {"object value", R"({"ssh": {"mytool": 1}})", true, 18, 97, {}, {{"ssh", "mytool"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    std::string path = (dir.path() / "allow.json").string();
    // Without content the path names nothing, which must give the built-in list quietly: no
    // warning and no "Loaded" line.
    if (c.content != nullptr) dir.write("allow.json", c.content);
    LogCapture capture;
    CredentialGuard guard("detect", path);
    base::Json stats = guard.stats();
    EXPECT_EQ(stats["categories"], c.categories);
    EXPECT_EQ(stats["total_allowed_procs"], c.names);
    std::vector<std::string> warnings = capture.messages("WARNING");
    if (c.warns) {
      // One warning per load, however many entries after the bad one would also have been wrong,
      // because the merge stops at the first.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].starts_with("Failed to load custom allowlist: ")) << warnings[0];
      EXPECT_FALSE(capture.contains("Loaded custom allowlist"));
    } else {
      EXPECT_TRUE(warnings.empty());
      EXPECT_EQ(capture.contains("Loaded custom allowlist from " + path), c.content != nullptr);
    }
    // A copy, so the lookups with [] below may add empty sets for absent categories without
    // touching the guard.
    Allowlist allowlist = guard.allowlist();
    for (const auto& [category, name] : c.allowed) {
      EXPECT_EQ(allowlist[category].count(name), 1u) << category << " " << name;
    }
    for (const auto& [category, name] : c.not_allowed) {
      EXPECT_EQ(allowlist[category].count(name), 0u) << category << " " << name;
    }
  }
  // Merging never changes the built-in allowlist.
  EXPECT_EQ(BUILTIN_ALLOWLIST.size(), 18u);
  // A merge into the shared constant instead of a copy would show here, after all the rows have
  // run.
  EXPECT_EQ(BUILTIN_ALLOWLIST.at("ssh").count("mytool"), 0u);
}

TEST(CredentialGuardTest, CustomNamesAllowAccessorsAndReloadDropsThem) {
  testing::TempDir dir;
  std::string path =
      dir.write("allow.json", R"({"ssh": ["MyTool"], "unknown": ["Vault-Agent"]})").string();
  // In shadow mode an unexpected pid 9 would give an event and no signal, so the number can be
  // arbitrary.
  CredentialGuard guard("shadow", path);
  EXPECT_TRUE(guard.check("/home/u/.ssh/config", 9, "mytool").empty());
  // An entry under "unknown" is the way to allow a tool on credential paths that no category
  // covers.
  EXPECT_TRUE(guard.check("/run/secrets/token", 9, "vault-agent").empty());

  LogCapture capture;
  // Without an argument the reload goes back to the built-in list; the path given to the
  // constructor is not remembered.
  guard.reload_allowlist();
  EXPECT_TRUE(capture.contains("Credential guard allowlist reloaded"));
  EXPECT_EQ(guard.stats()["categories"], 18);
  EXPECT_EQ(guard.stats()["total_allowed_procs"], 97);
  // The very access that was silent before the reload is now reported, so checks really use the
  // new list and not only stats().
  ASSERT_EQ(guard.check("/home/u/.ssh/config", 9, "mytool").size(), 1u);

  guard.reload_allowlist(path);
  // 97 built-in names plus "mytool" and "vault-agent".
  EXPECT_EQ(guard.stats()["total_allowed_procs"], 99);
}

// Names are lower-cased with the Unicode mappings on both sides: an entry
// written in one case allows a reader named in another, in any script; a
// name that differs by more than case, or holds bytes that are not UTF-8,
// is still reported.
TEST(CredentialGuardTest, NamesAndEntriesCompareLowerCasedInEveryScript) {
  testing::TempDir dir;
  // The literals are split after some escapes because a hex escape takes in every hex digit that
  // follows: the "d" of "diteur" would otherwise become part of it.
  const std::string path = dir.write("allow.json",
                                     "{\"ssh\": [\"\xC3\xA9"
                                     "diteur\", \"\xD0\x9A\xD0\x9B\xD0\xAE\xD0\xA7\", "
                                     "\"\xCE\xA3\xCE\x97\xCE\x9C\xCE\x91\", \"ab\xC3\x89\"]}")
                               .string();
  CredentialGuard guard("detect", path);
  struct Case {
    std::string reader;
    bool allowed;
  };
  const Case cases[] = {
      {"\xC3\x89"
       "DITEUR",
       true},  // ÉDITEUR
      {"\xC3\xA9"
       "diteur",
       true},
      {"\xC3\x89"
       "diteur",
       true},
      {"editeur", false},                          // not the same letters
      {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87", true},  // ключ for КЛЮЧ
      {"\xCF\x83\xCE\xB7\xCE\xBC\xCE\xB1", true},  // σημα for ΣΗΜΑ
      {"AB\xC3\xA9", true},
      {"\xE2\x84\xAA"
       "ubectl",
       false},               // Kelvin sign: "kubectl", not here
      {"SSH-KEYGEN", true},  // built-in entry, any case
      {"\xC3\x89"
       "DITEUR\xFF",
       false},  // an invalid byte kept
      {"\xFF\xFE", false},
  };
  for (const Case& c : cases) {
    // No event means that the reader was allowed. The guard is in detect mode, so pid 9 is never
    // signalled.
    EXPECT_EQ(guard.check("/home/u/.ssh/id_ed25519", 9, c.reader).empty(), c.allowed) << c.reader;
  }
  // The entries are kept lower-cased.
  EXPECT_EQ(guard.allowlist().at("ssh").count("\xC3\xA9"
                                              "diteur"),
            1u);
  // Looks up the stored form itself: had the entries been kept as written, lowering only the
  // reader's name could not have matched them.
  EXPECT_EQ(guard.allowlist().at("ssh").count("\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87"), 1u);
}

// The guard neither swallows nor wraps what the callback throws, so whoever calls check() has to
// be ready for it.
TEST(CredentialGuardTest, CallbackFailureReachesTheCaller) {
  CredentialGuard guard("detect", std::nullopt,
                        [](const GuardEvent&) { throw std::runtime_error("sink down"); });
  EXPECT_THROW(guard.check("/home/u/.ssh/id_rsa", 5, "curl"), std::runtime_error);
}

TEST(CredentialGuardTest, ChecksRunWhileTheAllowlistIsReloaded) {
  testing::TempDir dir;
  std::string path = dir.write("allow.json", R"({"ssh": ["mytool"]})").string();
  CredentialGuard guard("detect", path);
  std::atomic<bool> done{false};
  // The worker only counts; the expectation is evaluated on the main thread after the join, when
  // the count is final.
  std::atomic<int> inconsistent{0};
  std::thread checker([&] {
    while (!done) {
      // Either allowlist allows ssh itself; no moment may lack it.
      if (!guard.check("/home/u/.ssh/id_rsa", 5, "ssh").empty()) ++inconsistent;
    }
  });
  // Even rounds install the built-in list and odd rounds the one with "mytool", so the pointer is
  // replaced 200 times while the other thread keeps checking.
  for (int i = 0; i < 200; ++i)
    guard.reload_allowlist(i % 2 == 0 ? std::nullopt : std::optional(path));
  // Must come before the join, since the checker's loop ends only when it sees this flag.
  done = true;
  checker.join();
  EXPECT_EQ(inconsistent, 0);
}

}  // namespace
}  // namespace bastrel::detector
