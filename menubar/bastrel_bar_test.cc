/*
 * Exercises the display table, the launchctl output rules, the health request and the whole bar
 * against a local HTTPS server and a shell script that stands in for launchctl on PATH. The
 * recording toolkit runs posted tasks on the check's own thread, so tests wait for a count of
 * applied checks instead of sleeping. In the bar tests the bar is declared after the toolkit and
 * the fakes, so it is destroyed first and its threads finish while those still exist.
 */
#include "menubar/bastrel_bar.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "testing/https_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace bastrel::menubar {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// A stand-in launchctl on PATH: prints what `list` should print, exits with
// the given status, and records every call.
class FakeLaunchctl {
 public:
  // The script's directory goes in front of the old PATH, so `launchctl` resolves to the script
  // while sleep and cat are still found.
  FakeLaunchctl(const std::string& list_output, int list_status)
      : path_env_("PATH", dir_.path().string() + ":" + ::getenv("PATH")) {
    dir_.write("list_output", list_output);
    // Every call appends its arguments to "calls", for example "stop io.varnel.bastrel.beta". Only
    // `list` goes on to sleep, print and exit with list_status; other commands end with status 0.
    // The 0.2 s sleep holds a check back long enough for a test to see the starting texts.
    const auto script = dir_.write(
        "launchctl", "#!/bin/sh\necho \"$*\" >> \"" + (dir_.path() / "calls").string() +
                         "\"\nif [ \"$1\" = list ]; then sleep 0.2; cat \"" +
                         (dir_.path() / "list_output").string() + "\"; echo noise >&2; exit " +
                         std::to_string(list_status) + "; fi\n");
    ::chmod(script.c_str(), 0755);
  }
  std::vector<std::string> calls() const {
    // Before the first call the file does not exist; the read then fails at once and the result is
    // empty.
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The script reads this file on each `list`, so new text takes effect from the next check.
  void set_list_output(const std::string& output) const { dir_.write("list_output", output); }

 private:
  // Must stay before path_env_, whose initializer uses this directory's path.
  testing::TempDir dir_;
  ScopedEnv path_env_;
};

// Records what the bar sets; posted tasks run on the posting thread.
class RecordingToolkit final : public MenuBarToolkit {
 public:
  void set_title(const std::string& title) override {
    std::lock_guard lock(mu_);
    title_ = title;
  }
  void set_menu(std::vector<MenuEntry> entries) override {
    std::lock_guard lock(mu_);
    entries_ = std::move(entries);
  }
  void set_item_text(std::size_t index, const std::string& text) override {
    std::lock_guard lock(mu_);
    entries_.at(index).text = text;
    // The server line is the last text a check sets.
    if (index == BastrelBar::kServerItem) {
      // Counted only here, so when wait_updates returns, the title and agent line of that check
      // are already in place.
      ++updates_;
      cv_.notify_all();
    }
  }
  // mu_ must not be held here: the task calls the setters, which lock it themselves, and
  // std::mutex is not recursive.
  void post(std::function<void()> task) override { task(); }
  void run() override {}
  void quit() override {}
  void open_url(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
  }

  // Waits until `n` check results have been applied.
  bool wait_updates(int n, std::chrono::milliseconds limit = 20s) {
    // The count runs from construction, not from the previous wait: n = 2 means the second check
    // overall.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return updates_ >= n; });
  }
  Display display() {
    std::lock_guard lock(mu_);
    return {title_, entries_.at(0).text, entries_.at(1).text};
  }
  // Returns a copy, so a test can call on_click without holding mu_, which open_url and the
  // setters need.
  std::vector<MenuEntry> entries() {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string title_;
  std::vector<MenuEntry> entries_;
  std::vector<std::string> opened_;
  int updates_ = 0;
};

}  // namespace

// Sits in Display's own namespace, outside the unnamed one, so that googletest finds it by
// argument-dependent lookup and prints the three texts when a comparison fails.
void PrintTo(const Display& d, std::ostream* os) {
  *os << "{" << d.title << " | " << d.agent_line << " | " << d.server_line << "}";
}

namespace {

constexpr const char* kLoadedWithPid =
    "{\n\t\"LimitLoadToSessionType\" = \"Aqua\";\n\t\"Label\" = \"io.varnel.bastrel.beta\";\n"
    "\t\"PID\" = 4242;\n};\n";

TEST(DisplayTest, FollowsTheTable) {
  struct Case {
    bool agent, server;
    Display want;
  };
  // All four combinations; a stopped agent gives the red title whether or not the server answers.
  const Case cases[] = {
      {true, true, {"🟢 Bastrel", "Agent:  running ✓", "Server: connected ✓"}},
      {true, false, {"🟡 Bastrel", "Agent:  running ✓", "Server: unreachable ✗"}},
      {false, true, {"🔴 Bastrel", "Agent:  stopped ✗", "Server: connected ✓"}},
      {false, false, {"🔴 Bastrel", "Agent:  stopped ✗", "Server: unreachable ✗"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.title);
    EXPECT_EQ(display_for(c.agent, c.server), c.want);
  }
}

TEST(LaunchctlTest, ListOutputRules) {
  struct Case {
    const char* output;
    bool running;
  };
  // Only a line's first word can count as a process number: "4242\t0\t..." is running, but
  // "-\t0\t..." is not, although its second word is all digits. "12a" fails because every
  // character must be a digit, and in the last row 99 follows other text.
  const Case cases[] = {
      {kLoadedWithPid, true},
      {"4242\t0\tio.varnel.bastrel.beta\n", true},   // tabular form
      {"  \t 17 - io.varnel.bastrel.beta\n", true},  // leading blanks
      {"{\n\t\"Label\" = \"io.varnel.bastrel.beta\";\n\t\"LastExitStatus\" = 0;\n};\n", false},
      {"{\n\t\"Label\" = \"x\";\n\t\"pid\" = 7;\n};\n", true},  // "pid" in another case
      {"{\n\t\"Label\" = \"rapid\";\n};\n", true},              // any "pid" at all counts
      {"-\t0\tio.varnel.bastrel.beta\n", false},
      {"12a\t0\tlabel\n", false},
      {"", false},
      {"\xFF\xFE 99 \xC3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(launchctl_list_shows_running(c.output), c.running);
  }
}

TEST(LaunchctlTest, ExitStatusAndMissingTool) {
  {
    FakeLaunchctl launchctl(kLoadedWithPid, 0);
    EXPECT_TRUE(LaunchdServiceManager().is_running());
    EXPECT_EQ(launchctl.calls(), std::vector<std::string>{"list io.varnel.bastrel.beta"});
  }
  {
    // Not loaded: launchctl exits non-zero, whatever it printed.
    FakeLaunchctl launchctl(kLoadedWithPid, 113);
    // The output is the same as in the running case above, so only the exit status can make this
    // false.
    EXPECT_FALSE(LaunchdServiceManager().is_running());
  }
  testing::TempDir empty;
  // PATH now holds nothing but an empty directory, so the tool cannot be started at all; that is
  // the one case in which stop() returns false.
  ScopedEnv path("PATH", empty.path().string());
  LaunchdServiceManager missing;
  EXPECT_FALSE(missing.is_running());
  EXPECT_FALSE(missing.stop());
}

class HealthTest : public ::testing::Test {
 protected:
  // cert_ takes its value from server_, so server_ must stay declared first. Pointing
  // SSL_CERT_FILE at the server's certificate is what lets the client accept it.
  HealthTest() : cert_("SSL_CERT_FILE", server_.cert_file().string()) {}
  testing::HttpsServer server_;
  ScopedEnv cert_;
};

TEST_F(HealthTest, HealthyOnlyOnStatusOk) {
  struct Case {
    int status;
    std::string body;
    bool healthy;
  };
  // Each unhealthy row breaks one condition: "OK" differs in case, true is a boolean rather than
  // text, 503 fails despite a good body, and an array is not an object.
  const Case cases[] = {
      {200, R"({"status": "ok"})", true},
      {200, R"({"status": "ok", "version": "2"})", true},
      {200, R"({"status": "degraded"})", false},
      {200, R"({"status": "OK"})", false},
      {200, R"({"status": true})", false},
      {503, R"({"status": "ok"})", false},
      {200, R"(not json)", false},
      {200, R"(["status", "ok"])", false},
      {200, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    server_.set_route("/health", {c.status, c.body});
    EXPECT_EQ(server_healthy(server_.url() + "/health"), c.healthy);
  }
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().path, "/health");
  EXPECT_EQ(requests.back().header("User-Agent"), "varnel-bastrel-menubar");
}

TEST_F(HealthTest, SlowServerIsUnreachableAfterFiveSeconds) {
  server_.set_route("/health", {200, R"({"status": "ok"})", "hang"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_healthy(server_.url() + "/health"));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the request waited for its 5 s limit rather than failing early; the
  // upper one leaves room for a slow machine.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 15s);
}

// Uses no fixture, because HealthTest would make the certificate acceptable. The route answers
// "ok", so a true result here would mean the certificate was not checked.
TEST(HealthUntrustedTest, CertificateIsVerified) {
  testing::HttpsServer server;
  server.set_route("/health", {200, R"({"status": "ok"})"});
  // No SSL_CERT_FILE pointing at the test certificate: it must be refused.
  ScopedEnv no_bundle("SSL_CERT_FILE", "/nonexistent/ca.pem");
  EXPECT_FALSE(server_healthy(server.url() + "/health"));
}

TEST_F(HealthTest, BarShowsStartingStateThenTheCheck) {
  FakeLaunchctl launchctl(kLoadedWithPid, 0);
  server_.set_route("/health", {503, "down"});
  RecordingToolkit toolkit;
  {
    // With a one-hour interval no periodic check fires during the test, so the second update can
    // only come from the restart.
    BastrelBar::Options options{server_.url() + "/health", server_.url() + "/dashboard", 1h};
    auto services = std::make_shared<LaunchdServiceManager>();
    // Before the first check ends the menu shows the starting texts.
    BastrelBar bar(toolkit, services, options);
    // Holds because the first check asks launchctl before anything else, and the script sleeps
    // before it answers.
    EXPECT_EQ(toolkit.display().title, "🔵 Bastrel");
    const auto menu = toolkit.entries();
    ASSERT_EQ(menu.size(), 6u);
    EXPECT_EQ(menu[0].text, "Agent: checking…");
    EXPECT_EQ(menu[1].text, "Server: checking…");
    EXPECT_TRUE(menu[2].separator);
    EXPECT_EQ(menu[3].text, "Open dashboard");
    EXPECT_TRUE(menu[4].separator);
    EXPECT_EQ(menu[5].text, "Restart agent");

    ASSERT_TRUE(toolkit.wait_updates(1));
    EXPECT_EQ(toolkit.display(),
              (Display{"🟡 Bastrel", "Agent:  running ✓", "Server: unreachable ✗"}));

    // Restart: stop, then start, then a fresh check at once.
    launchctl.set_list_output("{\n\t\"Label\" = \"io.varnel.bastrel.beta\";\n};\n");
    // Both answers change before the click: the list output loses its PID line and the server
    // turns healthy, so the second check must flip both lines.
    server_.set_route("/health", {200, R"({"status": "ok"})"});
    menu[5].on_click();
    ASSERT_TRUE(toolkit.wait_updates(2));
    EXPECT_EQ(toolkit.display(),
              (Display{"🔴 Bastrel", "Agent:  stopped ✗", "Server: connected ✓"}));
    // The exact list proves the order: first check, stop, start, second check. A stray periodic
    // check would add another "list".
    EXPECT_EQ(
        launchctl.calls(),
        (std::vector<std::string>{"list io.varnel.bastrel.beta", "stop io.varnel.bastrel.beta",
                                  "start io.varnel.bastrel.beta", "list io.varnel.bastrel.beta"}));
    menu[3].on_click();
    EXPECT_EQ(toolkit.opened(), std::vector<std::string>{server_.url() + "/dashboard"});
  }
}

TEST_F(HealthTest, ChecksRepeatAfterThePollInterval) {
  FakeLaunchctl launchctl(kLoadedWithPid, 0);
  server_.set_route("/health", {200, R"({"status": "ok"})"});
  RecordingToolkit toolkit;
  BastrelBar::Options options{server_.url() + "/health", server_.url() + "/dashboard", 50ms};
  BastrelBar bar(toolkit, std::make_shared<LaunchdServiceManager>(), options);
  // The first update comes from the constructor's poll, the next two from timers, so this also
  // proves that a timer's check arms another timer.
  ASSERT_TRUE(toolkit.wait_updates(3));
  EXPECT_EQ(toolkit.display().title, "🟢 Bastrel");
}

}  // namespace
}  // namespace bastrel::menubar
