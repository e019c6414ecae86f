// The eBPF live source on the real kernel: what its records say about real
// processes and connections of this test. Skips where the programs cannot
// load (not root, no kernel type information).

#include "platform/linux/bpf_process_events.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/signals.h"

namespace bastrel::platform {
namespace {

using namespace std::chrono_literals;

class BpfSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    source_ = linux_impl::open_bpf_process_events(&reason);
    if (!source_) GTEST_SKIP() << reason;
    source_->start();
  }
  void TearDown() override {
    if (source_) source_->stop();
  }

  // Reads records until `done` holds for what was collected, or 10 s pass.
  bool collect_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      source_->read(50ms, [&](const ProcessRecord& r) { records_.push_back(r); });
    }
    return true;
  }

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

// A child that waits on a pipe before it runs `argv`, so the test can read
// its start time from /proc while it still exists.
struct GatedExec {
  explicit GatedExec(std::vector<std::string> argv) {
    int gate[2];
    if (::pipe(gate) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(gate[0]);
    write_end = gate[1];
  }
  void open_gate() {
    (void)!::write(write_end, "x", 1);
    ::close(write_end);
    write_end = -1;
  }
  int reap() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid_reaped = true;
    return status;
  }
  ~GatedExec() {
    if (write_end >= 0) ::close(write_end);
    if (pid > 0 && !pid_reaped) ::waitpid(pid, nullptr, 0);
  }
  int pid = -1;
  int write_end = -1;
  bool pid_reaped = false;
};

TEST_F(BpfSourceTest, ForkExecAndExitOfAShortProcessCarryWhatTheKernelKnew) {
  GatedExec child({"/bin/echo", "hello", "two words"});
  ASSERT_GT(child.pid, 0);
  ProcessStatus st;
  const auto ticks = process_start_ticks(child.pid, &st);
  ASSERT_TRUE(ticks.has_value()) << st.message;
  child.open_gate();
  child.reap();

  ASSERT_TRUE(collect_until([&] { return !of_pid<ExitRecord>(child.pid).empty(); }));
  auto forks = of_pid<ForkRecord>(child.pid);
  auto execs = of_pid<ExecRecord>(child.pid);
  ASSERT_EQ(forks.size(), 1u);
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(forks[0].process.ppid, ::getpid());
  EXPECT_EQ(forks[0].process.start_ticks, *ticks);

  const ExecRecord& e = execs[0];
  EXPECT_EQ(e.process.ppid, ::getpid());
  EXPECT_EQ(e.process.start_ticks, *ticks) << "exec keeps the start time of the fork";
  EXPECT_EQ(e.process.uid, ::getuid());
  EXPECT_EQ(e.process.comm, "echo");
  EXPECT_EQ(e.exe, std::filesystem::canonical("/bin/echo").string());
  EXPECT_EQ(e.argv, (std::vector<std::string>{"/bin/echo", "hello", "two words"}));
  EXPECT_FALSE(e.argv_truncated);
  EXPECT_EQ(of_pid<ExitRecord>(child.pid)[0].process.start_ticks, *ticks);
}

TEST_F(BpfSourceTest, ALongArgumentVectorIsCutAndMarked) {
  GatedExec child({"/bin/true", "short", std::string(10000, 'a'), "after"});
  ASSERT_GT(child.pid, 0);
  child.open_gate();
  child.reap();
  ASSERT_TRUE(collect_until([&] { return !of_pid<ExecRecord>(child.pid).empty(); }));
  const ExecRecord e = of_pid<ExecRecord>(child.pid)[0];
  EXPECT_TRUE(e.argv_truncated);
  ASSERT_EQ(e.argv.size(), 3u) << "the third argument is past the bound";
  EXPECT_EQ(e.argv[0], "/bin/true");
  EXPECT_EQ(e.argv[1], "short");
  EXPECT_LT(e.argv[2].size(), 4096u);
  EXPECT_EQ(e.argv[2].find_first_not_of('a'), std::string::npos);
}

TEST_F(BpfSourceTest, ThreadsAreNotNewProcesses) {
  std::atomic<int> tid{0};
  std::thread([&] { tid = static_cast<int>(::gettid()); }).join();
  GatedExec marker({"/bin/true"});  // a process after the thread, to read up to
  marker.open_gate();
  marker.reap();
  ASSERT_TRUE(collect_until([&] { return !of_pid<ExitRecord>(marker.pid).empty(); }));
  EXPECT_TRUE(of_pid<ForkRecord>(tid).empty());
  EXPECT_EQ(of_pid<ForkRecord>(marker.pid).size(), 1u);
}

// A listening socket on loopback; its port.
int listen_on(int family, int type, int* fd_out) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  *fd_out = fd;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (type == SOCK_STREAM) ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin6_port);
}

// Connects a new socket of `family`/`type` to `ip`:`port` and closes it at
// once; returns the connect's errno (0 on success).
int connect_once(int family, int type, const char* ip, int port) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, ip, &a.sin6_addr);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  int err = rc == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

TEST_F(BpfSourceTest, ConnectsOfEveryKindAreRecordedWithTheirResult) {
  int tcp4_fd, udp4_fd, tcp6_fd, closed_fd;
  const int tcp4 = listen_on(AF_INET, SOCK_STREAM, &tcp4_fd);
  const int udp4 = listen_on(AF_INET, SOCK_DGRAM, &udp4_fd);
  const int tcp6 = listen_on(AF_INET6, SOCK_STREAM, &tcp6_fd);
  const int closed = listen_on(AF_INET, SOCK_DGRAM, &closed_fd);
  ::close(closed_fd);  // nothing listens there now

  struct Case {
    const char* name;
    int family, type;
    const char* connect_ip;
    int port;
    const char* recorded_ip;
    SocketType recorded_type;
    int result;
  };
  const Case cases[] = {
      {"tcp over IPv4", AF_INET, SOCK_STREAM, "127.0.0.1", tcp4, "127.0.0.1", SocketType::kStream,
       0},
      {"udp over IPv4", AF_INET, SOCK_DGRAM, "127.0.0.1", udp4, "127.0.0.1", SocketType::kDatagram,
       0},
      {"tcp over IPv6", AF_INET6, SOCK_STREAM, "::1", tcp6, "::1", SocketType::kStream, 0},
      {"IPv4-mapped on an IPv6 socket", AF_INET6, SOCK_STREAM, "::ffff:127.0.0.1", tcp6,
       "127.0.0.1", SocketType::kStream, 0},
      {"refused", AF_INET, SOCK_STREAM, "127.0.0.1", closed, "127.0.0.1", SocketType::kStream,
       -ECONNREFUSED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connect_once(c.family, c.type, c.connect_ip, c.port), -c.result);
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
  for (int fd : {tcp4_fd, udp4_fd, tcp6_fd}) ::close(fd);
}

TEST_F(BpfSourceTest, AStormOfShortProcessesIsSeenWhole) {
  constexpr int kSpawns = 2000;
  std::vector<int> pids;
  for (int i = 0; i < kSpawns; ++i) {
    int pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/true", "/bin/true", nullptr);
      ::_exit(127);
    }
    pids.push_back(pid);
    // Drain as it goes, as the agent's reader does.
    if (i % 100 == 0) source_->read(0ms, [&](const ProcessRecord& r) { records_.push_back(r); });
  }
  for (int pid : pids) ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(collect_until([&] { return !of_pid<ExitRecord>(pids.back()).empty(); }));
  int seen = 0;
  for (int pid : pids) seen += of_pid<ExecRecord>(pid).empty() ? 0 : 1;
  std::uint64_t lost = 0;
  for (const RecordLoss& l : source_->losses()) lost += l.lost;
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
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  waker.join();
  source_->stop();
  source_->stop();
  EXPECT_EQ(source_->read(10ms, [](const ProcessRecord&) {}), 0u);
  EXPECT_EQ(source_->losses().size(), 4u);
}

}  // namespace
}  // namespace bastrel::platform
