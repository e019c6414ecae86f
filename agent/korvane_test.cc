/*
 * Drives the agent through start-up, its loop and shutdown, and checks what it leaves behind:
 * captured log lines, heartbeat events in events.log and the requests a local server receives.
 * With a fake clock, run_agent() ends the loop from inside a chosen sleep, so hours of uptime pass
 * without waiting. The tests of a prompt stop run the agent on a second thread in real time and
 * request the stop from the test thread. Clocks and temp directories are declared before the
 * agent, which holds a reference to its clock and so has to be destroyed first.
 */
#include "agent/korvane.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "platform/host.h"
#include "testing/exit_after_tests.h"
#include "testing/fake_clock.h"
#include "testing/files.h"
#include "testing/https_server.h"
#include "testing/net.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives the "data" part of each heartbeat event, in the order the events were appended. Every line
// of the log has to parse as JSON, since a bad line makes parse() throw and fails the test.
std::vector<base::Json> heartbeats(const testing::TempDir& dir) {
  std::vector<base::Json> out;
  for (const auto& line : testing::read_lines(dir.path() / "events.log")) {
    auto j = base::Json::parse(line);
    if (j["event_type"] == "heartbeat") out.push_back(j["data"]);
  }
  return out;
}

// Runs the agent over a fake clock, stopping it during its `stop_at`-th sleep
// (as a signal would); `on_sleep` sees each sleep's number and length first.
void run_agent(Korvane& agent, testing::FakeClock& clock, int stop_at,
               std::function<void(int, double)> on_sleep = {}) {
  // Counts every sleep the agent takes, pauses after a loop error included, so `stop_at` is not
  // simply a number of heartbeats. Without errors a stop in sleep n gives n heartbeats: one at
  // start-up and one after each of the first n - 1 sleeps.
  int sleeps = 0;
  clock.on_sleep = [&](double d) {
    ++sleeps;
    if (on_sleep) on_sleep(sleeps, d);
    if (sleeps == stop_at) agent.request_stop();
  };
  agent.run();
  // The callback refers to locals of this function and the clock outlives them, so it is cleared
  // before returning.
  clock.on_sleep = nullptr;
}

TEST(KorvaneTest, StartsWithNothingConfigured) {
  testing::TempDir dir;
  testing::FakeClock clock;
  // The capture has to exist before the agent does: the missing-registry message comes from the
  // constructor, ahead of the first line run() logs.
  base::LogCapture capture;
  Korvane agent(KorvaneOptions{std::nullopt, dir.path(), &clock});
  run_agent(agent, clock, 1);

  // ElementsAre fixes the whole list and its order, so any new log line at this level during
  // start-up or shutdown has to be added here. The detector warning appears because these options
  // leave `chain_detector` at false.
  EXPECT_THAT(capture.messages(),
              ElementsAre("No pattern registry found \u2014 running without detection",
                          "Varnel Bastrel Beta Agent v0.1.0-beta", "Host: " + agent.host_id(),
                          "Aggregator: local-only", "Mode: monitor (monitor-only, no blocking)",
                          StartsWith("Chain detector unavailable ("), "Sweep: clean",
                          "Beta agent stopped"));
  EXPECT_EQ(agent.host_id(), host_id_for(platform::host_name()));
  auto beats = heartbeats(dir);
  ASSERT_EQ(beats.size(), 1u);  // the stop came during the first sleep
  std::vector<std::string> keys;
  for (const auto& [k, v] : beats[0].items()) keys.push_back(k);
  // The keys are compared in order, which holds send_heartbeat() to the sequence in which it fills
  // the object.
  EXPECT_THAT(keys, ElementsAre("version", "platform", "platform_version", "python", "hostname",
                                "patterns_loaded", "mode", "uptime_hours"));
  EXPECT_EQ(beats[0]["version"], "0.1.0-beta");
  EXPECT_EQ(beats[0]["platform"], "Linux");
  EXPECT_EQ(beats[0]["hostname"], platform::host_name());
  EXPECT_EQ(beats[0]["patterns_loaded"], 0);
  EXPECT_EQ(beats[0]["mode"], "monitor");
  // Checked in the raw text because a parsed number would not tell 0.0 from 0. The closing brace
  // also shows that the uptime is the last key.
  EXPECT_THAT(testing::read_file(dir.path() / "events.log"), HasSubstr("\"uptime_hours\": 0.0}"));
}

// Covers two hours and a little more: 25 sleeps of 300 s, with the stop in the last one.
TEST(KorvaneTest, HeartbeatsEveryIntervalAndSweepsHourly) {
  testing::TempDir dir;
  testing::FakeClock clock;
  base::LogCapture capture;
  Korvane agent(KorvaneOptions{std::nullopt, dir.path(), &clock});
  std::vector<double> slept;
  run_agent(agent, clock, 25, [&](int, double d) { slept.push_back(d); });

  EXPECT_EQ(slept, std::vector<double>(25, 300.0));
  auto beats = heartbeats(dir);
  ASSERT_EQ(beats.size(), 25u);  // at start, then after each of the first 24 sleeps
  // Beat n is sent n * 300 s after the start. Beat 1 is 300 / 3600 = 0.083 h, reported as 0.1, and
  // beat 18 is 5400 / 3600 = 1.5 h.
  struct Case {
    int beat;
    double uptime;
  };
  // 0.25 h rounds to even, as the uptime's decimal rounding does.
  for (const Case c : {Case{0, 0.0}, Case{1, 0.1}, Case{3, 0.2}, Case{12, 1.0}, Case{18, 1.5}}) {
    SCOPED_TRACE(c.beat);
    EXPECT_EQ(beats[c.beat]["uptime_hours"].get<double>(), c.uptime);
  }
  // At start, then at the first heartbeat 3600 s after that sweep, and again
  // 3600 s after the second one.
  auto messages = capture.messages();
  // Sweeps fall at 0 s, after sleep 12 (3600 s) and after sleep 24 (7200 s), which makes three.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Sweep: clean"), 3);
}

TEST(KorvaneTest, ALoopErrorPausesAndTheLoopGoesOn) {
  testing::TempDir dir;
  testing::FakeClock clock;
  base::LogCapture capture;
  Korvane agent(KorvaneOptions{std::nullopt, dir.path(), &clock});
  const auto log = dir.path() / "events.log";
  std::vector<double> slept;
  // The start-up heartbeat is written before the first sleep. The one after sleep 1 meets a
  // directory and throws, sleep 2 is the pause in which the path is freed again, and the one after
  // sleep 3 succeeds. Sleep 4 brings the stop.
  run_agent(agent, clock, 4, [&](int n, double d) {
    slept.push_back(d);
    if (n == 1) {  // events.log becomes unwritable, even for root
      std::filesystem::remove(log);
      std::filesystem::create_directory(log);
    } else if (n == 2) {
      std::filesystem::remove(log);
    }
  });
  // After the 60 s pause the loop begins again with a full interval; the failed heartbeat is not
  // retried straight away.
  EXPECT_EQ(slept, (std::vector<double>{300, 60, 300, 300}));
  EXPECT_THAT(capture.messages("ERROR"),
              ElementsAre("Loop error: [Errno 21] Is a directory: '" + log.string() + "'"));
  // The start-up heartbeat is not counted, as it went with the removed file.
  EXPECT_EQ(heartbeats(dir).size(), 1u);  // the one after the third sleep
  EXPECT_EQ(capture.messages().back(), "Beta agent stopped");
}

TEST(KorvaneTest, AnUnwritableLogAtStartUpIsLoggedAndTheAgentRuns) {
  testing::TempDir dir;
  // With a directory in its place from the outset, every append to events.log fails, the first one
  // included.
  std::filesystem::create_directory(dir.path() / "events.log");
  testing::FakeClock clock;
  base::LogCapture capture;
  Korvane agent(KorvaneOptions{std::nullopt, dir.path(), &clock});
  // The second sleep is the pause after the failed heartbeat, so the stop also has to end the loop
  // from inside the error handler.
  run_agent(agent, clock, 2);
  auto errors = capture.messages("ERROR");
  // One error comes from the start-up heartbeat and one from the heartbeat after the first sleep.
  // The sweep adds none.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], StartsWith("Start-up error: [Errno 21] Is a directory: "));
  EXPECT_THAT(errors[1], StartsWith("Loop error: [Errno 21] Is a directory: "));
  auto messages = capture.messages();
  // The sweep is a start-up step of its own, so the heartbeat that failed before it does not keep
  // it from running.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Sweep: clean"), messages.end());
  EXPECT_EQ(messages.back(), "Beta agent stopped");
}

// Sleeps at once for the first `instant` sleeps, as a fake clock does, then
// for real (on the system clock, cut short by the stop token) for at most
// `cap`, so that a sleep the token fails to end still ends.
class HalfRealClock final : public base::Clock {
 public:
  HalfRealClock(int instant, std::chrono::seconds cap) : instant_(instant), cap_(cap) {}
  // Skipped time is added to the real time in both clocks, so an instant sleep moves the agent's
  // time on as if it had been slept.
  double now() override { return base::system_clock().now() + skipped_.load(); }
  double monotonic() override { return base::system_clock().monotonic() + skipped_.load(); }
  bool sleep_for(std::chrono::duration<double> d, std::stop_token stop) override {
    // The count before this sleep is compared, so with `instant_` at 1 the first sleep is instant
    // (0 < 1) and the second is real (1 < 1 fails).
    if (sleeps_++ < instant_) {
      skipped_ = skipped_.load() + d.count();
      // Runs on the sleeping thread, before the agent goes on, so a change made here is in place
      // for the heartbeat that follows. The number passed starts at 1.
      if (on_instant_sleep) on_instant_sleep(sleeps_);
      return !stop.stop_requested();
    }
    // Stored before blocking, and uncapped: it tells the test thread that the awaited sleep is
    // being entered and what length the agent asked for, 300 rather than the 5 of the cap.
    real_sleep_ = d.count();
    return base::system_clock().sleep_for(std::min<std::chrono::duration<double>>(d, cap_), stop);
  }
  using Clock::sleep_for;

  // The length asked for by the real sleep that has begun, 0 before one.
  double real_sleep() const { return real_sleep_.load(); }
  std::function<void(int)> on_instant_sleep;

 private:
  const int instant_;
  const std::chrono::seconds cap_;
  // Atomic because the agent sleeps on one thread while the test reads from another.
  std::atomic<int> sleeps_{0};
  std::atomic<double> skipped_{0};
  std::atomic<double> real_sleep_{0};
};

TEST(KorvaneTest, TheStopTokenCutsEachSleepOfTheLoopShort) {
  struct Case {
    const char* name;
    int instant_sleeps;     // sleeps before the one the stop comes in
    bool break_events_log;  // makes the heartbeat after the first sleep fail
    double sleep;           // the length of the sleep the stop comes in
  };
  const Case cases[] = {
      {"heartbeat interval", 0, false, 300},
      {"pause after a loop error", 1, true, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // The cap of 5 s lies well above the 1 s allowed below, so a sleep that runs to its cap fails
    // the test instead of passing as cut short.
    HalfRealClock clock(c.instant_sleeps, std::chrono::seconds(5));
    clock.on_instant_sleep = [&](int) {
      if (!c.break_events_log) return;
      std::filesystem::remove(dir.path() / "events.log");
      std::filesystem::create_directory(dir.path() / "events.log");
    };
    std::stop_source stop;
    base::LogCapture capture;
    Korvane agent(
        KorvaneOptions{.program_dir = dir.path(), .clock = &clock, .stop = stop.get_token()});
    // A thread's join() has no time limit; the future gives a wait that can give up after a
    // second.
    std::promise<void> ended;
    auto ended_future = ended.get_future();
    std::thread runner([&] {
      agent.run();
      ended.set_value();
    });
    // Waits until the loop has reached the sleep under test. An earlier stop would end the agent
    // at another point and prove nothing about this sleep.
    ASSERT_TRUE(
        testing::wait_until([&] { return clock.real_sleep() > 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(clock.real_sleep(), c.sleep);
    const auto asked = std::chrono::steady_clock::now();
    // Only the token is requested, not the agent's own flag, so the token alone has to end both
    // the sleep and the loop.
    stop.request_stop();
    const bool in_time =
        ended_future.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - asked;
    if (!in_time) agent.request_stop();  // the capped sleep then ends the loop
    runner.join();
    EXPECT_TRUE(in_time) << "the loop took " << std::chrono::duration<double>(took).count()
                         << " s to end";
    EXPECT_EQ(capture.messages().back(), "Beta agent stopped");
  }
}

// A stop at start-up is kept at once: a request to a server that never
// answers is cut short and logged as cut (not as a failure of the server),
// and the steps still to come are skipped.
TEST(KorvaneTest, AStopDuringStartUpCutsTheServerCallsShort) {
  testing::BlackHole server;
  testing::TempDir dir;
  // A configured server makes the registry pull, the first step of run(), the call that hangs.
  dir.write("config.json", "{\"server_url\": \"" + server.url() + "\", \"api_key\": \"k\"}");
  std::stop_source stop;
  base::LogCapture capture;
  Korvane agent(KorvaneOptions{.program_dir = dir.path(), .stop = stop.get_token()});
  std::promise<void> ended;
  auto ended_future = ended.get_future();
  std::thread runner([&] {
    agent.run();
    ended.set_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the registry pull hangs
  const auto asked = std::chrono::steady_clock::now();
  // The flag alone would not interrupt a request under way; the token does that. Both are set
  // here, as the program's signal handling does.
  agent.request_stop();
  stop.request_stop();
  const bool in_time = ended_future.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - asked;
  if (!in_time) server.close();  // the hanging request then ends
  runner.join();
  EXPECT_TRUE(in_time) << "the agent took " << std::chrono::duration<double>(took).count()
                       << " s to stop";
  EXPECT_TRUE(capture.contains("Registry pull cancelled (stopping)"));
  EXPECT_FALSE(capture.contains("Registry pull failed"));
  EXPECT_FALSE(capture.contains("Sweep:"));
  // The first heartbeat would have created the file, so its absence shows that the step was
  // skipped.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "events.log")) << "a heartbeat was sent";
  EXPECT_EQ(capture.messages().back(), "Beta agent stopped");
}

TEST(KorvaneTest, AggregatorLine) {
  struct Case {
    std::optional<std::string> aggregator;
    std::string want;
  };
  // An empty address counts as none, the same as an unset one.
  const Case cases[] = {{std::nullopt, "Aggregator: local-only"},
                        {"", "Aggregator: local-only"},
                        {"127.0.0.1:1", "Aggregator: 127.0.0.1:1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    testing::TempDir dir;
    testing::FakeClock clock;
    base::LogCapture capture;
    Korvane agent(KorvaneOptions{c.aggregator, dir.path(), &clock});
    run_agent(agent, clock, 1);
    auto messages = capture.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), c.want), messages.end());
  }
}

TEST(ArmStateTest, LevelFromReply) {
  struct Case {
    const char* reply;
    Level want;
  };
  // A known level name wins over "armed", as in the first case. Any other "level", such as "ALL"
  // in capitals or the number 3, is ignored and the truth of "armed" decides in Python's manner:
  // "no", -2 and [0] are true and give annihilation, while "", 0, [], {} and null are false and
  // give monitor.
  const Case cases[] = {
      {R"({"level": "monitor", "armed": true})", Level::kMonitor},
      {R"({"level": "annihilation"})", Level::kAnnihilation},
      {R"({"level": "all"})", Level::kAll},
      {R"({"level": "ALL"})", Level::kMonitor},
      {R"({"level": "ALL", "armed": true})", Level::kAnnihilation},
      {R"({"armed": "no"})", Level::kAnnihilation},
      {R"({"armed": ""})", Level::kMonitor},
      {R"({"armed": 0})", Level::kMonitor},
      {R"({"armed": 0.0})", Level::kMonitor},
      {R"({"armed": -2})", Level::kAnnihilation},
      {R"({"armed": [0]})", Level::kAnnihilation},
      {R"({"armed": []})", Level::kMonitor},
      {R"({"armed": {}})", Level::kMonitor},
      {R"({"armed": null})", Level::kMonitor},
      {R"({"level": 3})", Level::kMonitor},
      {R"({})", Level::kMonitor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(level_from_reply(base::Json::parse(c.reply)), c.want);
  }
}

class ArmStatePollTest : public ::testing::Test {
 protected:
  testing::ReportingServer server_;
  // Points the TLS client at the test server's certificate. It has to follow `server_`, whose
  // certificate path it reads when constructed.
  testing::ScopedEnv cert_{"SSL_CERT_FILE", server_.cert_file().string()};
  testing::TempDir dir_;
  testing::FakeClock clock_;
};

TEST_F(ArmStatePollTest, FollowsTheServerAndKeepsTheLevelOnFailure) {
  // The URL ends in a slash on purpose: the request path checked below still has a single one.
  dir_.write("config.json",
             R"({"server_url": ")" + server_.url() + R"(/", "api_key": "poll-key"})");
  Korvane agent(KorvaneOptions{std::nullopt, dir_.path(), &clock_});
  struct Step {
    testing::ReportingServer::Route reply;
    Level want;
    std::vector<std::string> logged;
  };
  // The steps share one agent and build on each other, so their order matters. The level reached
  // first, all, has to survive a repeat, an HTTP error with a valid body, a reply that is not an
  // object, bad JSON and bad UTF-8. The empty object at the end is a valid reply, not a failure,
  // and so lowers the level to monitor.
  const Step steps[] = {
      {{200, R"({"level": "all"})"}, Level::kAll, {"ARM LEVEL CHANGED \u2192 ALL"}},
      {{200, R"({"level": "all"})"}, Level::kAll, {}},
      {{500, R"({"level": "monitor"})"}, Level::kAll, {}},
      {{200, R"(["monitor"])"}, Level::kAll, {}},
      {{200, "not json"}, Level::kAll, {}},
      {{200, "{\"level\": \"monitor\xff\"}"}, Level::kAll, {}},
      {{200, R"({"armed": "no"})"},
       Level::kAnnihilation,
       {"ARM LEVEL CHANGED \u2192 ANNIHILATION"}},
      {{200, R"({})"}, Level::kMonitor, {"ARM LEVEL CHANGED \u2192 MONITOR"}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.reply.body);
    server_.set_route("/api/arm-state", s.reply);
    // A fresh capture per step keeps an earlier change message from being counted again. Failed
    // polls are expected to add nothing here, as they are logged only at debug level.
    base::LogCapture capture;
    agent.poll_arm_state();
    EXPECT_EQ(agent.level(), s.want);
    EXPECT_EQ(capture.messages(), s.logged);
  }
  auto requests = server_.requests_to("/api/arm-state");
  // Exactly one request per step, so a failed poll is not retried within the call.
  ASSERT_EQ(requests.size(), std::size(steps));
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/arm-state?host_id=" + agent.host_id());
  EXPECT_TRUE(requests[0].header("Authorization") == "Bearer poll-key");
  EXPECT_FALSE(requests[0].header("User-Agent"));
}

TEST_F(ArmStatePollTest, NoKeyMeansNoAuthorizationAndNoURLMeansNoRequest) {
  dir_.write("config.json", R"({"server_url": ")" + server_.url() + R"("})");
  server_.set_route("/api/arm-state", {200, R"({"level": "annihilation"})"});
  Korvane agent(KorvaneOptions{std::nullopt, dir_.path(), &clock_});
  agent.poll_arm_state();
  EXPECT_EQ(agent.level(), Level::kAnnihilation);
  auto requests = server_.requests_to("/api/arm-state");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("Authorization"));

  // Without a config.json there is no server URL, and the poll returns before sending. The server
  // still offers annihilation, so both the level and the unchanged request count would give a
  // stray request away.
  testing::TempDir bare;
  Korvane local(KorvaneOptions{std::nullopt, bare.path(), &clock_});
  local.poll_arm_state();
  EXPECT_EQ(local.level(), Level::kMonitor);
  EXPECT_EQ(server_.requests_to("/api/arm-state").size(), 1u);
}

TEST_F(ArmStatePollTest, StartUpPollSetsTheMode) {
  dir_.write("config.json", R"({"server_url": ")" + server_.url() + R"(", "api_key": "k"})");
  server_.set_route("/api/arm-state", {200, R"({"level": "all"})"});
  base::LogCapture capture;
  Korvane agent(KorvaneOptions{std::nullopt, dir_.path(), &clock_});
  run_agent(agent, clock_, 1);
  auto messages = capture.messages();
  auto changed = std::find(messages.begin(), messages.end(), "ARM LEVEL CHANGED \u2192 ALL");
  auto mode = std::find(messages.begin(), messages.end(), "Mode: all (enforcing)");
  ASSERT_NE(changed, messages.end());
  ASSERT_NE(mode, messages.end());
  // The poll has to come before the mode line, or the log would announce monitor for an agent that
  // is already enforcing.
  EXPECT_LT(changed, mode);
  auto beats = heartbeats(dir_);
  ASSERT_EQ(beats.size(), 1u);
  // The start-up heartbeat follows the poll too, so the first event already carries the polled
  // level.
  EXPECT_EQ(beats[0]["mode"], "all");
}

}  // namespace
}  // namespace bastrel::agent

// Reaching the end of main would give exit status 0, so the result of a failed run has to be
// passed on from inside this call.
int main(int argc, char** argv) { bastrel::testing::run_tests_and_exit(argc, argv); }
