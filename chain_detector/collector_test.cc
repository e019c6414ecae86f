/*
 * Exercises the event collector in two settings: against real child processes and loopback
 * sockets, and over a fake process table, clock and reverse resolver. Many tests store a baseline
 * through set_previous_snapshot(), change the processes, call tick() and examine the events, since
 * a tick reports what is new against the snapshot before it. Others drive run_forever() and step
 * in through the fake clock's sleep hook, or feed file, log and live records in directly. Options
 * start from quiet_options(), and a test then turns on the sources it is about. Where the loop
 * runs on a thread of its own, it must be told to stop before that thread is joined.
 */
#include "chain_detector/collector.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "chain_detector/chains.h"
#include "platform/process_table.h"
#include "platform/reverse_dns.h"
#include "testing/child.h"
#include "testing/fake_clock.h"
#include "testing/fake_process_table.h"
#include "testing/net.h"
#include "testing/scope_exit.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::LogCapture;
using platform::SocketInfo;
using platform::SocketType;
using testing::fake_process;
using testing::FakeProcessTable;

// Reverse lookups from a table; counts the questions and keeps every batch
// asked (a single lookup is a batch of one).
class FakeReverseDns final : public platform::ReverseDns {
 public:
  // Gives one answer per address, in the order asked, so the caller can pair answers with
  // addresses by position. The time limit is only recorded; the fake answers at once.
  std::vector<std::optional<std::string>> lookup_batch(const std::vector<std::string>& ips,
                                                       std::chrono::milliseconds limit) override {
    std::lock_guard lock(mu_);
    batches_.push_back(ips);
    limits_.push_back(limit);
    std::vector<std::optional<std::string>> out;
    for (const std::string& ip : ips) {
      ++asked_[ip];
      if (answer_all) {
        out.push_back("host-" + ip);
      } else if (auto it = names.find(ip); it != names.end()) {
        out.push_back(it->second);
      } else {
        out.push_back(std::nullopt);
      }
    }
    return out;
  }
  // Asking about an address that was not looked up inserts a zero entry. That is harmless, as
  // asked_total() adds up the counts and not the entries.
  int asked(const std::string& ip) {
    std::lock_guard lock(mu_);
    return asked_[ip];
  }
  int asked_total() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [ip, count] : asked_) n += count;
    return n;
  }
  // Returns a copy made under the lock, so a test can go through it while a collector on another
  // thread asks further questions.
  std::vector<std::vector<std::string>> batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }
  std::vector<std::chrono::milliseconds> limits() {
    std::lock_guard lock(mu_);
    return limits_;
  }

  // Tests write these two fields without the lock although lookups read them. Set them before a
  // lookup on another thread can begin, or from the thread that runs the ticks.
  std::map<std::string, std::string> names;
  bool answer_all = false;

 private:
  // Guards the three records below, because lookups may run on the loop's thread while the test
  // reads the counts.
  std::mutex mu_;
  std::map<std::string, int> asked_;
  std::vector<std::vector<std::string>> batches_;
  std::vector<std::chrono::milliseconds> limits_;
};

// Options with every source off and fakes for time and reverse lookups.
CollectorOptions quiet_options(FakeReverseDns& dns, base::Clock* clock = nullptr) {
  CollectorOptions o;
  o.enable_fs_watch = false;
  o.enable_auditd = false;
  o.enable_dns_names = false;
  // The options keep a pointer, so the fake must outlive the collector built from them. The tests
  // get this by declaring the fake before the collector.
  o.reverse_dns = &dns;
  // A null clock leaves the collector on real time and real sleeps; the tests on real processes
  // rely on this default.
  o.clock = clock;
  return o;
}

// Keeps the order of the input. Tests index the result, taking [0] as the spawn and [1] as the
// execution or connection that follows it.
std::vector<OSEventPtr> of_pid(const std::vector<OSEventPtr>& events, std::int64_t pid) {
  std::vector<OSEventPtr> out;
  for (const auto& e : events) {
    if (e->pid == pid) out.push_back(e);
  }
  return out;
}

// The events of a child forked from this test that runs no program of its
// own. It runs the test's program, so when the build lives in a drop
// directory (a checkout under /tmp) a FILE_EXECUTE joins them; it says
// nothing about what the test looks at, and is left out.
std::vector<OSEventPtr> of_forked_child(const std::vector<OSEventPtr>& events, std::int64_t pid) {
  std::vector<OSEventPtr> out;
  for (const auto& e : events) {
    if (e->pid == pid && e->event_type != EventType::FILE_EXECUTE) out.push_back(e);
  }
  return out;
}

// Also order-preserving, and the result shares the events with the input vector.
std::vector<OSEventPtr> of_type(const std::vector<OSEventPtr>& events, EventType type) {
  std::vector<OSEventPtr> out;
  for (const auto& e : events) {
    if (e->event_type == type) out.push_back(e);
  }
  return out;
}

// Ticks until `done` holds for everything the ticks produced (or 10 s pass);
// returns all of it.
std::vector<OSEventPtr> tick_until(
    OSEventCollector& c, const std::function<bool(const std::vector<OSEventPtr>&)>& done) {
  // Results are gathered across ticks because each tick moves the baseline on: an event seen in
  // one tick is not produced by the next. `done` therefore judges the whole collection.
  std::vector<OSEventPtr> all;
  testing::wait_until(
      [&] {
        auto events = c.tick();
        all.insert(all.end(), events.begin(), events.end());
        return done(all);
      },
      10s);
  // A time-out is not reported here. The caller gets whatever was collected and must assert on it.
  return all;
}

// Within one tick every process event precedes every connection event.
void expect_tick_order(const std::vector<OSEventPtr>& events) {
  // Pass the events of a single tick. In the joined output of several ticks, a spawn from a later
  // tick may rightly follow a connection from an earlier one.
  bool seen_connect = false;
  for (const auto& e : events) {
    if (e->event_type == EventType::NETWORK_CONNECT) seen_connect = true;
    if (e->event_type == EventType::PROCESS_SPAWN || e->event_type == EventType::FILE_EXECUTE) {
      EXPECT_FALSE(seen_connect) << "process event after a connection event";
    }
  }
}

// What a forked child does to connect to 127.0.0.1:`tcp_port` (and, when
// given, UDP 127.0.0.1:`udp_port`) holding no other socket; it then waits to
// be killed, and ready() tells whether it connected.
testing::ForkOptions connects_to(int tcp_port, int udp_port = 0) {
  // The ports are captured by value because the lambda outlives this call. The descriptors are
  // left open on purpose, so the connections last until the child is killed. Connecting a datagram
  // socket merely fixes its peer, so the UDP port needs no listener.
  return {.close_inherited = true, .setup = [=] {
            return testing::connect_to("127.0.0.1", tcp_port) >= 0 &&
                   (udp_port == 0 || testing::connect_to("127.0.0.1", udp_port, SOCK_DGRAM) >= 0);
          }};
}

// A directory directly under /tmp (a drop directory whatever TMPDIR says).
class TmpDropDir {
 public:
  TmpDropDir() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/collector-test-XXXXXX";
    path_ = ::mkdtemp(templ);
  }
  ~TmpDropDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal in `ec` instead of throwing, which matters
    // in a destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the test's own name from the system process table, so that expected parent names have the
// form that table gives them.
std::string own_name() { return platform::system_process_table()->process(::getpid()).value.name; }

// ---- The collector on real processes ---------------------------------------

TEST(CollectorRealTest, ProgramStartedFromTmpIsSpawnedThenExecuted) {
  // Checks the pair of events for a program whose executable lies in a drop directory: the spawn
  // first, then the execution, both from one tick and with the same process details.
  TmpDropDir dir;
  fs::path payload = dir.path() / "payload";
  // The path of the running image is what counts here, so sleep is copied into the drop directory
  // under a new name; running /bin/sleep itself would show another executable path.
  fs::copy_file("/bin/sleep", payload);
  ChainEngine engine(CHAINS);
  FakeReverseDns dns;
  OSEventCollector c(engine, quiet_options(dns));
  // The baseline has to come before the child starts. A process already in it would count as known
  // and yield no spawn.
  c.set_previous_snapshot(c.take_snapshot());

  testing::ProgramChild child({"payload", "30"}, {.program = payload});
  ASSERT_GT(child.pid(), 0);
  auto events = tick_until(c, [&](const auto& all) {
    return !of_type(of_pid(all, child.pid()), EventType::FILE_EXECUTE).empty();
  });
  auto mine = of_pid(events, child.pid());
  ASSERT_EQ(mine.size(), 2u);
  const OSEvent& spawn = *mine[0];
  const OSEvent& exec = *mine[1];
  EXPECT_EQ(spawn.event_type, EventType::PROCESS_SPAWN);
  EXPECT_EQ(spawn.ppid, ::getpid());
  EXPECT_EQ(spawn.process_name, "payload");
  EXPECT_EQ(spawn.process_cmdline, "payload 30");
  // Lineage runs from the nearest ancestor outwards, so the front is the direct parent, which is
  // this test.
  ASSERT_FALSE(spawn.lineage.empty());
  EXPECT_EQ(spawn.lineage.front(), ::getpid());
  EXPECT_EQ(spawn.extra, (ExtraMap{{"parent_name", own_name()}, {"exe", payload.string()}}));
  EXPECT_EQ(spawn.proc_start_ticks,
            platform::system_process_table()->process(child.pid()).value.start_ticks);
  // A spawn carries the executable's path in extra["exe"]; file_path is filled on the execution
  // event.
  EXPECT_FALSE(spawn.file_path.has_value());

  EXPECT_EQ(exec.event_type, EventType::FILE_EXECUTE);
  EXPECT_EQ(exec.file_path, payload.string());
  EXPECT_EQ(exec.timestamp, spawn.timestamp);
  EXPECT_EQ(exec.ppid, spawn.ppid);
  EXPECT_EQ(exec.process_name, spawn.process_name);
  EXPECT_EQ(exec.process_cmdline, spawn.process_cmdline);
  EXPECT_EQ(exec.lineage, spawn.lineage);
  EXPECT_EQ(exec.extra, spawn.extra);
  // The process is reported once.
  EXPECT_TRUE(of_pid(c.tick(), child.pid()).empty());
}

TEST(CollectorRealTest, PathArgumentsInDropDirectoriesAreExecutions) {
  struct Case {
    std::string argument;
    std::optional<std::string> want;
  };
  // Surrounding quotes are stripped before the path is judged, and the drop directory must be at
  // its very start: "tmp/stage.sh" lacks the leading slash, and "/home/dev/tmp/stage.sh" has /tmp/
  // only in its middle.
  const Case cases[] = {
      {"'/tmp/stage.sh'", "/tmp/stage.sh"},     {"\"/var/tmp/x.py\"", "/var/tmp/x.py"},
      {"/dev/shm/run", "/dev/shm/run"},         {"tmp/stage.sh", std::nullopt},
      {"/home/dev/tmp/stage.sh", std::nullopt},
  };
  ChainEngine engine(CHAINS);
  FakeReverseDns dns;
  OSEventCollector c(engine, quiet_options(dns));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.argument);
    // One collector serves all the cases, so each takes a fresh baseline just before its own child
    // is started.
    c.set_previous_snapshot(c.take_snapshot());
    // $0 is "sh" and the argument follows; the shell itself stays (two commands).
    testing::ProgramChild child({"sh", "-c", "sleep 30; :", "sh", k.argument},
                                {.program = "/bin/sh"});
    ASSERT_GT(child.pid(), 0);
    // The spawn returns while the kernel is still setting up the program's
    // arguments: a poll then would read none. Wait until they are readable.
    ASSERT_TRUE(testing::wait_until([&] {
      std::ifstream in("/proc/" + std::to_string(child.pid()) + "/cmdline");
      return in.get() != std::ifstream::traits_type::eof();
    }));
    // The wait ends with the first tick that reports the child. An execution arrives in the same
    // tick as its spawn, so a missing one can be judged at that point without waiting longer.
    auto events = tick_until(c, [&](const auto& all) { return !of_pid(all, child.pid()).empty(); });
    auto mine = of_pid(events, child.pid());
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine[0]->event_type, EventType::PROCESS_SPAWN);
    // The event's command line is the arguments joined by single spaces, with the quotes still in
    // place; only the file path of the execution has them removed.
    EXPECT_EQ(mine[0]->process_cmdline, "sh -c sleep 30; : sh " + k.argument);
    auto execs = of_type(mine, EventType::FILE_EXECUTE);
    if (k.want) {
      ASSERT_EQ(mine.size(), 2u);
      EXPECT_EQ(mine[1]->event_type, EventType::FILE_EXECUTE);
      EXPECT_EQ(mine[1]->file_path, *k.want);
    } else {
      EXPECT_TRUE(execs.empty());
    }
  }
}

TEST(CollectorRealTest, LineageAndParentNamesComeFromTheSnapshot) {
  ChainEngine engine(CHAINS);
  FakeReverseDns dns;
  OSEventCollector c(engine, quiet_options(dns));
  c.set_previous_snapshot(c.take_snapshot());
  testing::ProgramChild shell({"sh", "-c", "sleep 30; :"}, {.program = "/bin/sh"});
  ASSERT_GT(shell.pid(), 0);
  // The shell's own child appears once the shell has forked it.
  std::int64_t sleeper = 0;
  // Shell and sleeper may turn up in different ticks, so both are required before the wait ends.
  // The sleeper's pid is not known in advance and is found through its parent pid.
  auto events = tick_until(c, [&](const auto& all) {
    for (const auto& e : all) {
      if (e->event_type == EventType::PROCESS_SPAWN && e->ppid == shell.pid()) sleeper = e->pid;
    }
    return sleeper != 0 && !of_pid(all, shell.pid()).empty();
  });
  ASSERT_NE(sleeper, 0);
  auto sh = of_pid(events, shell.pid());
  auto sl = of_pid(events, sleeper);
  // One event each: neither program runs from a drop directory, so the spawns have no executions
  // beside them.
  ASSERT_EQ(sh.size(), 1u);
  ASSERT_EQ(sl.size(), 1u);
  EXPECT_EQ(sh[0]->extra.get("parent_name"), own_name());
  EXPECT_EQ(sl[0]->extra.get("parent_name"), "sh");
  // A poll that comes between the shell's fork and its child's exec sees the
  // child still running the shell's program; either is what the table said.
  if (sl[0]->process_name == "sh") {
    // /bin/sh is a symbolic link on many systems, while the process's exe names the file it
    // resolves to; hence the canonical path.
    EXPECT_EQ(sl[0]->extra.get("exe"), fs::canonical("/bin/sh").string());
  } else {
    EXPECT_EQ(sl[0]->extra.get("exe"), fs::canonical("/bin/sleep").string());
    EXPECT_EQ(sl[0]->process_name, "sleep");
  }
  ASSERT_FALSE(sh[0]->lineage.empty());
  EXPECT_EQ(sh[0]->lineage.front(), ::getpid());
  // The sleeper's ancestors are the shell and then the shell's ancestors, at most 8.
  std::vector<std::int64_t> want = {shell.pid()};
  // If the shell already has eight ancestors, putting the shell in front makes nine, and the
  // farthest one is dropped.
  for (auto pid : sh[0]->lineage) want.push_back(pid);
  if (want.size() > 8) want.resize(8);
  EXPECT_EQ(sl[0]->lineage, want);
  // The walk ends before init, so pid 1 must not appear among the ancestors.
  for (auto pid : sl[0]->lineage) {
    EXPECT_GT(pid, 1);
  }
}

TEST(CollectorRealTest, LoopbackConnectionsAreReportedOnceWithKindAddressAndPort) {
  testing::LoopbackSocket listener;
  ChainEngine engine(CHAINS);
  FakeReverseDns dns;
  OSEventCollector c(engine, quiet_options(dns));
  c.set_previous_snapshot(c.take_snapshot());

  // Nothing needs to listen on UDP port 9: the datagram socket has a remote address as soon as it
  // is connected, and that is what gets reported.
  testing::ForkedChild child(connects_to(listener.port(), /*udp_port=*/9));
  ASSERT_TRUE(child.ready());
  listener.accept();
  auto events = tick_until(c, [&](const auto& all) {
    return of_type(of_pid(all, child.pid()), EventType::NETWORK_CONNECT).size() >= 2;
  });
  auto mine = of_forked_child(events, child.pid());
  // The child's spawn, one TCP and one UDP connection. The child holds no inherited sockets, so
  // none of the test's own can add to the count.
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0]->event_type, EventType::PROCESS_SPAWN);
  std::map<std::string, const OSEvent*> by_kind;
  for (const auto& e : of_type(mine, EventType::NETWORK_CONNECT)) {
    // The raw pointers stay good for the rest of the test because `events` and `mine` keep hold of
    // the events.
    by_kind[std::string(e->extra.get("socket_kind"))] = e.get();
  }
  ASSERT_EQ(by_kind.size(), 2u);
  const OSEvent& tcp = *by_kind.at("tcp");
  EXPECT_EQ(tcp.remote_ip, "127.0.0.1");
  EXPECT_EQ(tcp.remote_port, listener.port());
  EXPECT_EQ(tcp.dns_host, std::nullopt);
  EXPECT_EQ(tcp.ppid, ::getpid());
  EXPECT_EQ(tcp.process_name, own_name());  // a fork keeps its parent's name
  EXPECT_EQ(tcp.extra, (ExtraMap{{"socket_kind", "tcp"}, {"parent_name", own_name()}}));
  ASSERT_FALSE(tcp.lineage.empty());
  EXPECT_EQ(tcp.lineage.front(), ::getpid());
  const OSEvent& udp = *by_kind.at("udp");
  EXPECT_EQ(udp.remote_ip, "127.0.0.1");
  EXPECT_EQ(udp.remote_port, 9);
  // Loopback is never looked up.
  EXPECT_EQ(dns.asked("127.0.0.1"), 0);
  // A connection that stays open is not reported again.
  EXPECT_TRUE(of_pid(c.tick(), child.pid()).empty());
}

// Stops the poll loop at every sleep until the test lets it go on.
class SleepGate {
 public:
  explicit SleepGate(testing::FakeClock& clock) {
    // The hook captures this object, so the gate must outlive any loop that sleeps on the clock;
    // declare it after the clock and before the loop's thread.
    clock.on_sleep = [this](double) {
      std::unique_lock lock(mu_);
      ++sleeping_;
      cv_.notify_all();
      // The n-th sleep returns once there have been n releases. The first sets sleeping_ to 1 and
      // blocks until released_ is 1; the next sets it to 2 and blocks again. This counting
      // supposes a single sleeping thread.
      cv_.wait(lock, [&] { return released_ >= sleeping_; });
    };
  }
  // Waits until the loop is in its n-th sleep (1-based).
  bool wait_sleeping(int n) {
    // A false result means the loop did not get there within ten seconds. The count only grows, so
    // a sleep already reached returns at once.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sleeping_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    // Releases are counted, so one given before the loop has gone to sleep is not lost: that sleep
    // simply passes.
    ++released_;
    cv_.notify_all();
  }
  // Lets every later sleep pass: for ending the loop on any way out.
  void open() {
    std::lock_guard lock(mu_);
    // The largest int satisfies every later comparison. Do not call release() after this, since
    // incrementing that value would overflow; calling open() again is fine.
    released_ = std::numeric_limits<int>::max();
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int sleeping_ = 0;
  int released_ = 0;
};

// Runs the real loop step by step to show that what existed at the first snapshot is not reported,
// while a child started after it is.
TEST(CollectorRealTest, FirstSnapshotIsTheBaseline) {
  testing::LoopbackSocket listener;
  // Connected before the collector exists, so both the process and its connection belong to the
  // baseline.
  testing::ForkedChild before(connects_to(listener.port()));
  ASSERT_TRUE(before.ready());
  listener.accept();

  ChainEngine engine(CHAINS);
  FakeReverseDns dns;
  testing::FakeClock clock;
  SleepGate gate(clock);
  LogCapture logs;
  OSEventCollector c(engine, quiet_options(dns, &clock));
  std::jthread loop([&] { c.run_forever(); });
  // Declared after the loop, so it runs first on every way out of the test.
  testing::ScopeExit end_loop([&] {
    // Both calls are needed: the jthread joins in its destructor, and a loop still held at the
    // gate would never return. Stopping first lets the loop find the request once the gate opens.
    c.stop();
    gate.open();
  });
  ASSERT_TRUE(gate.wait_sleeping(1));  // first snapshot taken

  testing::ForkedChild after(connects_to(listener.port()));
  ASSERT_TRUE(after.ready());
  listener.accept();
  gate.release();
  ASSERT_TRUE(gate.wait_sleeping(2));  // one tick done; the loop waits in its sleep

  // The buffer is read from the test's thread while the loop belongs to another. This works
  // because the loop is parked in its second sleep and adds nothing.
  std::vector<OSEventPtr> seen(engine.buffer().begin(), engine.buffer().end());
  EXPECT_TRUE(of_pid(seen, before.pid()).empty());
  auto mine = of_forked_child(seen, after.pid());
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0]->event_type, EventType::PROCESS_SPAWN);
  EXPECT_EQ(mine[1]->event_type, EventType::NETWORK_CONNECT);
  EXPECT_EQ(mine[1]->remote_port, listener.port());

  // The explicit stop and join come before the checks on the final state; a loop still running
  // could change running() and the log. The scope guard repeats the calls later without effect.
  c.stop();
  gate.open();
  loop.join();
  EXPECT_FALSE(c.running());
  EXPECT_TRUE(logs.contains("Collector starting; poll interval 2.0s"));
  auto messages = logs.messages("INFO");
  // The baseline is logged exactly once, however many ticks the loop ran before it ended.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("Initial snapshot: "); }),
            1);
}

// ---- The collector over a fake process table --------------------------------

SocketInfo sock(SocketType type, std::string ip, int port) {
  // Builds just the remote end of a socket; the remaining fields keep their defaults.
  SocketInfo s;
  s.type = type;
  s.remote_ip = std::move(ip);
  s.remote_port = port;
  return s;
}

// Bundles the fakes a collector points to. The options hold addresses of these members, so keep
// the host in place and declare it before the collector.
struct FakeHost {
  FakeProcessTable table;
  FakeReverseDns dns;
  testing::FakeClock clock;
  ChainEngine engine{CHAINS};

  CollectorOptions options() {
    CollectorOptions o = quiet_options(dns, &clock);
    o.process_table = &table;
    return o;
  }
};

// Table of which path, if any, becomes the FILE_EXECUTE of a new process. The executable and the
// arguments are both candidates, and at most one execution is reported.
TEST(CollectorFakeTest, ExecutionTargets) {
  const std::string filler(200, 'a');
  struct Case {
    std::string label;
    std::string exe;
    std::vector<std::string> argv;
    std::optional<std::string> want;
  };
  // The command line is cut twice. With 200 filler characters the path starts at offset 8 + 200 +
  // 1 = 209, past the event's 120 but still in the snapshot's text, so it is found. With 600 it
  // starts at 609, which the snapshot no longer holds. Matching ignores case, yet the path is
  // reported as it was written.
  const Case cases[] = {
      {"executable in /tmp", "/tmp/x", {"/tmp/x"}, "/tmp/x"},
      {"case-insensitive", "/USERS/dev/Library/caches/x", {"x"}, "/USERS/dev/Library/caches/x"},
      {"argument past the event's cut",
       "/usr/bin/python3",
       {"python3", filler, "/tmp/x.py"},
       "/tmp/x.py"},
      {"argument past the snapshot's cut",
       "/usr/bin/python3",
       {"python3", std::string(600, 'b'), "/tmp/late.py"},
       std::nullopt},
      {"quotes stripped from both ends",
       "/bin/bash",
       {"bash", "\"'/tmp/stage.sh'\""},
       "/tmp/stage.sh"},
      {"first candidate wins", "/bin/bash", {"bash", "/var/tmp/a", "/tmp/b"}, "/var/tmp/a"},
      {"relative path", "/bin/bash", {"bash", "tmp/stage.sh"}, std::nullopt},
      {"nothing known", "", {}, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    FakeHost host;
    // The parent is in the baseline, so process 60 is the one new process and events[0] must be
    // its spawn.
    host.table.set({fake_process(1, 0, "init"), fake_process(50, 1, "launcher")});
    OSEventCollector c(host.engine, host.options());
    c.set_previous_snapshot(c.take_snapshot());
    // The empty process name is deliberate: it forces the fallback to the executable's file name.
    // With no executable either, the expected name is empty too.
    host.table.put(fake_process(60, 50, "", k.exe, k.argv));
    auto events = c.tick();
    ASSERT_FALSE(events.empty());
    const OSEvent& spawn = *events[0];
    EXPECT_EQ(spawn.event_type, EventType::PROCESS_SPAWN);
    // The name falls back to the executable's last component.
    EXPECT_EQ(spawn.process_name, fs::path(k.exe).filename().string());
    // The filler cases would give over 200 characters uncut. Their text is ASCII, so here the size
    // in bytes equals the number of characters.
    EXPECT_LE(spawn.process_cmdline.size(), 120u);
    if (k.want) {
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[1]->event_type, EventType::FILE_EXECUTE);
      EXPECT_EQ(events[1]->file_path, *k.want);
    } else {
      EXPECT_EQ(events.size(), 1u);
    }
  }
}

TEST(CollectorFakeTest, CommandLinesAreCutByCharacters) {
  FakeHost host;
  host.table.set({fake_process(1, 0, "init")});
  OSEventCollector c(host.engine, host.options());
  c.set_previous_snapshot(c.take_snapshot());
  // 130 two-byte characters: the event keeps 120 characters, 240 bytes.
  std::string wide;
  // Each step adds one two-byte UTF-8 character, giving 130 characters in 260 bytes. A cut by
  // bytes would stop at 120 bytes, which is only 60 characters.
  for (int i = 0; i < 130; ++i) wide += "\xc3\xa9";
  host.table.put(fake_process(70, 1, "x", "/usr/bin/x", {wide}));
  // An invalid byte counts as one character.
  host.table.put(fake_process(71, 1, "y", "/usr/bin/y", {std::string(119, 'a') + "\xff\xfe"}));
  auto events = c.tick();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->process_cmdline, wide.substr(0, 240));
  // 119 letters and two invalid bytes make 121 characters, so the cut keeps the first invalid byte
  // and drops the second.
  EXPECT_EQ(events[1]->process_cmdline, std::string(119, 'a') + "\xff");
  // The 120-character cut applies to the event alone; the snapshot still has the full text, and
  // execution targets are searched there.
  EXPECT_EQ(c.previous_snapshot().find(70)->cmdline, wide);
}

// Calls the static lineage walk on hand-made snapshots, so no collector or process table is
// involved.
TEST(CollectorFakeTest, LineageWalks) {
  ProcessSnapshot snap;
  auto add = [&](std::int64_t pid, std::int64_t ppid) {
    ProcSnapshot p;
    p.pid = pid;
    p.ppid = ppid;
    snap.add(p);
  };
  add(1, 0);
  add(10, 1);                                                                // child of init
  add(20, 19);                                                               // parent gone
  add(30, 30);                                                               // its own parent
  for (int pid = 100; pid < 112; ++pid) add(pid, pid == 100 ? 1 : pid - 1);  // a deep chain
  struct Case {
    std::int64_t pid;
    std::vector<std::int64_t> want;
  };
  // Expected walks: 10 stops at once because its parent is init; 20 keeps pid 19 although no row
  // describes it, and ends there; 30 is its own parent and must not loop; 999 is unknown. 103
  // climbs to 100 and stops before init, and 111 is cut at the default of eight ancestors.
  const Case cases[] = {
      {10, {}},
      {20, {19}},
      {30, {}},
      {999, {}},
      {103, {102, 101, 100}},
      {111, {110, 109, 108, 107, 106, 105, 104, 103}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pid);
    EXPECT_EQ(OSEventCollector::lineage(k.pid, snap), k.want);
  }
  // The third argument replaces the default depth: two steps up from 111 give 110 and 109.
  EXPECT_EQ(OSEventCollector::lineage(111, snap, 2), (std::vector<std::int64_t>{110, 109}));
}

TEST(CollectorFakeTest, ParentNamesOfInitChildrenAndOrphans) {
  FakeHost host;
  host.table.set({fake_process(1, 0, "systemd")});
  OSEventCollector c(host.engine, host.options());
  c.set_previous_snapshot(c.take_snapshot());
  host.table.put(fake_process(10, 1, "daemon"));
  host.table.put(fake_process(20, 19, "orphan"));
  auto events = c.tick();
  ASSERT_EQ(events.size(), 2u);
  // Init is named as a parent although it is left out of the lineage.
  EXPECT_EQ(events[0]->extra.get("parent_name"), "systemd");
  EXPECT_TRUE(events[0]->lineage.empty());
  // With the parent gone there is no name to give, but its pid, known from the child's own row,
  // still forms the lineage.
  EXPECT_EQ(events[1]->extra.get("parent_name"), "");
  EXPECT_EQ(events[1]->lineage, (std::vector<std::int64_t>{19}));
}

// Follows connections through several ticks: a known process gaining some, a new process arriving
// with one, then no change, a close and a reopening.
TEST(CollectorFakeTest, ConnectionsAreDiffedPerProcess) {
  FakeHost host;
  host.table.set({fake_process(1, 0, "init"), fake_process(5, 1, "agent")});
  OSEventCollector c(host.engine, host.options());
  c.set_previous_snapshot(c.take_snapshot());

  // A listening socket has no remote end, so it must produce no event.
  SocketInfo listener;  // no remote address
  listener.type = SocketType::kStream;
  // Putting a row for pid 5 replaces the one from the baseline. The process is already known, so
  // its four connections come without a spawn.
  host.table.put(fake_process(
      5, 1, "agent", "/usr/bin/agent", {"agent"},
      {sock(SocketType::kStream, "10.1.1.1", 443), listener,
       sock(SocketType::kDatagram, "10.1.1.2", 53), sock(SocketType::kRaw, "10.1.1.3", 1),
       sock(SocketType::kUnknown, "10.1.1.4", 7)}));
  host.table.put(fake_process(6, 5, "child", "/usr/bin/child", {"child"},
                              {sock(SocketType::kStream, "10.9.9.9", 80)}));
  auto events = c.tick();
  expect_tick_order(events);
  // Four connections of the agent (its listener left out), one of the child, and the child's
  // spawn.
  ASSERT_EQ(events.size(), 6u);  // child's spawn, five connections
  EXPECT_EQ(events[0]->event_type, EventType::PROCESS_SPAWN);
  std::map<std::string, std::string> kind_by_ip;
  for (const auto& e : of_type(events, EventType::NETWORK_CONNECT)) {
    kind_by_ip[*e->remote_ip] = std::string(e->extra.get("socket_kind"));
  }
  EXPECT_EQ(kind_by_ip, (std::map<std::string, std::string>{{"10.1.1.1", "tcp"},
                                                            {"10.1.1.2", "udp"},
                                                            {"10.1.1.3", "raw"},
                                                            {"10.1.1.4", "tcp"},
                                                            {"10.9.9.9", "tcp"}}));
  // Index 1 is the connection, since a tick places the spawn of process 6 before it.
  const OSEvent& child_connect = *of_pid(events, 6)[1];
  EXPECT_EQ(child_connect.extra.get("parent_name"), "agent");
  EXPECT_EQ(child_connect.lineage, (std::vector<std::int64_t>{5}));

  // Unchanged: nothing. Gone and back: reported again.
  EXPECT_TRUE(c.tick().empty());
  // The closing itself yields no event, but this tick records a snapshot without the connection.
  // That is why the same address and port count as new when they return.
  host.table.put(fake_process(6, 5, "child", "/usr/bin/child", {"child"}));
  EXPECT_TRUE(c.tick().empty());
  host.table.put(fake_process(6, 5, "child", "/usr/bin/child", {"child"},
                              {sock(SocketType::kStream, "10.9.9.9", 80)}));
  auto again = c.tick();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]->event_type, EventType::NETWORK_CONNECT);
  EXPECT_EQ(again[0]->timestamp, host.clock.now());
}

// Covers the order in which a destination gets its name: addresses that are not asked about, the
// resolver's query log, the cache, and last a reverse lookup.
TEST(CollectorFakeTest, DestinationNames) {
  testing::TempDir tmp;
  FakeHost host;
  host.dns.names = {{"198.51.100.7", "ptr.example.net"}, {"203.0.113.9", "cdn.example.net"}};
  CollectorOptions o = host.options();
  // This option makes the collector build its log tailer. The test feeds lines to the tailer
  // directly and so need not write the log file.
  o.enable_dns_names = true;
  o.dns_log_path = (tmp.path() / "dnsmasq.log").string();
  OSEventCollector c(host.engine, o);
  ASSERT_NE(c.dns_tailer(), nullptr);

  // Each address is resolved twice to show that neither the first call nor the repeat puts a
  // question to the reverse resolver.
  for (const char* ip : {"172.40.1.1", "10.0.0.5", "127.0.0.1", "192.168.3.3", ""}) {
    SCOPED_TRACE(ip);
    EXPECT_EQ(c.resolve_dns(ip), std::nullopt);
    EXPECT_EQ(c.resolve_dns(ip), std::nullopt);
    EXPECT_EQ(host.dns.asked(ip), 0);
  }
  // An empty string in the cache means that the address is known to have no name; nullopt would
  // mean that it is not in the cache.
  EXPECT_EQ(c.dns_cache_entry("10.0.0.5"), "");

  EXPECT_EQ(c.resolve_dns("198.51.100.7"), "ptr.example.net");
  EXPECT_EQ(c.resolve_dns("198.51.100.7"), "ptr.example.net");
  EXPECT_EQ(host.dns.asked("198.51.100.7"), 1);
  // No name: cached as a failure, never asked again.
  EXPECT_EQ(c.resolve_dns("198.51.100.8"), std::nullopt);
  EXPECT_EQ(c.resolve_dns("198.51.100.8"), std::nullopt);
  EXPECT_EQ(host.dns.asked("198.51.100.8"), 1);
  EXPECT_EQ(c.dns_cache_entry("198.51.100.8"), "");

  // The resolver's query log wins over a cached reverse name, and is not cached.
  c.dns_tailer()->process_line("Dec 15 10:00:00 dnsmasq[7]: reply evil.example is 198.51.100.7");
  c.dns_tailer()->process_line("Dec 15 10:00:00 dnsmasq[7]: reply webhook.site is 203.0.113.9");
  EXPECT_EQ(c.resolve_dns("198.51.100.7"), "evil.example");
  // The reverse name stays in the cache underneath, although resolve_dns() now answers with the
  // name from the log.
  EXPECT_EQ(c.dns_cache_entry("198.51.100.7"), "ptr.example.net");
  EXPECT_EQ(c.resolve_dns("203.0.113.9"), "webhook.site");
  EXPECT_EQ(host.dns.asked("203.0.113.9"), 0);
  // A name from the log leaves no cache entry, so this address was neither asked about nor stored.
  EXPECT_EQ(c.dns_cache_entry("203.0.113.9"), std::nullopt);

  // In a tick the name lands in dns_host.
  host.table.set({fake_process(1, 0, "init"), fake_process(8, 1, "curl")});
  // With curl in the baseline, the tick below holds connections alone. The loop there depends on
  // it, as it dereferences remote_ip for each event.
  c.set_previous_snapshot(c.take_snapshot());
  host.table.put(fake_process(
      8, 1, "curl", "/usr/bin/curl", {"curl"},
      {sock(SocketType::kStream, "203.0.113.9", 443), sock(SocketType::kStream, "10.2.2.2", 443)}));
  std::map<std::string, std::optional<std::string>> host_by_ip;
  for (const auto& e : c.tick()) host_by_ip[*e->remote_ip] = e->dns_host.copy();
  EXPECT_EQ(host_by_ip, (std::map<std::string, std::optional<std::string>>{
                            {"10.2.2.2", std::nullopt}, {"203.0.113.9", "webhook.site"}}));
}

std::string nth_public_ip(int i) {
  return "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

TEST(CollectorFakeTest, ReverseCacheIsHalvedPastItsCap) {
  FakeHost host;
  host.dns.answer_all = true;
  OSEventCollector c(host.engine, host.options());
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(c.resolve_dns(nth_public_ip(i)).has_value());
  // After 4097 insertions, indexes 0 to 2047 are gone and 2048 to 4096 remain, which is 2049
  // entries. The oldest half is dropped, not the whole cache.
  EXPECT_EQ(c.dns_cache_size(), 2049u);
  EXPECT_EQ(c.dns_cache_entry(nth_public_ip(0)), std::nullopt);
  EXPECT_EQ(c.dns_cache_entry(nth_public_ip(2047)), std::nullopt);
  EXPECT_EQ(c.dns_cache_entry(nth_public_ip(2048)), "host-" + nth_public_ip(2048));
  EXPECT_EQ(c.dns_cache_entry(nth_public_ip(4096)), "host-" + nth_public_ip(4096));

  // Unnamed addresses are held to the same cap.
  FakeHost quiet;
  OSEventCollector d(quiet.engine, quiet.options());
  // 6000 different private addresses. Each can leave an empty entry without a lookup, so this path
  // has to respect the cap as well.
  for (int i = 0; i < 6000; ++i)
    d.resolve_dns("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  EXPECT_LE(d.dns_cache_size(), DNS_CACHE_MAX);
  EXPECT_EQ(quiet.dns.asked_total(), 0);
}

// Shows that a tick gathers the unknown addresses of all processes into one reverse lookup and
// still gives each connection its own name.
TEST(CollectorFakeTest, ATickNamesAllItsNewAddressesInOneBatch) {
  testing::TempDir tmp;
  FakeHost host;
  CollectorOptions o = host.options();
  o.enable_dns_names = true;
  o.dns_log_path = (tmp.path() / "dnsmasq.log").string();
  OSEventCollector c(host.engine, o);
  ASSERT_NE(c.dns_tailer(), nullptr);
  // Named without a lookup: by the resolver's log, and from the cache.
  c.dns_tailer()->process_line("Dec 15 10:00:00 dnsmasq[7]: reply webhook.site is 203.0.113.9");
  host.dns.names = {{"198.51.100.7", "cached.example.net"}};
  ASSERT_EQ(c.resolve_dns("198.51.100.7"), "cached.example.net");
  // The resolve_dns() call above was a batch of its own, so the tick is measured against this
  // count and not against zero.
  const std::size_t batches_before = host.dns.batches().size();

  // Two processes meet forty public addresses between them (one of them
  // twice), besides private, named and cached ones; every third public
  // address has a name.
  host.table.set(
      {fake_process(1, 0, "init"), fake_process(8, 1, "curl"), fake_process(9, 1, "wget")});
  c.set_previous_snapshot(c.take_snapshot());
  std::map<std::int64_t, std::vector<SocketInfo>> sockets;
  std::vector<std::string> public_ips;
  // Even indexes go to process 8 and odd ones to process 9, twenty each. Names go to indexes 0, 3,
  // 6 and so on up to 39.
  for (int i = 0; i < 40; ++i) {
    const std::string ip = nth_public_ip(i);
    public_ips.push_back(ip);
    if (i % 3 == 0) host.dns.names[ip] = "n" + std::to_string(i) + ".example.net";
    sockets[i % 2 == 0 ? 8 : 9].push_back(sock(SocketType::kStream, ip, 443));
  }
  sockets[8].push_back(sock(SocketType::kStream, "10.3.3.3", 443));
  sockets[9].push_back(sock(SocketType::kStream, nth_public_ip(0), 8443));
  sockets[9].push_back(sock(SocketType::kStream, "203.0.113.9", 443));
  sockets[8].push_back(sock(SocketType::kStream, "198.51.100.7", 443));
  sockets[9].push_back(sock(SocketType::kStream, "172.20.0.1", 443));
  host.table.put(fake_process(8, 1, "curl", "/usr/bin/curl", {"curl"}, sockets[8]));
  host.table.put(fake_process(9, 1, "wget", "/usr/bin/wget", {"wget"}, sockets[9]));

  const std::vector<OSEventPtr> events = c.tick();

  const auto batches = host.dns.batches();
  ASSERT_EQ(batches.size(), batches_before + 1);
  // Sorted because the order of the questions does not matter here. Comparing whole vectors also
  // proves that the address met by both processes is asked about once, since a repeat would make
  // the list longer.
  std::vector<std::string> asked = batches.back();
  std::sort(asked.begin(), asked.end());
  std::sort(public_ips.begin(), public_ips.end());
  EXPECT_EQ(asked, public_ips);
  EXPECT_EQ(host.dns.limits().back(), REVERSE_LOOKUP_LIMIT);

  // The events in the snapshot's order, each with its own address's name.
  auto name_of = [&](const std::string& ip) -> std::optional<std::string> {
    if (ip == "203.0.113.9") return "webhook.site";
    if (auto it = host.dns.names.find(ip); it != host.dns.names.end()) return it->second;
    return std::nullopt;
  };
  using Row = std::tuple<std::int64_t, std::string, decltype(OSEvent::remote_port),
                         std::optional<std::string>>;
  std::vector<Row> want;
  std::vector<Row> got;
  for (std::int64_t pid : {8, 9}) {
    // After the tick, the previous snapshot is the one that tick took, so its connection lists
    // give the order the events should have.
    for (const Connection& k : c.previous_snapshot().find(pid)->connections) {
      want.emplace_back(pid, k.ip, k.port, name_of(k.ip));
    }
  }
  // Process 8 has 20 + 2 connections and process 9 has 20 + 3, private and repeated addresses
  // included: each gets an event whether or not it is asked about.
  ASSERT_EQ(want.size(), 45u);
  for (const OSEventPtr& e : events) {
    // Asserted before remote_ip is dereferenced, because a process event has no address.
    ASSERT_EQ(e->event_type, EventType::NETWORK_CONNECT);
    got.emplace_back(e->pid, *e->remote_ip, e->remote_port, e->dns_host.copy());
  }
  EXPECT_EQ(got, want);

  // The cache holds what the batch found, failures too, and the tailer's
  // name stays out of it.
  EXPECT_EQ(c.dns_cache_entry(nth_public_ip(3)), "n3.example.net");
  // Index 4 is not a multiple of three and so has no name; the failure is cached as an empty
  // string.
  EXPECT_EQ(c.dns_cache_entry(nth_public_ip(4)), "");
  EXPECT_EQ(c.dns_cache_entry("10.3.3.3"), "");
  EXPECT_EQ(c.dns_cache_entry("203.0.113.9"), std::nullopt);

  // Known already: the next tick's new connection asks nothing.
  sockets[8].push_back(sock(SocketType::kStream, nth_public_ip(5), 80));
  host.table.put(fake_process(8, 1, "curl", "/usr/bin/curl", {"curl"}, sockets[8]));
  const std::vector<OSEventPtr> next = c.tick();
  ASSERT_EQ(next.size(), 1u);
  // Port 80 makes this a new connection, but the address was met before by process 9 and cached as
  // unnamed. The cache is shared between processes, so no further batch is sent.
  EXPECT_EQ(next[0]->dns_host, std::nullopt);
  EXPECT_EQ(host.dns.batches().size(), batches_before + 1);
}

// A live source that hands over its records at the first read and then has
// none; a read waits until its time-out or wake().
class ScriptedEvents final : public platform::ProcessEventSource {
 public:
  explicit ScriptedEvents(std::vector<platform::ProcessRecord> records)
      : records_(std::move(records)) {}
  std::string kind() const override { return "scripted"; }
  std::string coverage() const override { return "exec, connect"; }
  bool delivers_connects() const override { return true; }
  void start() override {}
  // A reader blocked in read() returns at once instead of sitting out its time-out.
  void stop() override { wake(); }
  // Hands over all records in one call, which is what lets the test expect a single batch of
  // lookups. Later calls find the list empty and wait.
  std::size_t read(std::chrono::milliseconds timeout, const platform::RecordSink& sink) override {
    std::vector<platform::ProcessRecord> taken;
    {
      std::unique_lock lock(mu_);
      if (records_.empty()) cv_.wait_for(lock, timeout, [&] { return woken_; });
      // Clearing the flag on each read makes one wake() end one wait. A wake that comes before a
      // waiting read is still seen, because the predicate checks the flag first.
      woken_ = false;
      taken.swap(records_);
    }
    // The sink runs outside the lock, so a sink that calls back into wake() cannot deadlock on
    // mu_.
    for (const platform::ProcessRecord& r : taken) sink(r);
    return taken.size();
  }
  void wake() override {
    {
      // The flag is set under the mutex so that a reader between its check and its wait cannot
      // miss the notification.
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  std::vector<platform::RecordLoss> losses() override { return {}; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::vector<platform::ProcessRecord> records_;
};

// Drives the path from a live source through the loop to the observer, and checks that records
// read together share one reverse lookup.
TEST(CollectorFakeTest, LiveConnectRecordsReadTogetherAreNamedInOneBatch) {
  FakeReverseDns dns;
  FakeProcessTable table;
  table.set({fake_process(1, 0, "init"), fake_process(8, 1, "curl")});
  // Thirty connections of one process, with a failed one, a private one and
  // a repeat among them.
  std::vector<platform::ProcessRecord> records;
  std::vector<std::string> public_ips;
  auto connect = [&](const std::string& ip, int port, int result = 0) {
    platform::ConnectRecord r;
    // Process 8 is already in the fake table before the collector starts, so the connections are
    // expected without a spawn event among them.
    r.process = {8, 1, 1008, 0, "curl"};
    r.type = SocketType::kStream;
    r.remote_ip = ip;
    r.remote_port = port;
    r.result = result;
    records.emplace_back(r);
  };
  for (int i = 0; i < 30; ++i) {
    public_ips.push_back(nth_public_ip(i));
    if (i % 2 == 0) dns.names[nth_public_ip(i)] = "n" + std::to_string(i) + ".example.net";
    connect(nth_public_ip(i), 443);
    if (i == 10) connect("192.0.2.50", 443, -ECONNREFUSED);
    if (i == 20) connect("10.4.4.4", 443);
  }
  // The same address on another port: it makes a second event but no second question to the
  // resolver.
  connect(nth_public_ip(1), 8443);

  ChainEngine engine{CHAINS};
  std::mutex mu;
  std::vector<OSEvent> seen;
  CollectorOptions o = quiet_options(dns);
  // An hour between polls keeps the events independent of the polling interval; what the observer
  // sees within the ten-second wait has to come from the live records.
  o.poll_interval_seconds = 3600;
  o.process_table = &table;
  o.enable_file_events = false;
  // The source receives a copy; the test keeps its own records to work out the expected events.
  o.live_events_source = std::make_shared<ScriptedEvents>(records);
  o.event_observer = [&](const OSEvent& e) {
    // The observer can be called from the loop's thread while the test polls `seen`, so both take
    // the lock.
    std::lock_guard lock(mu);
    seen.push_back(e);
  };
  OSEventCollector c(engine, o);
  ASSERT_TRUE(c.live_source_running()) << c.live_source_status();
  std::jthread loop([&] { c.run_forever(); });
  // Declared after the loop, so the loop is told to end before it is joined,
  // on every way out of the test.
  // (A stop before the loop has begun would be undone by it: wait for that.)
  struct StopAtEnd {
    OSEventCollector& c;
    ~StopAtEnd() {
      testing::wait_until([&] { return c.baseline_taken(); }, 20s, 5ms);
      c.stop();
    }
  } stop_at_end{c};

  // Thirty public connections, the private one and the repeat make 32; the refused one yields no
  // event.
  const std::size_t want_events = 32;  // all but the failed connect
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lock(mu);
        return seen.size() >= want_events;
      },
      10s, 5ms));

  const auto batches = dns.batches();
  // Exactly one batch for the whole run, holding the thirty public addresses once each. The
  // refused, private and repeated ones add nothing to it.
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> asked = batches[0];
  std::sort(asked.begin(), asked.end());
  std::sort(public_ips.begin(), public_ips.end());
  EXPECT_EQ(asked, public_ips);

  // In record order, each with its own address's name.
  std::vector<std::pair<std::string, std::optional<std::string>>> want;
  for (const platform::ProcessRecord& record : records) {
    const auto& r = std::get<platform::ConnectRecord>(record);
    // A nonzero result marks a failed connect. Leaving those out keeps the expected list in step
    // with the events; the private address stays in, without a name.
    if (r.result != 0) continue;
    auto it = dns.names.find(r.remote_ip);
    want.emplace_back(
        r.remote_ip, it == dns.names.end() ? std::nullopt : std::optional<std::string>(it->second));
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> got;
  {
    std::lock_guard lock(mu);
    for (const OSEvent& e : seen) {
      EXPECT_EQ(e.event_type, EventType::NETWORK_CONNECT);
      got.emplace_back(e.remote_ip.value_or(""), e.dns_host.copy());
    }
  }
  EXPECT_EQ(got, want);
}

// Feeds write notices straight into the collector, as a directory watcher would, and checks both
// the engine's event and the credential guard's log record.
TEST(CollectorFakeTest, FilesystemWritesBecomeAnonymousFileWrites) {
  FakeHost host;
  LogCapture logs;
  OSEventCollector c(host.engine, host.options());
  c.on_fs_write("/tmp/payload");
  c.on_fs_write("/home/u/.ssh/id_rsa");
  c.on_fs_write("/home/u/.ssh/it's\n");
  ASSERT_EQ(host.engine.buffer().size(), 3u);
  const OSEvent& e = **host.engine.buffer().begin();
  // Compares the whole serialized text, which also pins the order of the keys and the nulls. A
  // write notice tells nothing of the writer, so the pid is 0 and ppid is null. The timestamp
  // comes from the fake clock.
  EXPECT_EQ(base::py_dumps(e.to_dict()),
            "{\"event_type\": \"FILE_WRITE\", \"timestamp\": 1700000000.0, \"pid\": 0, \"ppid\": "
            "null, \"process_name\": \"\", \"process_cmdline\": \"\", \"lineage\": [], "
            "\"file_path\": \"/tmp/payload\", \"remote_ip\": null, \"remote_port\": null, "
            "\"dns_host\": null, \"extra\": {\"source\": \"fs_watcher\"}}");
  // The credential path went through the guard first, which found no reader.
  // (The guard stamps its records with its own clock.)
  auto messages = logs.messages("INFO");
  // The record is matched by its beginning and its end, which leaves out the timestamp value
  // between them.
  auto record = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("credential_guard: {'timestamp': ");
  });
  ASSERT_NE(record, messages.end()) << ::testing::PrintToString(messages);
  EXPECT_TRUE(record->ends_with(
      ", 'mode': 'detect', 'path': '/home/u/.ssh/id_rsa', 'pid': 0, 'process_name': "
      "'<unknown>', 'category': 'ssh', 'action': 'detected', 'reason': 'credential path "
      "accessed; PID unresolved'}"))
      << *record;
  // Written as the record's text form would be: quotes chosen, escapes applied.
  EXPECT_TRUE(logs.contains("'path': \"/home/u/.ssh/it's\\n\", 'pid': 0"));
}

TEST(CollectorFakeTest, AuditedReadsCarryTheReaderAndItsLineage) {
  FakeHost host;
  host.table.set({fake_process(1, 0, "init"), fake_process(100, 1, "sshd"),
                  fake_process(200, 100, "bash"), fake_process(300, 200, "curl"),
                  fake_process(400, 1, "cron")});
  LogCapture logs;
  OSEventCollector c(host.engine, host.options());
  struct Case {
    int pid;
    std::vector<std::int64_t> lineage;
    std::optional<std::int64_t> ppid;
  };
  // ppid goes with the lineage and not with the table: process 400 has parent 1 there, but its
  // lineage is empty and so its ppid is null. Unknown and zero pids give the same result.
  const Case cases[] = {
      {300, {200, 100}, 200},
      {400, {}, std::nullopt},  // parent is init
      {0, {}, std::nullopt},
      {999, {}, std::nullopt},  // gone
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.pid);
    // The buffer keeps the events of earlier cases, so each case checks for growth by one and then
    // looks at the last element.
    std::size_t before = host.engine.buffer().size();
    // The name is passed in with the notice and used as given: the event for pid 400 says "curl"
    // although the table calls that process "cron".
    c.on_fs_read("/home/u/.aws/credentials", k.pid, "curl");
    ASSERT_EQ(host.engine.buffer().size(), before + 1);
    const OSEvent& e = **(host.engine.buffer().end() - 1);
    // A read is reported under the FILE_WRITE type as well; extra["access"] = "read" is what tells
    // it apart.
    EXPECT_EQ(e.event_type, EventType::FILE_WRITE);
    EXPECT_EQ(e.pid, k.pid);
    EXPECT_EQ(e.ppid, k.ppid);
    EXPECT_EQ(e.lineage, k.lineage);
    EXPECT_EQ(e.process_name, "curl");
    EXPECT_EQ(e.process_cmdline, "");
    EXPECT_EQ(e.file_path, "/home/u/.aws/credentials");
    EXPECT_EQ(e.extra, (ExtraMap{{"source", "auditd"}, {"access", "read"}, {"parent_name", ""}}));
  }
  // The start ticks are taken from the table's row for pid 300, which ties the event to that
  // particular process.
  EXPECT_EQ((**host.engine.buffer().begin()).proc_start_ticks, 1300u);
  EXPECT_TRUE(
      logs.contains("'pid': 300, 'process_name': 'curl', 'category': 'cloud_aws', "
                    "'action': 'detected', 'reason': 'curl (pid 300) not in cloud_aws "
                    "allowlist'}"));
}

// What a host must have (or lack) for a case of the table below to show
// anything.
enum class Needs { kNothing, kDirWatch, kAuditctl, kNoAuditctl };

// Why this host cannot show a case that needs `needs`; nothing when it can.
std::optional<std::string> cannot_show(Needs needs) {
  // The last two needs are opposites, so on a given host one of the two Linux audit cases below is
  // skipped. The reason returned becomes the skip message.
  switch (needs) {
    case Needs::kNothing:
      break;
    case Needs::kDirWatch:
      if (!FS_WATCHER_AVAILABLE) return "no directory-change facility here";
      break;
    case Needs::kAuditctl:
      if (!AUDITD_AVAILABLE) return "no kernel audit or no auditctl here";
      break;
    case Needs::kNoAuditctl:
      if (AUDITD_AVAILABLE) return "auditctl is here: what its absence does cannot be shown";
      break;
  }
  return std::nullopt;
}

// The watchers the collector builds, by its options and the system it is
// told it runs on.
struct SourceCase {
  // Also serves as the parameterized test's name, so it must be unique among the cases and made of
  // letters, digits or underscores.
  const char* name;
  bool fs_watch;
  bool inotify;
  bool auditd;
  std::optional<platform::OsKind> os;  // unset: this host's
  Needs needs;
  // Whether each watcher is built; unset where the case says nothing of it.
  std::optional<bool> fs_watcher;
  std::optional<bool> inotify_watcher;
  std::optional<bool> auditd_watcher;
  // Texts that must, and must not, appear in the log once the collector has been built.
  std::vector<std::string> logged;
  std::vector<std::string> not_logged;
};

// Cases are named in test output by their name alone.
void PrintTo(const SourceCase& k, std::ostream* out) { *out << k.name; }

class CollectorSourcesTest : public ::testing::TestWithParam<SourceCase> {};

TEST_P(CollectorSourcesTest, BuiltByOptionsAndSystem) {
  const SourceCase& k = GetParam();
  // Checked before anything is built, so a case that cannot show its point on this host is skipped
  // and not failed.
  if (auto why = cannot_show(k.needs)) GTEST_SKIP() << *why;
  testing::TempDir tmp;
  FakeHost host;
  // Capture has to begin before the collector is constructed, because the messages checked below
  // are logged during construction.
  LogCapture logs;
  CollectorOptions o = host.options();
  o.enable_fs_watch = k.fs_watch;
  o.enable_inotify = k.inotify;
  // Confines watching to an empty temporary directory, so the host's own files play no part.
  o.fs_watch_paths = std::vector<std::string>{tmp.path().string()};
  o.enable_auditd = k.auditd;
  o.os = k.os;
  OSEventCollector c(host.engine, o);
  if (k.fs_watcher) {
    EXPECT_EQ(c.fs_watcher() != nullptr, *k.fs_watcher);
  }
  if (k.inotify_watcher) {
    EXPECT_EQ(c.inotify_watcher() != nullptr, *k.inotify_watcher);
  }
  if (k.auditd_watcher) {
    EXPECT_EQ(c.auditd_watcher() != nullptr, *k.auditd_watcher);
  }
  for (const std::string& text : k.logged) EXPECT_TRUE(logs.contains(text)) << text;
  for (const std::string& text : k.not_logged) EXPECT_FALSE(logs.contains(text)) << text;
}

// Fields left out of a case stay unset or empty and are not checked. The macOS setup appears twice
// on purpose: the lack of an audit watcher can be shown on any host, while the file watcher needs
// a directory-change facility.
INSTANTIATE_TEST_SUITE_P(
    Sources, CollectorSourcesTest,
    ::testing::Values(
        SourceCase{.name = "FileWatchNeedsInotifyToo",
                   .fs_watch = true,
                   .inotify = false,
                   .auditd = false,
                   .needs = Needs::kNothing,
                   .fs_watcher = false,
                   .inotify_watcher = false,
                   .not_logged = {"engaged"}},
        SourceCase{.name = "MacosHasNoAuditWatcher",
                   .fs_watch = true,
                   .inotify = true,
                   .auditd = true,
                   .os = platform::OsKind::kMacos,
                   .needs = Needs::kNothing,
                   .auditd_watcher = false,
                   .not_logged = {"auditd_watcher"}},
        SourceCase{.name = "MacosEngagesTheFileWatcher",
                   .fs_watch = true,
                   .inotify = true,
                   .auditd = true,
                   .os = platform::OsKind::kMacos,
                   .needs = Needs::kDirWatch,
                   .fs_watcher = true,
                   .logged = {"fs_watcher engaged (Darwin)"}},
        SourceCase{.name = "LinuxBuildsTheAuditWatcher",
                   .fs_watch = false,
                   .inotify = true,
                   .auditd = true,
                   .os = platform::OsKind::kLinux,
                   .needs = Needs::kAuditctl,
                   .auditd_watcher = true,
                   .logged = {"auditd_watcher constructed (Linux read visibility)"}},
        SourceCase{.name = "LinuxWithoutAuditctlSaysSo",
                   .fs_watch = false,
                   .inotify = true,
                   .auditd = true,
                   .os = platform::OsKind::kLinux,
                   .needs = Needs::kNoAuditctl,
                   .auditd_watcher = false,
                   .logged = {"auditd_watcher unavailable (no auditctl); credential reads will "
                              "not be observed"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CollectorFakeTest, AnUnknownCredentialGuardModeIsRefused) {
  FakeHost host;
  CollectorOptions o = host.options();
  o.credential_guard_mode = "kill-everything";
  // The mode is refused during construction, so no collector with a half-understood mode comes
  // into being. The type of the exception is left open.
  EXPECT_ANY_THROW(OSEventCollector(host.engine, o));
}

TEST(CollectorFakeTest, MatchesReachTheCallbackAfterTheirEvent) {
  FakeHost host;
  host.table.set({fake_process(1, 0, "init"), fake_process(100, 1, "nginx")});
  // Both callbacks append to this one list, which makes their relative order visible.
  std::vector<std::string> seen;
  std::vector<std::int64_t> roots;
  CollectorOptions o = host.options();
  o.event_observer = [&](const OSEvent& e) {
    seen.push_back(std::string(to_string(e.event_type)));
  };
  o.match_callback = [&](const ChainMatch& m) {
    seen.push_back("match " + m.chain_id);
    roots.push_back(m.root_pid);
  };
  OSEventCollector c(host.engine, o);
  c.set_previous_snapshot(c.take_snapshot());
  host.table.put(fake_process(200, 100, "bash", "/usr/bin/bash", {"bash"}));
  host.table.put(fake_process(300, 1, "cron", "/usr/sbin/cron", {"cron"}));
  c.tick();
  // The match follows the event that completed it and comes before the next event of the same
  // tick. The shell under nginx matches; cron, started by init, does not.
  EXPECT_EQ(seen, (std::vector<std::string>{"PROCESS_SPAWN", "match web_server_spawns_shell",
                                            "PROCESS_SPAWN"}));
  // The match's root is the spawned shell, pid 200, and not the web server above it.
  EXPECT_EQ(roots, (std::vector<std::int64_t>{200}));
}

TEST(CollectorFakeTest, StopDuringASleepLetsOneMoreTickRun) {
  FakeHost host;
  host.table.set({fake_process(1, 0, "init")});
  OSEventCollector c(host.engine, host.options());
  host.clock.on_sleep = [&](double seconds) {
    EXPECT_EQ(seconds, 2.0);
    // Trace: baseline, sleep 1, tick, sleep 2, tick, sleep 3 with the stop, tick, end. The request
    // is noticed only after the tick that follows the sleep, hence four snapshots.
    if (host.clock.sleeps() == 3) c.stop();
  };
  LogCapture logs;
  // Runs on the test's own thread, so the sleep hook is the one place that can end it; without the
  // stop there, the call would not return.
  c.run_forever();
  // The baseline and three ticks, the last one after the stop.
  EXPECT_EQ(host.table.snapshots(), 4);
  EXPECT_FALSE(c.running());
  EXPECT_FALSE(logs.contains("Collector interrupted"));
}

TEST(CollectorFakeTest, InterruptEndsTheLoopWithoutAnotherTick) {
  FakeHost host;
  host.table.set({fake_process(1, 0, "init")});
  OSEventCollector c(host.engine, host.options());
  host.clock.on_sleep = [&](double) {
    // Unlike stop(), this takes effect as soon as the sleep returns: baseline, sleep 1, tick,
    // sleep 2 with the interrupt, end. That makes two snapshots where a stop would have made
    // three.
    if (host.clock.sleeps() == 2) c.interrupt();
  };
  LogCapture logs;
  c.run_forever();
  EXPECT_EQ(host.table.snapshots(), 2);  // the baseline and one tick
  EXPECT_TRUE(logs.contains("Collector interrupted"));
  EXPECT_FALSE(c.running());
}

TEST(CollectorFakeTest, AnErrorOfTheCallbackEndsTheLoop) {
  FakeHost host;
  host.table.set({fake_process(1, 0, "init"), fake_process(100, 1, "nginx")});
  CollectorOptions o = host.options();
  o.match_callback = [](const ChainMatch&) { throw std::runtime_error("handler failed"); };
  OSEventCollector c(host.engine, o);
  host.clock.on_sleep = [&](double) {
    // Added during the first sleep, after the baseline, so the next tick sees a shell appear under
    // nginx. The match calls the throwing callback, and its exception leaves run_forever().
    host.table.put(fake_process(200, 100, "sh", "/bin/sh", {"sh"}));
  };
  EXPECT_THROW(c.run_forever(), std::runtime_error);
}

TEST(CollectorFakeTest, AnErrorOfTheCallbackStopsTheSources) {
  if (!FS_WATCHER_AVAILABLE) GTEST_SKIP() << "no directory-change facility here";
  testing::TempDir tmp;
  FakeHost host;
  host.table.set({fake_process(1, 0, "init"), fake_process(100, 1, "nginx")});
  CollectorOptions o = host.options();
  o.enable_fs_watch = true;
  o.fs_watch_paths = std::vector<std::string>{tmp.path().string()};
  o.match_callback = [](const ChainMatch&) { throw std::runtime_error("handler failed"); };
  OSEventCollector c(host.engine, o);
  ASSERT_NE(c.fs_watcher(), nullptr);
  bool started_in_loop = false;
  host.clock.on_sleep = [&](double) {
    // Sampled inside the loop, because by the time run_forever() has thrown the watcher is
    // expected to be stopped again. Without this check, a watcher that was never started would
    // pass the test.
    started_in_loop = c.fs_watcher()->started();
    host.table.put(fake_process(200, 100, "sh", "/bin/sh", {"sh"}));
  };
  EXPECT_THROW(c.run_forever(), std::runtime_error);
  EXPECT_TRUE(started_in_loop) << "the watcher was not running while the loop did";
  EXPECT_FALSE(c.fs_watcher()->started());
}

TEST(CollectorFakeTest, RealWritesInAWatchedDirectoryReachTheEngine) {
  if (!FS_WATCHER_AVAILABLE) GTEST_SKIP() << "no directory-change facility here";
  testing::TempDir tmp;
  // The directory must exist before the collector is told to watch it. Its name makes the file a
  // credential path, which gives the guard's log line that the test waits for.
  fs::create_directories(tmp.path() / ".aws");
  FakeHost host;
  host.table.set({fake_process(1, 0, "init")});
  CollectorOptions o = host.options();
  o.clock = nullptr;  // real sleeps, short interval
  // A short interval keeps the real sleeps brief and lets the loop notice the stop soon.
  o.poll_interval_seconds = 0.05;
  o.enable_fs_watch = true;
  o.fs_watch_paths = std::vector<std::string>{(tmp.path() / ".aws").string()};
  LogCapture logs;
  OSEventCollector c(host.engine, o);
  std::jthread loop([&] { c.run_forever(); });
  const std::string target = (tmp.path() / ".aws" / "credentials").string();
  // The watch is in place once the watcher has logged its start.
  testing::wait_until([&] { return logs.contains("fs_watcher started"); }, 10s, 10ms);
  { std::ofstream(target) << "[default]\n"; }
  testing::wait_until([&] { return logs.contains("'path': '" + target + "'"); }, 10s, 10ms);
  c.stop();
  // Joined before the buffer is read, so the loop's thread is no longer adding events to it.
  loop.join();
  EXPECT_TRUE(logs.contains("'path': '" + target + "'"));
  bool found = false;
  // Searches instead of counting, because creating and writing one file may be reported more than
  // once.
  for (const auto& e : host.engine.buffer()) {
    if (e->event_type == EventType::FILE_WRITE && e->file_path == target) {
      found = true;
      EXPECT_EQ(e->extra, (ExtraMap{{"source", "fs_watcher"}}));
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace bastrel::detector
