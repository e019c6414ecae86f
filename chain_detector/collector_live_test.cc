// The collector with live kernel records on the real kernel: short-lived
// processes and connections that a poll cannot see, reported once, with the
// lineage and command line they had. Skips where no live source can run
// (not root, no eBPF and no process connector).

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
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
#include "testing/temp_dir.h"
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
int connect_briefly(int type, int port, const char* ip = "127.0.0.1") {
  testing::ForkedChild child({.setup = [=] {
    const int fd = testing::connect_to(ip, port, type);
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

// A datagram socket "connected" to the unspecified address talks to this host
// (services probe their own port that way): no outbound connection.
TEST(LiveCollectorTest, AConnectToTheUnspecifiedAddressIsNoConnection) {
  LiveCollector c(3600);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  if (c.collector().live_source_status().find("connect") == std::string::npos) {
    GTEST_SKIP() << "the live source has no connect records: "
                 << c.collector().live_source_status();
  }
  c.start();
  testing::LoopbackSocket listener(SOCK_DGRAM);
  std::vector<int> unspecified;
  for (const char* ip : {"0.0.0.0", "::"}) {
    const int pid = connect_briefly(SOCK_DGRAM, listener.port(), ip);
    ASSERT_GT(pid, 0) << "the connect to " << ip << " failed";
    unspecified.push_back(pid);
  }
  // A real connection after them: once it is in, theirs would be too.
  const int marker = connect_briefly(SOCK_DGRAM, listener.port());
  ASSERT_GT(marker, 0);
  ASSERT_TRUE(c.wait_event(marker, EventType::NETWORK_CONNECT));
  for (int pid : unspecified) {
    for (const OSEvent& e : c.events_of(pid, EventType::NETWORK_CONNECT)) {
      ADD_FAILURE() << "pid " << pid << " reported connecting to " << e.remote_ip.value_or("")
                    << " (" << e.extra.get("source") << ")";
    }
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

// ---- Programs without a file, and signals to the agent ----

// A descriptor holding /bin/sleep's bytes that a child runs through
// fexecve: a memory-only file, or a file in `dir` whose name is gone.
int runnable_copy(bool in_memory, const fs::path& dir) {
  std::ifstream in("/bin/sleep", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const fs::path file = dir / "dropped";
  int fd = in_memory ? ::memfd_create("payload", 0)
                     : ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0700);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    return -1;
  }
  if (!in_memory) {
    ::close(fd);  // a file open for writing cannot be run
    fd = ::open(file.c_str(), O_RDONLY);
    fs::remove(file);
  }
  return fd;
}

// A child that runs the copy behind `fd` for a few seconds once opened.
struct FilelessChild {
  std::vector<std::string> argv = {"sleep", "5"};
  std::vector<char*> args = testing::exec_args(argv);
  int fd;
  testing::ForkedChild child;
  explicit FilelessChild(int program)
      : fd(program), child({.after_gate = [this] {
          ::fexecve(fd, args.data(), environ);
          ::_exit(127);
        }}) {
    ::close(fd);
  }
};

TEST(ExeStateTest, AProgramWithoutAFileIsMarkedOnItsStartFromTheLiveSourceAndThePoll) {
  struct Case {
    bool in_memory;
    bool live;
    const char* state;
  };
  for (const Case& k : {Case{true, true, "memfd"}, Case{false, true, "deleted"},
                        Case{true, false, "memfd"}, Case{false, false, "deleted"}}) {
    SCOPED_TRACE(std::string(k.state) + (k.live ? " from the live source" : " from the poll"));
    testing::TempDir dir;
    LiveCollector c(3600, platform::LiveSourceChoice::kAuto, k.live);
    if (k.live) {
      SKIP_WITHOUT_LIVE_SOURCE(c);
      c.start();
    }
    const int fd = runnable_copy(k.in_memory, dir.path());
    ASSERT_GE(fd, 0);
    FilelessChild run(fd);
    run.child.open();
    const int pid = run.child.pid();
    auto marked = [&] {
      for (const OSEvent& e : c.events_of(pid, EventType::PROCESS_SPAWN)) {
        if (e.extra.contains("exe_state")) return true;
      }
      return false;
    };
    if (k.live) {
      ASSERT_TRUE(testing::wait_until(marked, 10s, 5ms));
    } else {
      // The poll's view: once the child runs its copy, it is new to a poll
      // whose previous snapshot is empty.
      const std::string link = "/proc/" + std::to_string(pid) + "/exe";
      ASSERT_TRUE(testing::wait_until(
          [&] {
            std::error_code ec;
            return fs::read_symlink(link, ec).string().ends_with(" (deleted)");
          },
          10s, 5ms));
      c.collector().tick();
      ASSERT_TRUE(marked());
    }
    std::vector<OSEvent> spawns = c.events_of(pid, EventType::PROCESS_SPAWN);
    const OSEvent& spawn = spawns.back();
    EXPECT_EQ(spawn.extra.get("exe_state"), k.state);
    EXPECT_EQ(spawn.process_cmdline, "sleep 5");
    if (k.in_memory) {
      EXPECT_EQ(spawn.extra.get("exe"), "/memfd:payload");
    } else {
      // A deleted program in a drop directory: its FILE_EXECUTE says so too.
      EXPECT_EQ(spawn.extra.get("exe"), fs::canonical(dir.path()).string() + "/dropped");
      const std::vector<OSEvent> execs = c.events_of(pid, EventType::FILE_EXECUTE);
      ASSERT_FALSE(execs.empty());
      EXPECT_EQ(execs.back().extra.get("exe_state"), "deleted");
    }
  }
}

TEST(ExeStateTest, AProgramOnDiskCarriesNoState) {
  LiveCollector c(3600);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  c.start();
  const int pid = testing::run_to_end({"/bin/true"});
  ASSERT_TRUE(c.wait_event(pid, EventType::PROCESS_SPAWN));
  for (const OSEvent& e : c.events_of(pid)) EXPECT_FALSE(e.extra.contains("exe_state"));
}

TEST(ProcessSignalTest, AKillAimedAtTheAgentIsAnEventOfTheSender) {
  LiveCollector c(3600, platform::LiveSourceChoice::kEbpf);
  SKIP_WITHOUT_LIVE_SOURCE(c);
  if (c.collector().live_source_status().find("signal") == std::string::npos) {
    GTEST_SKIP() << "no signal records here: " << c.collector().live_source_status();
  }
  c.start();
  const std::string self = std::to_string(::getpid());
  // SIGCONT to a running process does nothing: safe to aim at the test.
  const int sender = testing::run_to_end({"/bin/kill", "-CONT", self});
  ASSERT_TRUE(c.wait_event(sender, EventType::PROCESS_SIGNAL));
  const std::vector<OSEvent> signals = c.events_of(sender, EventType::PROCESS_SIGNAL);
  ASSERT_EQ(signals.size(), 1u);
  const OSEvent& e = signals[0];
  EXPECT_EQ(e.process_name, "kill");
  EXPECT_EQ(e.process_cmdline, "/bin/kill -CONT " + self);
  ASSERT_FALSE(e.lineage.empty());
  EXPECT_EQ(e.lineage.front(), ::getpid());
  EXPECT_EQ(e.extra.get("signal"), "SIGCONT");
  EXPECT_EQ(e.extra.get("target_pid"), self);
  EXPECT_FALSE(e.extra.get("target_name").empty());
  EXPECT_EQ(e.to_dict()["event_type"], "PROCESS_SIGNAL");

  // A signal to another process is none of the agent's business.
  testing::ForkedChild other;
  const int bystander = testing::run_to_end({"/bin/kill", "-CONT", std::to_string(other.pid())});
  const int marker = testing::run_to_end({"/bin/true"});
  ASSERT_TRUE(c.wait_event(marker, EventType::PROCESS_SPAWN));
  EXPECT_TRUE(c.events_of(bystander, EventType::PROCESS_SIGNAL).empty());
}

}  // namespace
}  // namespace bastrel::detector
