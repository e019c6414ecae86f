#include "agent/detector_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "chain_detector/chains.h"
#include "platform/process_table.h"
#include "testing/exit_after_tests.h"
#include "testing/fake_process_table.h"
#include "testing/wait.h"

namespace bastrel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The agent logger's messages (the detector's own loggers left out).
std::vector<std::string> agent_messages(const base::LogCapture& capture,
                                        std::string_view level = {}) {
  std::vector<std::string> out;
  for (const auto& r : capture.records()) {
    if (r.logger == "varnel_beta" && (level.empty() || r.level == level)) out.push_back(r.message);
  }
  return out;
}

detector::CollectorOptions quiet_collector(testing::FakeProcessTable& table) {
  detector::CollectorOptions o;
  o.process_table = &table;
  o.enable_fs_watch = false;
  o.enable_auditd = false;
  o.enable_dns_names = false;
  return o;
}

TEST(StartChainDetectorTest, RunsThePollLoopOnItsOwnThread) {
  // The detector thread is never joined: what it uses is never destroyed.
  auto& table = *new testing::FakeProcessTable;
  base::LogCapture capture;
  detector::OSEventCollector* collector = start_chain_detector({}, quiet_collector(table));
  ASSERT_NE(collector, nullptr);
  // A collector over a substitute process table takes no live kernel events.
  EXPECT_THAT(agent_messages(capture),
              ElementsAre("Kernel event source: off (poll only)",
                          "File event source: off (write watcher and audit only)",
                          "Chain detector running (21 chains)"));
  EXPECT_TRUE(testing::wait_until([&] { return table.snapshots() >= 1; }));
  EXPECT_EQ(collector->engine().chains().size(), detector::CHAINS.size());
  // A stop lets one more poll run; after it the thread only leaves.
  const int polls = table.snapshots();
  collector->stop();
  EXPECT_TRUE(testing::wait_until([&] { return table.snapshots() > polls; }));
}

// A process table whose first snapshot takes `delay`, so that a stop can
// come while the detector is still starting.
class SlowFirstSnapshot final : public platform::ProcessTable {
 public:
  explicit SlowFirstSnapshot(std::chrono::milliseconds delay) : delay_(delay) {}
  std::vector<platform::ProcessInfo> snapshot(const platform::SnapshotOptions& options) override {
    if (first_.exchange(false)) std::this_thread::sleep_for(delay_);
    return table.snapshot(options);
  }
  platform::ProcessResult<platform::ProcessBrief> process(int pid) override {
    return table.process(pid);
  }
  platform::ProcessResult<std::vector<platform::SocketInfo>> sockets(int pid) override {
    return table.sockets(pid);
  }
  platform::ProcessResult<std::vector<std::string>> open_files(int pid) override {
    return table.open_files(pid);
  }

  testing::FakeProcessTable table;

 private:
  const std::chrono::milliseconds delay_;
  std::atomic<bool> first_{true};
};

TEST(StopChainDetectorTest, EndsThePollThreadWithoutAnotherPoll) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first_snapshot;
    bool stop_in_a_sleep;  // else during the first snapshot
    std::chrono::milliseconds exit_wait;
  };
  // A stop before the poll thread has started its sources is kept: the
  // thread finishes its first snapshot, starts no source and ends.
  const Case cases[] = {
      {"polling", std::chrono::milliseconds(0), true, DETECTOR_EXIT_WAIT},
      {"still taking its first snapshot", std::chrono::milliseconds(400), false,
       DETECTOR_EXIT_WAIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Never destroyed: a thread that failed to end may still use it.
    auto& source = *new SlowFirstSnapshot(c.first_snapshot);
    detector::CollectorOptions options = quiet_collector(source.table);
    options.process_table = &source;
    options.poll_interval_seconds = 1.0;
    detector::OSEventCollector* collector = start_chain_detector({}, options);
    ASSERT_NE(collector, nullptr);
    int polls = 1;  // the first snapshot at most
    if (c.stop_in_a_sleep) {
      // Just after a poll: the next is a second away.
      ASSERT_TRUE(testing::wait_until([&] { return source.table.snapshots() >= 2; },
                                      std::chrono::seconds(10), std::chrono::milliseconds(1)));
      polls = source.table.snapshots();
    }
    EXPECT_TRUE(stop_chain_detector(collector, c.exit_wait)) << "the poll thread did not end";
    EXPECT_EQ(collector->baseline_taken(), c.stop_in_a_sleep);
    EXPECT_FALSE(collector->running());
    // A stop that came before the poll thread began leaves even the first
    // snapshot untaken.
    if (!c.stop_in_a_sleep) polls = source.table.snapshots();
    EXPECT_LE(polls, c.stop_in_a_sleep ? polls : 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(source.table.snapshots(), polls);
  }
  EXPECT_TRUE(stop_chain_detector(nullptr));
}

TEST(StartChainDetectorTest, FailureToBuildIsAWarning) {
  testing::FakeProcessTable table;
  base::LogCapture capture;
  auto options = quiet_collector(table);
  options.credential_guard_mode = "bogus";
  EXPECT_EQ(start_chain_detector({}, options), nullptr);
  EXPECT_THAT(agent_messages(capture, "WARNING"),
              ElementsAre(StartsWith("Chain detector failed to start: ")));
}

}  // namespace
}  // namespace bastrel::agent

int main(int argc, char** argv) { bastrel::testing::run_tests_and_exit(argc, argv); }
