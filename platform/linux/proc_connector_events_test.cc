#include "platform/linux/proc_connector_events.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/fd.h"
#include "platform/process_table.h"
#include "testing/child.h"
#include "testing/wait.h"

namespace bastrel::platform::linux_impl {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine; a record that never comes fails the test
// at this deadline instead of hanging it.
constexpr auto kRecordDeadline = 10s;

int pid_of(const ProcessRecord& r) {
  return std::visit([](const auto& x) { return x.process.pid; }, r);
}

template <typename T>
const T* find_record(const std::vector<ProcessRecord>& records, int pid) {
  for (const ProcessRecord& r : records) {
    const T* x = std::get_if<T>(&r);
    if (x != nullptr && x->process.pid == pid) return x;
  }
  return nullptr;
}

// A child that ends at once without exec.
pid_t fork_and_exit() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  return pid;
}

// A process that ends at once, made as cheaply as the system allows, and
// reaped. False (errno set) when none could be made. ThreadSanitizer turns
// vfork into fork, which copies its huge shadow mappings (a thousand took most
// of a minute), so there posix_spawn makes it: it shares our memory until the
// program starts.
bool run_short_lived_process() {
  pid_t pid = 0;
  if constexpr (testing::kThreadSanitizerBuild) {
    static char arg0[] = "true";
    static char* const argv[] = {arg0, nullptr};
    const int err = ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
    if (err != 0) {
      errno = err;
      return false;
    }
  } else {
    pid = ::vfork();
    if (pid == 0) ::_exit(0);
    if (pid < 0) return false;
  }
  ::waitpid(pid, nullptr, 0);
  return true;
}

// /proc/PID/comm without its newline, read independently of the code under test.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string comm;
  std::getline(in, comm);
  return comm;
}

// Everything the pipe gives until its writers have all closed it, waiting at
// most until `deadline`.
std::string read_to_eof(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string data;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

class ProcConnectorEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the process connector needs root";
    std::string reason;
    source_ = open_proc_connector_events(&reason);
    if (source_ == nullptr) GTEST_SKIP() << reason;
    try {
      source_->start();
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
  }

  // Reads records into `records_` (only those of `pids`) until `done` holds
  // or `limit` passes. Returns whether `done` held.
  bool read_until(const std::set<int>& pids, const std::function<bool()>& done,
                  std::chrono::milliseconds limit = kRecordDeadline) {
    return testing::step_until(
        done,
        [&] {
          source_->read(100ms, [&](const ProcessRecord& r) {
            if (pids.contains(pid_of(r))) records_.push_back(r);
          });
        },
        limit);
  }

  template <typename T>
  std::function<bool()> has(int pid) {
    return [this, pid] { return find_record<T>(records_, pid) != nullptr; };
  }

  std::unique_ptr<ProcessEventSource> source_;
  std::vector<ProcessRecord> records_;
};

// The child stops twice under the test's control: before its exec (blocked on
// `go`), so that the fork record and /proc are read while it still runs the
// test's program, and after it (echo blocked writing to a full pipe), so that
// the exec record's /proc reads find the new program alive.
TEST_F(ProcConnectorEventsTest, ChildIsForkThenExecThenExitWithWhatProcSaid) {
  const std::string echo_path = std::filesystem::canonical("/bin/echo");
  int go_fds[2];
  int out_fds[2];
  ASSERT_EQ(::pipe2(go_fds, O_CLOEXEC), 0);
  Fd go_read(go_fds[0]);
  Fd go_write(go_fds[1]);
  ASSERT_EQ(::pipe2(out_fds, O_CLOEXEC), 0);
  Fd out_read(out_fds[0]);
  Fd out_write(out_fds[1]);

  // Fill the output pipe so that echo's write blocks until the test reads.
  ASSERT_GT(::fcntl(out_write.get(), F_SETPIPE_SZ, 4096), 0);
  ASSERT_EQ(::fcntl(out_write.get(), F_SETFL, O_NONBLOCK), 0);
  const std::string filler(4096, 'x');
  std::size_t filled = 0;
  for (;;) {
    ssize_t n = ::write(out_write.get(), filler.data(), filler.size());
    if (n <= 0) n = ::write(out_write.get(), "x", 1);
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN);
  // The flag belongs to the open pipe, which the child shares: clear it so
  // that echo blocks instead of failing.
  ASSERT_EQ(::fcntl(out_write.get(), F_SETFL, 0), 0);

  char arg0[] = "/bin/echo";
  char arg1[] = "hello";
  char arg2[] = "world";
  char* const argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    if (::read(go_fds[0], &c, 1) != 1) ::_exit(126);
    if (::dup2(out_fds[1], STDOUT_FILENO) < 0) ::_exit(125);
    ::execv(arg0, argv);
    ::_exit(127);
  }
  auto child = testing::ForkedChild::adopt(pid);
  out_write.reset();  // the child holds the only writer: its exit ends the pipe

  const std::uint64_t start_ticks = system_process_table()->process(pid).value.start_ticks;
  const std::string comm_before_exec = comm_of(pid);
  ASSERT_NE(start_ticks, 0u);
  ASSERT_FALSE(comm_before_exec.empty());

  ASSERT_TRUE(read_until({pid}, has<ForkRecord>(pid))) << "no fork record";
  ASSERT_EQ(::write(go_write.get(), "g", 1), 1);
  ASSERT_TRUE(read_until({pid}, has<ExecRecord>(pid))) << "no exec record";

  const std::string out = read_to_eof(out_read.get(), std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(out.size(), filled + 12);
  EXPECT_TRUE(out.ends_with("hello world\n"));
  // Not reaped yet: the exit record finds the zombie in /proc.
  ASSERT_TRUE(read_until({pid}, has<ExitRecord>(pid))) << "no exit record";
  const std::optional<int> status = child.wait_exit();
  ASSERT_TRUE(status.has_value()) << "echo did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  std::vector<std::size_t> kinds;
  for (const ProcessRecord& r : records_) kinds.push_back(r.index());
  EXPECT_EQ(kinds, (std::vector<std::size_t>{0, 1, 2}));  // fork, exec, exit

  const int self = ::getpid();
  const auto uid = static_cast<std::uint32_t>(::getuid());
  const ForkRecord* fork = find_record<ForkRecord>(records_, pid);
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->process.ppid, self);
  EXPECT_EQ(fork->process.start_ticks, start_ticks);
  EXPECT_EQ(fork->process.comm, comm_before_exec);
  EXPECT_EQ(fork->process.uid, uid);

  const ExecRecord* exec = find_record<ExecRecord>(records_, pid);
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->process.ppid, self);
  EXPECT_EQ(exec->process.start_ticks, start_ticks);
  EXPECT_EQ(exec->process.comm, "echo");
  EXPECT_EQ(exec->process.uid, uid);
  EXPECT_EQ(exec->exe, echo_path);
  EXPECT_EQ(exec->argv, (std::vector<std::string>{"/bin/echo", "hello", "world"}));
  EXPECT_FALSE(exec->argv_truncated);

  const ExitRecord* exit = find_record<ExitRecord>(records_, pid);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->process.ppid, self);
  EXPECT_EQ(exit->process.start_ticks, start_ticks);
  EXPECT_EQ(exit->process.comm, "echo");
}

// Records are read only after the child is reaped and /proc has forgotten
// it: they still come, with what the kernel's messages said.
TEST_F(ProcConnectorEventsTest, ProcessGoneBeforeReadIsStillDelivered) {
  pid_t pid = fork_and_exit();
  ASSERT_GE(pid, 0);
  auto child = testing::ForkedChild::adopt(pid);
  ASSERT_TRUE(child.wait_exit().has_value());
  struct stat st;
  ASSERT_NE(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);

  ASSERT_TRUE(read_until({pid}, has<ExitRecord>(pid))) << "no exit record";
  const ForkRecord* fork = find_record<ForkRecord>(records_, pid);
  ASSERT_NE(fork, nullptr);
  EXPECT_EQ(fork->process.ppid, ::getpid());
  EXPECT_EQ(fork->process.start_ticks, 0u);
  EXPECT_EQ(fork->process.comm, "");
  const ExitRecord* exit = find_record<ExitRecord>(records_, pid);
  EXPECT_EQ(exit->process.ppid, ::getpid());
  EXPECT_EQ(exit->process.start_ticks, 0u);
  EXPECT_EQ(find_record<ExecRecord>(records_, pid), nullptr);
}

// A thread's creation and end reach the connector as a fork and an exit of
// this process's thread group; neither is a process of its own.
TEST_F(ProcConnectorEventsTest, ThreadIsNotReportedAsAProcess) {
  std::atomic<int> tid{0};
  std::thread([&] { tid = ::gettid(); }).join();
  // The kernel queued the thread's fork message before the thread ran, so it
  // is ahead of the marker's.
  pid_t marker = fork_and_exit();
  ASSERT_GE(marker, 0);
  auto child = testing::ForkedChild::adopt(marker);
  const int self = ::getpid();
  ASSERT_TRUE(read_until({self, tid.load(), marker}, has<ExitRecord>(marker)))
      << "no exit record of the marker child";
  EXPECT_NE(find_record<ForkRecord>(records_, marker), nullptr);
  for (const ProcessRecord& r : records_) {
    EXPECT_NE(pid_of(r), self) << "record kind " << r.index() << " for the test process";
    EXPECT_NE(pid_of(r), tid.load()) << "record kind " << r.index() << " for the thread";
  }
}

// This process's connector socket as /proc/net/netlink shows it: the netlink
// socket of protocol NETLINK_CONNECTOR whose inode is one of our descriptors.
struct ConnectorSocket {
  std::uint32_t port = 0;
  std::uint64_t drops = 0;  // messages the kernel had no room for
};
std::optional<ConnectorSocket> connector_socket_of_this_process() {
  std::set<std::uint64_t> our_inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string link = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && link.starts_with("socket:[")) our_inodes.insert(std::stoull(link.substr(8)));
  }
  std::ifstream in("/proc/net/netlink");
  std::string line;
  std::getline(in, line);  // header
  std::optional<ConnectorSocket> found;
  int count = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sk, groups, rmem, wmem, dump, locks;
    int protocol = -1;
    ConnectorSocket sock;
    std::uint64_t inode = 0;
    fields >> sk >> protocol >> sock.port >> groups >> rmem >> wmem >> dump >> locks >>
        sock.drops >> inode;
    if (protocol == NETLINK_CONNECTOR && our_inodes.contains(inode)) {
      found = sock;
      ++count;
    }
  }
  if (count != 1) return std::nullopt;
  return found;
}

// Another socket can address ours directly. What it says is not the kernel's
// and must not become a record.
TEST_F(ProcConnectorEventsTest, MessagesNotFromTheKernelAreIgnored) {
  const std::optional<ConnectorSocket> socket = connector_socket_of_this_process();
  ASSERT_TRUE(socket.has_value()) << "cannot find the source's socket in /proc/net/netlink";
  const std::uint32_t port = socket->port;
  Fd sender(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  ASSERT_TRUE(sender.ok()) << std::strerror(errno);

  constexpr int kForgedPid = 1 << 30;  // above any pid_max
  proc_event ev{};
  ev.what = proc_event::PROC_EVENT_FORK;
  ev.event_data.fork.parent_pid = ::getpid();
  ev.event_data.fork.parent_tgid = ::getpid();
  ev.event_data.fork.child_pid = kForgedPid;
  ev.event_data.fork.child_tgid = kForgedPid;
  cn_msg msg{};
  msg.id.idx = CN_IDX_PROC;
  msg.id.val = CN_VAL_PROC;
  msg.len = sizeof ev;
  constexpr std::size_t kPayload = sizeof msg + sizeof ev;
  alignas(nlmsghdr) char buf[NLMSG_SPACE(kPayload)] = {};
  auto* nlh = reinterpret_cast<nlmsghdr*>(buf);
  nlh->nlmsg_len = NLMSG_LENGTH(kPayload);
  nlh->nlmsg_type = NLMSG_DONE;
  std::memcpy(NLMSG_DATA(nlh), &msg, sizeof msg);
  std::memcpy(static_cast<char*>(NLMSG_DATA(nlh)) + sizeof msg, &ev, sizeof ev);
  sockaddr_nl to{};
  to.nl_family = AF_NETLINK;
  to.nl_pid = port;
  if (::sendto(sender.get(), buf, nlh->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
      0) {
    GTEST_SKIP() << "this kernel refuses the forged message itself: " << std::strerror(errno);
  }

  // The forged message is queued ahead of the marker's records.
  pid_t marker = fork_and_exit();
  ASSERT_GE(marker, 0);
  auto child = testing::ForkedChild::adopt(marker);
  ASSERT_TRUE(read_until({kForgedPid, marker}, has<ExitRecord>(marker)))
      << "no exit record of the marker child";
  EXPECT_EQ(find_record<ForkRecord>(records_, kForgedPid), nullptr);
}

// Processes are made, without reading, until the kernel drops messages for
// want of room in the socket. Every dropped message is counted once reading
// has caught up (one overrun stands for thousands of them), and records come
// again after it.
TEST_F(ProcConnectorEventsTest, DroppedMessagesAreCountedAndRecordsComeAfter) {
  std::optional<ConnectorSocket> socket = connector_socket_of_this_process();
  ASSERT_TRUE(socket.has_value()) << "cannot find the source's socket in /proc/net/netlink";
  const std::uint64_t dropped_before = socket->drops;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::uint64_t dropped = 0;
  while (dropped == 0 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(run_short_lived_process()) << std::strerror(errno);
    socket = connector_socket_of_this_process();
    ASSERT_TRUE(socket.has_value()) << "cannot find the source's socket in /proc/net/netlink";
    dropped = socket->drops - dropped_before;
  }
  ASSERT_GT(dropped, 0u) << "the socket never overflowed";

  auto lost = [this] { return source_->losses().at(0).lost; };
  ASSERT_TRUE(read_until({}, [&] { return lost() >= dropped; }))
      << "counted " << lost() << " of " << dropped << " dropped messages";
  // The kernel drops everything until the queue has been read empty, so a
  // marker made while the backlog is read may be lost too: try until one is
  // seen whole. The overflow may have taken most of its own minute, so this
  // part has a limit of its own.
  const auto seen_deadline = std::chrono::steady_clock::now() + 30s;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < seen_deadline) {
    pid_t marker = fork_and_exit();
    ASSERT_GE(marker, 0);
    auto child = testing::ForkedChild::adopt(marker);
    seen = read_until({marker}, has<ExitRecord>(marker), 500ms) &&
           find_record<ForkRecord>(records_, marker) != nullptr;
  }
  EXPECT_TRUE(seen) << "no whole process seen after the overflow";
}

// wake() from another thread ends a long read, whether or not the source has
// been started (before start the read waits on nothing else).
TEST_F(ProcConnectorEventsTest, WakeEndsALongRead) {
  std::string reason;
  std::unique_ptr<ProcessEventSource> unstarted = open_proc_connector_events(&reason);
  ASSERT_NE(unstarted, nullptr) << reason;
  struct Case {
    const char* name;
    ProcessEventSource* source;
  };
  const Case cases[] = {{"started", source_.get()}, {"not started", unstarted.get()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::jthread waker([&c] {
      std::this_thread::sleep_for(100ms);  // let the read begin its wait
      c.source->wake();
    });
    const auto begin = std::chrono::steady_clock::now();
    c.source->read(10s, [](const ProcessRecord&) {});
    // Any return before the time-out is the wake (or a record) ending it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  }
}

TEST_F(ProcConnectorEventsTest, StopIsIdempotentAndEndsReading) {
  source_->stop();
  source_->stop();
  std::size_t handed = 0;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(source_->read(10s, [&](const ProcessRecord&) { ++handed; }), 0u);
  EXPECT_EQ(handed, 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  std::vector<RecordLoss> losses = source_->losses();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].program, "netlink");
}

// Without root the factory says why instead of failing later. As root, a child
// drops to an unprivileged user to ask.
TEST(ProcConnectorOpenTest, UnprivilegedCallerGetsNullAndReason) {
  const std::string want = "process connector: not root";
  if (::geteuid() != 0) {
    std::string reason;
    EXPECT_EQ(open_proc_connector_events(&reason), nullptr);
    EXPECT_EQ(reason, want);
    return;
  }
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    std::string reason;
    bool refused = open_proc_connector_events(&reason) == nullptr;
    ::_exit(refused && reason == want ? 0 : 1);
  }
  auto child = testing::ForkedChild::adopt(pid);
  const std::optional<int> status = child.wait_exit();
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << "2: could not drop root; 1: wrong answer";
}

}  // namespace
}  // namespace bastrel::platform::linux_impl
