// End-to-end: our programs never take each other for attackers, and every
// stop ends them within a second. Real programs on this host, as root, with
// every source they can run (eBPF, fanotify, audit rules).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/audit.h"
#include "testing/temp_dir.h"
#include "tests/e2e/peers.h"

namespace bastrel::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The agent and korvane-events copied side by side into a program directory
// of the test's, as an installation holds them.
struct Installation {
  testing::TempDir dir;
  Installation() {
    fs::copy_file(binary_dir() / "agent" / "korvane", dir.path() / "korvane");
    fs::copy_file(binary_dir() / "tools" / "korvane-events", dir.path() / "korvane-events");
  }
  fs::path program(const std::string& name) const { return dir.path() / name; }
};

// A home with credential files, made before the programs start so that their
// audit rules and file marks cover it, and removed at the end.
struct CredentialHome {
  explicit CredentialHome(const std::string& tag)
      : path("/home/bst-e2e-" + tag + "-" + std::to_string(::getpid())) {
    fs::create_directories(path / ".aws");
    fs::create_directories(path / ".ssh");
    std::ofstream(path / ".npmrc") << "//registry.example/:_authToken=secret\n";
    std::ofstream(path / ".aws" / "credentials") << "[default]\naws_access_key_id = AKIA\n";
    std::ofstream(path / ".ssh" / "id_ed25519") << "key\n";
  }
  ~CredentialHome() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  CredentialHome(const CredentialHome&) = delete;
  CredentialHome& operator=(const CredentialHome&) = delete;

  const fs::path path;
};

std::optional<std::string> unusable_host() {
  if (::geteuid() != 0) return std::string("needs root (audit rules, fanotify, eBPF)");
  return testing::audit_unusable();
}

// The audit rules on `home` with our key.
std::vector<std::string> rules_on(const fs::path& home) {
  std::vector<std::string> found;
  for (const auto& line : audit_rules()) {
    if (line.find("varnel_cred") != std::string::npos &&
        line.find(home.string() + "/") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Lines of `text` that hold `part`.
std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (contains(line, part)) out.push_back(line);
  }
  return out;
}

TEST(OwnProgramsE2eTest, InstancesNeverReportOrKillEachOther) {
  if (auto why = unusable_host()) GTEST_SKIP() << *why;
  AuditRulesGuard audit_guard;
  const CredentialHome home("own");
  Installation install;
  testing::TempDir logs;
  ProgramChild agent({install.program("korvane").string(), "--local-only"},
                     logs.path() / "agent.out", logs.path() / "agent.err", {});
  ASSERT_TRUE(wait_until([&] { return !rules_on(home.path).empty(); }, 40s))
      << read_file(logs.path() / "agent.out") << read_file(logs.path() / "agent.err");
  ASSERT_TRUE(
      wait_until([&] { return contains(read_file(logs.path() / "agent.out"), "Sweep: "); }, 40s));

  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(fmt::format("korvane-events run {}", i + 1));
    const fs::path out = logs.path() / fmt::format("events-{}.out", i);
    const fs::path err = logs.path() / fmt::format("events-{}.err", i);
    ProgramChild events({install.program("korvane-events").string(), "--guard-mode", "enforce"},
                        out, err, {});
    // Running with its watches placed and its audit rules (beside the
    // agent's) in: the agent has seen its start-up reads, if any.
    ASSERT_TRUE(wait_until([&] { return contains(read_file(err), "auditd_watcher started"); }, 40s))
        << read_file(err);
    std::this_thread::sleep_for(500ms);
    events.signal(SIGTERM);
    const std::optional<int> status = events.wait_exit(10s);
    ASSERT_TRUE(status) << "korvane-events did not stop\n" << read_file(err);
    EXPECT_TRUE(WIFEXITED(*status)) << "korvane-events was killed: " << read_file(err);
    EXPECT_TRUE(lines_with(read_file(err), "GUARD ").empty()) << read_file(err);
    EXPECT_TRUE(lines_with(read_file(err), "KILLED").empty()) << read_file(err);
    EXPECT_TRUE(lines_with(read_file(out), "{\"match\": ").empty()) << read_file(out);
  }
  // Give the agent's audit tail a moment for the last instance's records.
  std::this_thread::sleep_for(1s);
  ASSERT_FALSE(testing::process_ended(agent.pid())) << "the agent was killed";
  const std::string agent_err = read_file(logs.path() / "agent.err");
  const std::string agent_out = read_file(logs.path() / "agent.out");
  EXPECT_TRUE(lines_with(agent_err, "GUARD ").empty()) << agent_err;
  EXPECT_TRUE(lines_with(agent_err, "CHAIN MATCH").empty()) << agent_err;
  EXPECT_TRUE(lines_with(agent_out, "CHAIN MATCH").empty()) << agent_out;

  // A stranger that merely calls itself korvane is reported all the same.
  const fs::path impostor = logs.path() / "korvane";
  fs::copy_file("/bin/cat", impostor);
  const std::string npmrc = (home.path / ".npmrc").string();
  {
    ProgramChild reader({impostor.string(), npmrc}, logs.path() / "cat.out",
                        logs.path() / "cat.err", {});
    reader.wait_exit(10s);
  }
  EXPECT_TRUE(wait_until(
      [&] {
        for (const std::string& line : lines_with(read_file(logs.path() / "agent.err"), "GUARD ")) {
          if (contains(line, npmrc) && contains(line, "proc=korvane")) return true;
        }
        return false;
      },
      20s))
      << read_file(logs.path() / "agent.err");

  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit(5s));
  EXPECT_TRUE(rules_on(home.path).empty());
}

// One program started and stopped at a random moment of its start-up or of
// its running loop: the seconds its stop took, or a negative number when it
// did not end within 5 s (it is killed then).
struct StopRun {
  double delay = 0;  // seconds after the start
  double took = -1;
  bool exited_cleanly = false;
  std::string err;
};

// Runs `runs` stops of the program `argv`, `parallel` at a time, each at a
// random moment within the first `spread` after its start.
std::vector<StopRun> random_stops(const std::vector<std::string>& argv, const fs::path& logs,
                                  int runs, int parallel, std::chrono::milliseconds spread) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> moment(0, static_cast<int>(spread.count()));
  std::uniform_int_distribution<int> which(0, 1);
  std::vector<StopRun> results(static_cast<std::size_t>(runs));
  for (int first = 0; first < runs; first += parallel) {
    std::vector<std::thread> batch;
    for (int i = first; i < std::min(runs, first + parallel); ++i) {
      const auto delay = std::chrono::milliseconds(moment(random));
      const int signo = which(random) == 0 ? SIGTERM : SIGINT;
      batch.emplace_back([&, i, delay, signo] {
        StopRun& r = results[static_cast<std::size_t>(i)];
        r.delay = std::chrono::duration<double>(delay).count();
        const fs::path err = logs / fmt::format("stop-{}.err", i);
        ProgramChild child(argv, logs / fmt::format("stop-{}.out", i), err, {});
        std::this_thread::sleep_for(delay);
        const auto sent = std::chrono::steady_clock::now();
        child.signal(signo);
        const std::optional<int> status = child.wait_exit(5s);
        if (status) {
          r.took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
          r.exited_cleanly = WIFEXITED(*status) || WIFSIGNALED(*status);
        }
        r.err = read_file(err);
      });
    }
    for (auto& t : batch) t.join();
  }
  return results;
}

void expect_every_stop_in_time(const std::vector<StopRun>& results, const char* program) {
  const double limit = 1.0 * testing::kSlowBuildFactor;
  double longest = 0;
  for (const StopRun& r : results) {
    EXPECT_GE(r.took, 0) << program << " still ran 5 s after a stop " << r.delay
                         << " s after its start\n"
                         << r.err;
    EXPECT_LT(r.took, limit) << program << " took " << r.took << " s to stop, stopped " << r.delay
                             << " s after its start\n"
                             << r.err;
    longest = std::max(longest, r.took);
  }
  std::cout << fmt::format("[ stop time ] {}: {} stops, the longest {:.3f} s\n", program,
                           results.size(), longest);
}

TEST(OwnProgramsE2eTest, EveryStopAtARandomMomentEndsWithinASecond) {
  if (auto why = unusable_host()) GTEST_SKIP() << *why;
  AuditRulesGuard audit_guard;
  const CredentialHome home("stop");
  Installation install;
  testing::TempDir logs;
  // A reporting server that accepts and never answers: the agent's calls to
  // it are under way whenever the stop comes.
  BlackHole server;
  install.dir.write("config.json", R"({"server_url": ")" + server.url() + R"(", "api_key": "k"})");

  const auto agent = random_stops({install.program("korvane").string()}, logs.path(), 50, 5, 2s);
  expect_every_stop_in_time(agent, "korvane");
  for (const StopRun& r : agent) {
    EXPECT_FALSE(contains(r.err, "Registry pull failed")) << r.err;
  }
  const auto events =
      random_stops({install.program("korvane-events").string(), "--guard-mode", "enforce"},
                   logs.path(), 50, 5, 2s);
  expect_every_stop_in_time(events, "korvane-events");
  EXPECT_TRUE(rules_on(home.path).empty()) << "audit rules left behind";
}

}  // namespace
}  // namespace bastrel::e2e
