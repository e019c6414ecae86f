// The eBPF live source on the real kernel: what its records say about real
// processes and connections of this test. Skips where the programs cannot
// load (not root, no kernel type information).

#include "platform/linux/bpf_process_events.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/signals.h"
#include "testing/child.h"
#include "testing/net.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::platform {
namespace {

using namespace std::chrono_literals;

// The fixture opens and starts one source per test and gathers what it reads into `records_`. A
// test causes an event, waits with `collect_until` for a record that should come after it, then
// looks through the collected records with `of_pid`. Records are kept between waits, so one that
// arrives while the test waits for another is still there to be checked.
class BpfSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    source_ = linux_impl::open_bpf_process_events(&reason);
    if (!source_) GTEST_SKIP() << reason;
    source_->start();
  }
  // gtest calls this after a skip in `SetUp` too, when `source_` is null. A test may also have
  // stopped the source already, so `stop` has to bear being repeated.
  void TearDown() override {
    if (source_) source_->stop();
  }

  // Reads records until `done` holds for what was collected, or 10 s pass.
  bool collect_until(const std::function<bool()>& done) {
    // The 50 ms limit on a read lets `done` be checked again soon even when no records arrive.
    return testing::step_until(
        done, [&] { source_->read(50ms, [&](const ProcessRecord& r) { records_.push_back(r); }); },
        10s);
  }

  // Returns copies in the order they were read, so a result outlives later growth or clearing of
  // `records_`. For a signal record `process` is the sender, so the pid to ask for is the
  // sender's, not the target's.
  template <typename T>
  std::vector<T> of_pid(int pid) const {
    std::vector<T> out;
    for (const auto& r : records_) {
      if (auto* t = std::get_if<T>(&r); t && t->process.pid == pid) out.push_back(*t);
    }
    return out;
  }

  std::unique_ptr<ProcessEventSource> source_;
  std::vector<ProcessRecord> records_;
};

// A child that runs `argv` once the test opens its gate, so that the test
// can read its start time from /proc while it still exists.
class GatedExec {
 public:
  // The child leaves through `_exit(127)` if `execv` fails, so it never runs on into the test's
  // own code or exit handlers.
  explicit GatedExec(std::vector<std::string> argv)
      : argv_(std::move(argv)), args_(testing::exec_args(argv_)), child_({.after_gate = [this] {
          ::execv(args_[0], args_.data());
          ::_exit(127);
        }}) {}
  int pid() const { return child_.pid(); }
  // Lets it run its program, and waits for the end.
  void run_to_end() { child_.finish(); }

 private:
  // Members are initialised in this order: the argument pointers are built from `argv_`, and the
  // child's lambda uses `args_`, so both must be complete before `child_` is constructed.
  std::vector<std::string> argv_;
  std::vector<char*> args_;
  testing::ForkedChild child_;
};

TEST_F(BpfSourceTest, ForkExecAndExitOfAShortProcessCarryWhatTheKernelKnew) {
  GatedExec child({"/bin/echo", "hello", "two words"});
  ASSERT_GT(child.pid(), 0);
  ProcessStatus st;
  const auto ticks = process_start_ticks(child.pid(), &st);
  ASSERT_TRUE(ticks.has_value()) << st.message;
  child.run_to_end();

  // Exit is the last event in the child's life, so waiting for it should bring in the fork and
  // exec records as well.
  ASSERT_TRUE(collect_until([&] { return !of_pid<ExitRecord>(child.pid()).empty(); }));
  auto forks = of_pid<ForkRecord>(child.pid());
  auto execs = of_pid<ExecRecord>(child.pid());
  // These sizes are asserted rather than expected because the checks below index element 0.
  ASSERT_EQ(forks.size(), 1u);
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(forks[0].process.ppid, ::getpid());
  EXPECT_EQ(forks[0].process.start_ticks, *ticks);

  const ExecRecord& e = execs[0];
  EXPECT_EQ(e.process.ppid, ::getpid());
  EXPECT_EQ(e.process.start_ticks, *ticks) << "exec keeps the start time of the fork";
  EXPECT_EQ(e.process.uid, ::getuid());
  EXPECT_EQ(e.process.comm, "echo");
  // The record holds the resolved path, which differs from `argv[0]` where `/bin` is a symbolic
  // link, so the expected value is made canonical while `argv` keeps the spelling that was passed.
  EXPECT_EQ(e.exe, std::filesystem::canonical("/bin/echo").string());
  EXPECT_EQ(e.exe_state, ExeState::kOnDisk);
  EXPECT_EQ(e.argv, (std::vector<std::string>{"/bin/echo", "hello", "two words"}));
  EXPECT_FALSE(e.argv_truncated);
  EXPECT_EQ(of_pid<ExitRecord>(child.pid())[0].process.start_ticks, *ticks);
}

TEST_F(BpfSourceTest, ALongArgumentVectorIsCutAndMarked) {
  GatedExec child({"/bin/true", "short", std::string(10000, 'a'), "after"});
  ASSERT_GT(child.pid(), 0);
  child.run_to_end();
  ASSERT_TRUE(collect_until([&] { return !of_pid<ExecRecord>(child.pid()).empty(); }));
  const ExecRecord e = of_pid<ExecRecord>(child.pid())[0];
  EXPECT_TRUE(e.argv_truncated);
  // Of the four arguments, two fit whole, the run of 10000 letters is kept in part, and "after" is
  // dropped.
  ASSERT_EQ(e.argv.size(), 3u) << "the third argument is past the bound";
  EXPECT_EQ(e.argv[0], "/bin/true");
  EXPECT_EQ(e.argv[1], "short");
  EXPECT_LT(e.argv[2].size(), 4096u);
  // The kept part must be nothing but the argument's own letters, with no stray bytes from the
  // cut.
  EXPECT_EQ(e.argv[2].find_first_not_of('a'), std::string::npos);
}

TEST_F(BpfSourceTest, ThreadsAreNotNewProcesses) {
  std::atomic<int> tid{0};
  std::thread([&] { tid = static_cast<int>(::gettid()); }).join();
  GatedExec marker({"/bin/true"});  // a process after the thread, to read up to
  marker.run_to_end();
  ASSERT_TRUE(collect_until([&] { return !of_pid<ExitRecord>(marker.pid()).empty(); }));
  EXPECT_TRUE(of_pid<ForkRecord>(tid).empty());
  // Shows that fork records were being collected, so the empty result for the thread is not just
  // silence.
  EXPECT_EQ(of_pid<ForkRecord>(marker.pid()).size(), 1u);
}

// Connects a new socket of `type` to `ip`:`port` and closes it at once;
// returns the connect's errno (0 on success).
int connect_once(int type, const char* ip, int port) {
  const int fd = testing::connect_to(ip, port, type);
  // `errno` is read at once, before another call can overwrite it.
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

TEST_F(BpfSourceTest, ConnectsOfEveryKindAreRecordedWithTheirResult) {
  testing::LoopbackSocket tcp4_listener(SOCK_STREAM);
  testing::LoopbackSocket udp4_listener(SOCK_DGRAM);
  // On every address, so that IPv4-mapped connections reach it too.
  testing::LoopbackSocket tcp6_listener(SOCK_STREAM, AF_INET6, "::");
  const int tcp4 = tcp4_listener.port();
  const int udp4 = udp4_listener.port();
  const int tcp6 = tcp6_listener.port();
  const int closed = testing::free_port(SOCK_DGRAM);  // nothing listens there

  struct Case {
    const char* name;
    int type;
    const char* connect_ip;
    int port;
    const char* recorded_ip;
    SocketType recorded_type;
    // Zero or a negative errno, as the kernel returns it. `connect_once` gives the positive form,
    // hence the `-c.result` below: -ECONNREFUSED here expects ECONNREFUSED there.
    int result;
  };
  const Case cases[] = {
      {"tcp over IPv4", SOCK_STREAM, "127.0.0.1", tcp4, "127.0.0.1", SocketType::kStream, 0},
      {"udp over IPv4", SOCK_DGRAM, "127.0.0.1", udp4, "127.0.0.1", SocketType::kDatagram, 0},
      {"tcp over IPv6", SOCK_STREAM, "::1", tcp6, "::1", SocketType::kStream, 0},
      {"IPv4-mapped on an IPv6 socket", SOCK_STREAM, "::ffff:127.0.0.1", tcp6, "127.0.0.1",
       SocketType::kStream, 0},
      {"refused", SOCK_STREAM, "127.0.0.1", closed, "127.0.0.1", SocketType::kStream,
       -ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connect_once(c.type, c.connect_ip, c.port), -c.result);
    auto match = [&] {
      for (const auto& r : of_pid<ConnectRecord>(::getpid())) {
        if (r.remote_port == c.port && r.remote_ip == c.recorded_ip && r.type == c.recorded_type &&
            r.result == c.result) {
          return true;
        }
      }
      return false;
    };
    EXPECT_TRUE(collect_until(match));
  }
}

TEST_F(BpfSourceTest, AStormOfShortProcessesIsSeenWhole) {
  constexpr int kSpawns = 2000;
  // Drained as it goes, as the agent's reader does.
  const std::vector<int> pids = testing::spawn_storm(kSpawns, [&](int i) {
    // A limit of 0 ms takes what is ready without waiting, so draining does not hold up the storm.
    if (i % 100 == 0) source_->read(0ms, [&](const ProcessRecord& r) { records_.push_back(r); });
  });
  ASSERT_EQ(pids.size(), static_cast<std::size_t>(kSpawns));
  ASSERT_TRUE(collect_until([&] { return !of_pid<ExitRecord>(pids.back()).empty(); }));
  int seen = 0;
  for (int pid : pids) seen += of_pid<ExecRecord>(pid).empty() ? 0 : 1;
  std::uint64_t lost = 0;
  for (const RecordLoss& l : source_->losses()) lost += l.lost;
  // Two separate promises: a missing process must at least show up in the loss counters, and on
  // this load none may be missing. With 1990 seen and 10 lost just the second check fails; with
  // 1990 seen and 0 lost both do.
  EXPECT_TRUE(seen == kSpawns || lost > 0)
      << seen << " of " << kSpawns << " seen, none counted lost";
  EXPECT_EQ(seen, kSpawns) << lost << " counted lost";
}

TEST_F(BpfSourceTest, WakeEndsAWaitAndStopIsFinal) {
  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    source_->wake();
  });
  const auto t0 = std::chrono::steady_clock::now();
  source_->read(std::chrono::milliseconds(30000), [](const ProcessRecord&) {});
  // Well below the 30 s limit of the read, so passing means that the read ended early and did not
  // run out its time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  waker.join();
  source_->stop();
  source_->stop();
  // After `stop` a read delivers nothing, while the loss counters can still be asked for.
  EXPECT_EQ(source_->read(10ms, [](const ProcessRecord&) {}), 0u);
  EXPECT_EQ(source_->losses().size(), 5u);
}

TEST_F(BpfSourceTest, ReadsDuringAStormGatherBrieflyAndLoseNothing) {
  constexpr int kSpawns = 600;
  std::atomic<bool> done{false};
  // Not guarded by a lock: the storm thread fills it, and this thread reads it only after `join`.
  std::vector<int> pids;
  std::thread storm([&] {
    pids = testing::spawn_storm(kSpawns);
    // Set before the wake, so that a reader woken by it finds the flag true and leaves its loop
    // instead of starting another 10 s read.
    done = true;
    source_->wake();  // the reader may be waiting for records that no longer come
  });
  // Read as the agent's reader does when it has nothing else to do.
  std::chrono::steady_clock::duration longest{};
  int reads = 0;
  while (!done) {
    const auto t0 = std::chrono::steady_clock::now();
    source_->read(10s, [&](const ProcessRecord& r) { records_.push_back(r); });
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    ++reads;
  }
  storm.join();
  // Gathering holds a read for milliseconds, never up to the caller's limit.
  EXPECT_LT(longest, 5s) << reads << " reads";
  ASSERT_EQ(pids.size(), static_cast<std::size_t>(kSpawns));
  // The loop may end with records still unread in the source; this collects the rest up to the
  // last child's exit.
  ASSERT_TRUE(collect_until([&] { return !of_pid<ExitRecord>(pids.back()).empty(); }));
  int seen = 0;
  for (int pid : pids) seen += of_pid<ExecRecord>(pid).empty() ? 0 : 1;
  EXPECT_EQ(seen, kSpawns);
}

// A copy of /bin/true's bytes in a descriptor the child inherits: a
// memory-only file, or a file whose only name is removed before it runs.
int copy_of_true(const std::string& memfd_name, const std::filesystem::path& file) {
  std::ifstream in("/bin/true", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  int fd = -1;
  if (!memfd_name.empty()) {
    // Without the close-on-exec flag the descriptor stays open in the child across its exec.
    fd = ::memfd_create(memfd_name.c_str(), 0);
  } else {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0700);
  }
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    return -1;
  }
  if (memfd_name.empty()) {
    // Reopened for reading only: a program open for writing cannot run.
    ::close(fd);
    fd = ::open(file.c_str(), O_RDONLY);
    // The open descriptor keeps the file's contents alive after its name is gone, so the child can
    // still run it.
    std::filesystem::remove(file);
  }
  return fd;
}

TEST_F(BpfSourceTest, AProgramRunFromMemoryOrFromADeletedFileIsMarked) {
  testing::TempDir dir;
  struct Case {
    std::string memfd_name;
    ExeState state;
  };
  for (const Case& c : {Case{"payload", ExeState::kMemfd}, Case{"", ExeState::kDeleted}}) {
    SCOPED_TRACE(exe_state_name(c.state));
    const std::filesystem::path file = dir.path() / "dropped";
    const int fd = copy_of_true(c.memfd_name, file);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<std::string> argv = {"dropped", "--flag"};
    std::vector<char*> args = testing::exec_args(argv);
    // The fork happens here, so the child has its own copy of `fd` and the parent can close its
    // one before opening the gate.
    testing::ForkedChild child({.after_gate = [&] {
      ::fexecve(fd, args.data(), environ);
      ::_exit(127);
    }});
    ::close(fd);
    child.finish();
    ASSERT_TRUE(collect_until([&] { return !of_pid<ExecRecord>(child.pid()).empty(); }));
    const ExecRecord e = of_pid<ExecRecord>(child.pid())[0];
    EXPECT_EQ(e.exe_state, c.state);
    EXPECT_EQ(e.argv, argv);
    if (c.state == ExeState::kMemfd) {
      EXPECT_EQ(e.exe, "/memfd:payload");
    } else {
      // The directory is made canonical and the name appended, because the file itself no longer
      // exists and `canonical` would fail on it.
      EXPECT_EQ(e.exe, std::filesystem::canonical(dir.path()).string() + "/dropped");
    }
  }
}

TEST_F(BpfSourceTest, SignalsFromOtherProcessesToAWatchedProcessAreReported) {
  if (source_->coverage().find("signal") == std::string::npos) {
    GTEST_SKIP() << "the signal program does not run on this kernel";
  }
  ASSERT_TRUE(source_->watch_signals_to({::getpid()}));
  // Ignored here, so that it reaches the test without ending it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &old), 0);
  const int self = ::getpid();
  // Not reported: the process's own signal, a signal to an unwatched process.
  ::kill(self, SIGUSR2);
  testing::ForkedChild bystander;
  ::kill(bystander.pid(), SIGCONT);
  // Sends by two routes, `kill` to the process and `tgkill` to one thread, and both must give a
  // record with the same target pid.
  testing::ForkedChild sender({.name = "sender", .after_gate = [self] {
                                 ::kill(self, SIGUSR2);
                                 ::syscall(SYS_tgkill, self, self, SIGCONT);
                               }});
  sender.finish();
  // The outcome is kept and asserted after the old SIGUSR2 action is restored, since a failed
  // assertion returns at once and would leave the signal ignored for later tests.
  const bool seen = collect_until([&] { return of_pid<SignalRecord>(sender.pid()).size() >= 2; });
  ::sigaction(SIGUSR2, &old, nullptr);
  ASSERT_TRUE(seen);
  const auto signals = of_pid<SignalRecord>(sender.pid());
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].signal, SIGUSR2);
  EXPECT_EQ(signals[0].signal_name, "SIGUSR2");
  EXPECT_EQ(signals[1].signal_name, "SIGCONT");
  for (const SignalRecord& s : signals) {
    EXPECT_EQ(s.process.comm, "sender");
    EXPECT_EQ(s.process.ppid, self);
    EXPECT_EQ(s.target_pid, self);
    EXPECT_FALSE(s.target_comm.empty());
  }
  // Both signals that must not be reported were sent by the test process, so a signal record from
  // any pid other than the sender's counts as a failure.
  int others = 0;
  for (const auto& r : records_) {
    if (const auto* s = std::get_if<SignalRecord>(&r); s && s->process.pid != sender.pid()) {
      ++others;
    }
  }
  EXPECT_EQ(others, 0) << "only the sender's signals to the watched process are reported";

  // An emptied list reports nothing more.
  ASSERT_TRUE(source_->watch_signals_to({}));
  // Drops the records gathered so far, so the last check sees just what arrives after the list was
  // emptied.
  records_.clear();
  testing::ForkedChild late({.after_gate = [self] { ::kill(self, SIGCONT); }});
  late.finish();
  // Started after `late` has ended: once the marker's exit is read, a signal record from `late`
  // should have arrived too, so its absence means something.
  GatedExec marker({"/bin/true"});
  marker.run_to_end();
  ASSERT_TRUE(collect_until([&] { return !of_pid<ExitRecord>(marker.pid()).empty(); }));
  EXPECT_TRUE(of_pid<SignalRecord>(late.pid()).empty());
}

}  // namespace
}  // namespace bastrel::platform
