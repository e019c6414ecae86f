// The collector with live kernel records on the real kernel: short-lived
// processes and connections that a poll cannot see, reported once, with the
// lineage and command line they had. Skips where no live source can run
// (not root, no eBPF and no process connector).

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "chain_detector/chains.h"
#include "chain_detector/collector.h"
#include "platform/signals.h"
#include "testing/child.h"
#include "testing/net.h"
#include "testing/wait.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One collector over the real host with the live source of `choice`, its
// poll running on a thread of its own; every event it ingests is kept.
class LiveCollector {
 public:
  explicit LiveCollector(double poll_interval,
                         platform::LiveSourceChoice choice = platform::LiveSourceChoice::kAuto,
                         bool live = true) {
    CollectorOptions o;
    o.poll_interval_seconds = poll_interval;
    o.enable_fs_watch = false;
    o.enable_auditd = false;
    o.enable_dns_names = false;
    o.enable_live_events = live;
    o.live_source = choice;
    o.event_observer = [this](const OSEvent& e) {
      std::unique_lock lock(mu_);
      held_.wait(lock, [&] { return !hold_; });
      events_.push_back(e);
    };
    o.match_callback = [this](const ChainMatch& m) {
      std::lock_guard lock(mu_);
      matches_.push_back(m.chain_id);
    };
    engine_ = std::make_unique<ChainEngine>(CHAINS);
    collector_ = std::make_unique<OSEventCollector>(*engine_, std::move(o));
  }
  ~LiveCollector() {
    release();
    collector_->stop();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    thread_ = std::thread([this] { collector_->run_forever(); });
    testing::wait_until([&] { return collector_->baseline_taken(); }, 20s, 5ms);
  }
  // While held, the live reader stops at its next event, as a busy agent
  // would: records pile up in the kernel until release().
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    held_.notify_all();
  }

  std::vector<OSEvent> events_of(std::int64_t pid, std::optional<EventType> type = {}) {
    std::lock_guard lock(mu_);
    std::vector<OSEvent> out;
    for (const OSEvent& e : events_) {
      if (e.pid == pid && (!type || e.event_type == *type)) out.push_back(e);
    }
    return out;
  }
  bool wait_event(std::int64_t pid, EventType type, std::chrono::milliseconds timeout = 10s) {
    return testing::wait_until([&] { return !events_of(pid, type).empty(); }, timeout, 5ms);
  }
  std::vector<std::string> matches() {
    std::lock_guard lock(mu_);
    return matches_;
  }

  OSEventCollector& collector() { return *collector_; }

 private:
  std::mutex mu_;
  std::condition_variable held_;
  bool hold_ = false;
  std::vector<OSEvent> events_;
  std::vector<std::string> matches_;
  std::unique_ptr<ChainEngine> engine_;
  std::unique_ptr<OSEventCollector> collector_;
  std::thread thread_;
};

#define SKIP_WITHOUT_LIVE_SOURCE(c) \
  if (!(c).collector().live_source_running()) GTEST_SKIP() << (c).collector().live_source_status()

using testing::run_to_end;

TEST(LiveCollectorTest, AProcessGoneBeforeItsRecordIsReadKeepsItsCommandLineAndLineage) {
  LiveCollector c(3600);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();
  c.hold();
  // sh runs echo and both end, and are reaped, before the reader goes on.
  int sh = run_to_end({"/bin/sh", "-c", "/bin/echo live-marker >/dev/null; true"});
  c.release();
  ASSERT_TRUE(c.wait_event(sh, EventType::PROCESS_SPAWN));
  // echo is sh's child; find it by its parent.
  std::optional<OSEvent> echo;
  ASSERT_TRUE(testing::wait_until([&] {
    for (std::int64_t pid = sh + 1; pid < sh + 200; ++pid) {
      for (const OSEvent& e : c.events_of(pid, EventType::PROCESS_SPAWN)) {
        if (e.ppid == sh && e.process_name == "echo") echo = e;
      }
    }
    return echo.has_value();
  }));
  EXPECT_EQ(echo->process_cmdline, "/bin/echo live-marker");
  EXPECT_EQ(echo->extra.get("parent_name"), "sh");
  EXPECT_EQ(echo->extra.get("exe"), fs::canonical("/bin/echo").string());
  ASSERT_GE(echo->lineage.size(), 2u);
  EXPECT_EQ(echo->lineage[0], sh);
  EXPECT_EQ(echo->lineage[1], ::getpid());
  EXPECT_NE(echo->proc_start_ticks, 0u);
  const OSEvent spawn = c.events_of(sh, EventType::PROCESS_SPAWN).front();
  EXPECT_EQ(spawn.process_cmdline, "/bin/sh -c /bin/echo live-marker >/dev/null; true");
  EXPECT_EQ(spawn.lineage.front(), ::getpid());
}

TEST(LiveCollectorTest, AnAuditedReadOfAProcessAlreadyGoneHasItsLineage) {
  LiveCollector c(3600);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();
  int pid = run_to_end({"/bin/true"});
  ASSERT_TRUE(c.wait_event(pid, EventType::PROCESS_SPAWN));
  // As the audit tail delivers a read after the reader has ended.
  c.collector().on_fs_read("/root/.aws/credentials", pid, "true");
  auto reads = c.events_of(pid, EventType::FILE_WRITE);
  ASSERT_EQ(reads.size(), 1u);
  ASSERT_FALSE(reads[0].lineage.empty());
  EXPECT_EQ(reads[0].lineage.front(), ::getpid());
  EXPECT_EQ(reads[0].ppid, ::getpid());
  EXPECT_EQ(reads[0].proc_start_ticks,
            c.events_of(pid, EventType::PROCESS_SPAWN).front().proc_start_ticks);
  EXPECT_EQ(reads[0].extra.get("parent_name"), "");
}

TEST(LiveCollectorTest, AProgramRunFromADropDirectoryIsSpawnThenExecute) {
  LiveCollector c(3600);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  const fs::path payload = "/tmp/bst-live-payload-" + std::to_string(::getpid());
  fs::copy_file("/bin/true", payload, fs::copy_options::overwrite_existing);
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove(p); }
  } remove{payload};
  c.start();
  int pid = run_to_end({payload.string(), "arg"});
  ASSERT_TRUE(c.wait_event(pid, EventType::FILE_EXECUTE));
  auto events = c.events_of(pid);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event_type, EventType::PROCESS_SPAWN);
  EXPECT_EQ(events[1].event_type, EventType::FILE_EXECUTE);
  EXPECT_EQ(events[1].file_path, payload.string());
  EXPECT_EQ(events[1].process_cmdline, payload.string() + " arg");
}

// A child that connects to `port` on loopback over `type`, closes the
// connection at once and ends; its pid once it has ended, negated when the
// connect failed.
int connect_briefly(int type, int port) {
  testing::ForkedChild child({.setup = [=] {
    const int fd = testing::connect_to("127.0.0.1", port, type);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }});
  const bool connected = child.ready();
  child.finish();
  return connected ? child.pid() : -child.pid();
}

TEST(LiveCollectorTest, AConnectionOfAMillisecondIsReported) {
  LiveCollector c(3600);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  if (c.collector().live_source_status().find("connect") == std::string::npos) {
    GTEST_SKIP() << "the live source has no connect records: "
                 << c.collector().live_source_status();
  }
  c.start();
  for (int type : {SOCK_STREAM, SOCK_DGRAM}) {
    const char* kind = type == SOCK_STREAM ? "tcp" : "udp";
    SCOPED_TRACE(kind);
    testing::LoopbackSocket listener(type);
    const int port = listener.port();
    const int pid = connect_briefly(type, port);
    listener.close();
    ASSERT_GT(pid, 0) << "the connect failed";
    ASSERT_TRUE(c.wait_event(pid, EventType::NETWORK_CONNECT));
    auto spawn = c.events_of(pid, EventType::PROCESS_SPAWN);
    auto connects = c.events_of(pid, EventType::NETWORK_CONNECT);
    ASSERT_EQ(spawn.size(), 1u) << "the child's start comes before its connection";
    ASSERT_EQ(connects.size(), 1u);
    const OSEvent& e = connects[0];
    EXPECT_EQ(e.remote_ip, "127.0.0.1");
    EXPECT_EQ(e.remote_port, port);
    EXPECT_EQ(e.extra.get("socket_kind"), kind);
    EXPECT_EQ(e.ppid, ::getpid());
    ASSERT_FALSE(e.lineage.empty());
    EXPECT_EQ(e.lineage.front(), ::getpid());
    EXPECT_EQ(e.dns_host, std::nullopt);
  }
}

TEST(LiveCollectorTest, ThePollBesideReportsNothingTwice) {
  LiveCollector c(0.2);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();
  testing::LoopbackSocket listener;
  const int port = listener.port();
  // A child that holds a connection over several polls, then ends.
  testing::ForkedChild child({.setup = [port] {
    return testing::connect_to("127.0.0.1", port) >= 0;  // left open
  }});
  const int pid = child.pid();
  ASSERT_TRUE(child.ready()) << "the connect failed";
  ASSERT_TRUE(c.wait_event(pid, EventType::NETWORK_CONNECT));
  // Five polls see the process and its connection.
  std::this_thread::sleep_for(1s);
  child.finish();
  EXPECT_EQ(c.events_of(pid, EventType::PROCESS_SPAWN).size(), 1u);
  EXPECT_EQ(c.events_of(pid, EventType::NETWORK_CONNECT).size(), 1u);
}

TEST(LiveCollectorTest, AStormOfShortProcessesIsSeenOrItsLossReported) {
  LiveCollector c(2.0);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  base::LogCapture capture;
  c.start();
  constexpr int kSpawns = 2000;
  const std::vector<int> pids = testing::spawn_storm(kSpawns);
  ASSERT_EQ(pids.size(), static_cast<std::size_t>(kSpawns));
  testing::wait_until([&] { return !c.events_of(pids.back(), EventType::PROCESS_SPAWN).empty(); },
                      30s, 10ms);
  int seen = 0;
  for (int pid : pids) {
    for (const OSEvent& e : c.events_of(pid, EventType::PROCESS_SPAWN)) {
      if (e.process_cmdline == "/bin/true") ++seen;
    }
  }
  if (seen < kSpawns) {
    // Whatever was lost is counted and reported by the next poll.
    EXPECT_TRUE(testing::wait_until([&] {
      for (const auto& r : capture.records()) {
        if (r.message.starts_with("Kernel event source lost ")) return true;
      }
      return false;
    })) << seen
        << " of " << kSpawns << " seen, no loss reported";
    EXPECT_GT(c.collector().live_records_lost(), 0u);
  }
  EXPECT_EQ(seen, kSpawns) << c.collector().live_records_lost() << " records counted lost";
}

TEST(LiveCollectorTest, PollOnlyRunsWithoutTheLiveSource) {
  LiveCollector c(0.2, platform::LiveSourceChoice::kAuto, /*live=*/false);
  EXPECT_EQ(c.collector().live_source_status(), "Kernel event source: off (poll only)");
  EXPECT_FALSE(c.collector().live_source_running());
  c.start();
  testing::ForkedChild child;
  const int pid = child.pid();
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(c.wait_event(pid, EventType::PROCESS_SPAWN)) << "the poll still sees it";
  child.finish();
  EXPECT_EQ(c.collector().live_records(), 0u);
}

TEST(LiveCollectorTest, TheProcessConnectorReportsExecsWhenChosen) {
  LiveCollector c(3600, platform::LiveSourceChoice::kProcConnector);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  EXPECT_EQ(c.collector().live_source_status(),
            "Kernel event source: proc_connector (exec, fork, exit)");
  c.start();
  int pid = run_to_end({"/bin/sleep", "0.3"});
  ASSERT_TRUE(c.wait_event(pid, EventType::PROCESS_SPAWN));
  auto spawns = c.events_of(pid, EventType::PROCESS_SPAWN);
  const OSEvent& last = spawns.back();
  EXPECT_EQ(last.process_cmdline, "/bin/sleep 0.3");
  EXPECT_EQ(last.process_name, "sleep");
  ASSERT_FALSE(last.lineage.empty());
  EXPECT_EQ(last.lineage.front(), ::getpid());
}

}  // namespace
}  // namespace bastrel::detector
