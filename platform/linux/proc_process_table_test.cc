/*
 * Checks the /proc process table against live processes: the test program itself, pid 1, and
 * children started with chosen names, arguments and sockets. Each test arranges a known state,
 * takes a snapshot and picks one pid out of it; several also ask the single-pid calls and expect
 * the same answer. Because exec takes effect in steps, tests that start another program poll fresh
 * snapshots until it shows up. Sockets are reduced to a small comparable record, so the expected
 * peers can be written as literals.
 */
#include "platform/process_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/fd.h"
#include "testing/child.h"
#include "testing/net.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::platform {
namespace {

namespace fs = std::filesystem;
using linux_impl::Fd;
using namespace std::chrono_literals;

// Returns a copy, so the result stays valid when the snapshot passed in is a temporary, as in most
// polling lambdas here.
std::optional<ProcessInfo> find(const std::vector<ProcessInfo>& procs, int pid) {
  for (const auto& p : procs) {
    if (p.pid == pid) return p;
  }
  return std::nullopt;
}

// Gives a test a sleeping program under a name of its choice. It has to be a real copy: the kernel
// takes the process name from the executed file, and through a symlink /proc/PID/exe would show
// the link's target instead.
fs::path copy_program(const testing::TempDir& dir, const std::string& name) {
  fs::path to = dir.path() / name;
  fs::copy_file("/bin/sleep", to);
  fs::permissions(to, fs::perms::owner_all);
  return to;
}

TEST(ProcProcessTableTest, SnapshotDescribesThisProcess) {
  ProcessTable* table = system_process_table();
  ASSERT_NE(table, nullptr);
  auto procs = table->snapshot();
  auto self = find(procs, ::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->exe, fs::read_symlink("/proc/self/exe").string());
  ASSERT_FALSE(self->argv.empty());
  // Only the file names are compared, since argv[0] may be a relative path while the exe link is
  // absolute.
  EXPECT_EQ(fs::path(self->argv[0]).filename(), fs::path(self->exe).filename());
  EXPECT_TRUE(self->sockets_readable);
  EXPECT_GT(self->start_ticks, 0u);

  auto brief = table->process(::getpid());
  ASSERT_TRUE(brief.ok()) << brief.message;
  EXPECT_EQ(brief.value.ppid, ::getppid());
  EXPECT_EQ(brief.value.name, self->name);
  // The start time is fixed for the life of a process, so two separate reads of stat must agree.
  EXPECT_EQ(brief.value.start_ticks, self->start_ticks);

  // pid 1 is listed; pids are unique.
  EXPECT_TRUE(find(procs, 1).has_value());
  std::vector<int> pids;
  for (const auto& p : procs) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  // After sorting, equal pids would be neighbours, so finding no adjacent pair proves there are no
  // duplicates.
  EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end());
}

// The kernel keeps 15 bytes of a process name, so the 27-character "verylongprocessname_sleeper"
// appears in stat as "verylongprocess". A name that long makes the table read cmdline and try to
// complete it from argv[0]; "napper", with 6 bytes, is under the limit and must ignore argv[0].
TEST(ProcProcessTableTest, NamesCutByTheKernelAreCompletedFromArgv0) {
  testing::TempDir dir;
  fs::path long_prog = copy_program(dir, "verylongprocessname_sleeper");
  fs::path short_prog = copy_program(dir, "napper");
  struct Case {
    std::string label;
    fs::path program;
    std::string argv0;
    std::string want;
  };
  const Case cases[] = {
      {"argv[0] path continues the name", long_prog, long_prog.string(),
       "verylongprocessname_sleeper"},
      {"bare argv[0] continues the name", long_prog, "verylongprocessname_sleeper",
       "verylongprocessname_sleeper"},
      {"argv[0] does not begin with the name", long_prog, "other", "verylongprocess"},
      {"short names stay as they are", short_prog, "something-else", "napper"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The program file and argv[0] are given separately, so a case can run one file while claiming
    // another name.
    testing::ProgramChild child({c.argv0, "30"}, {.program = c.program});
    ASSERT_GT(child.pid(), 0);
    ProcessTable* table = system_process_table();
    std::string seen;
    EXPECT_TRUE(testing::wait_until([&] {
      auto p = find(table->snapshot(), child.pid());
      seen = p ? p->name : "";
      // exec switches the executable before it sets up the arguments: wait
      // for both.
      return p && p->exe == c.program.string() && !p->argv.empty();
    }));
    EXPECT_EQ(seen, c.want);
    auto brief = table->process(child.pid());
    ASSERT_TRUE(brief.ok());
    EXPECT_EQ(brief.value.name, c.want);
    EXPECT_EQ(brief.value.ppid, ::getpid());
  }
}

TEST(ProcProcessTableTest, ArgumentsKeepTheirBlanksAndQuotes) {
  // The trailing empty argument checks that only the final NUL is dropped: the one before it still
  // separates the quoted argument from an empty string. The ":" after the sleep gives the shell a
  // further command to run, so it stays in place instead of being replaced by sleep.
  const std::vector<std::string> want = {"sh", "-c", "sleep 30; :", "it's a \"quoted\" arg", ""};
  testing::ProgramChild child(want, {.program = "/bin/sh"});
  std::vector<std::string> argv;
  ASSERT_TRUE(testing::wait_until([&] {
    auto p = find(system_process_table()->snapshot(), child.pid());
    argv = p ? p->argv : std::vector<std::string>{};
    return !argv.empty() && argv[0] == "sh";
  }));
  EXPECT_EQ(argv, want);
}

TEST(ProcProcessTableTest, DeletedExecutableKeepsItsPath) {
  testing::TempDir dir;
  fs::path prog = copy_program(dir, "dropper");
  testing::ProgramChild child({prog.string(), "30"});
  ProcessTable* table = system_process_table();
  ASSERT_TRUE(testing::wait_until([&] {
    auto p = find(table->snapshot(), child.pid());
    return p && p->exe == prog.string();
  }));
  // The child keeps running from the unlinked file, and its exe link now reads as the path plus "
  // (deleted)". No file has that marked name, so the marker must be cut off again.
  fs::remove(prog);
  auto p = find(table->snapshot(), child.pid());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->exe, prog.string());
}

TEST(ProcProcessTableTest, MissingAndForbiddenProcessesAreToldApart) {
  ProcessTable* table = system_process_table();
  // A pid that certainly is gone: a child reaped here.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  // The child had to be reaped first, because a zombie still has its /proc directory.
  EXPECT_EQ(table->process(gone).error, ProcessError::kNoSuchProcess);
  EXPECT_EQ(table->sockets(gone).error, ProcessError::kNoSuchProcess);
  EXPECT_EQ(table->open_files(gone).error, ProcessError::kNoSuchProcess);
  // Zero and negative pids are turned away as ENOENT before a path is built.
  EXPECT_EQ(table->process(0).error, ProcessError::kNoSuchProcess);
  EXPECT_EQ(table->process(-5).error, ProcessError::kNoSuchProcess);
  EXPECT_FALSE(find(table->snapshot(), gone).has_value());

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // An unprivileged child looks at pid 1, whose descriptors it may not list.
  pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first, since after setuid the process no longer has the right to change
    // it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ProcessTable* t = system_process_table();
    // Failed expectations in a forked child would not reach the parent's test result, so each
    // check sets its own bit in the exit code; 5, for example, means that open_files and process
    // both failed.
    int code = 0;
    if (t->open_files(1).error != ProcessError::kAccessDenied) code |= 1;
    if (t->sockets(1).error != ProcessError::kAccessDenied) code |= 2;
    if (!t->process(1).ok()) code |= 4;
    auto init = find(t->snapshot(), 1);
    // Being denied the descriptors must not drop pid 1 from the snapshot: it stays listed, with
    // its name, and is only marked as having unreadable sockets.
    if (!init || init->sockets_readable || init->name.empty()) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 open_files, 2 sockets, 4 process, 8 snapshot";
}

// The part of a socket the tests compare. A socket without a remote port, such as a listener, has
// an empty ip and port 0.
struct Seen {
  SocketType type;
  std::string ip;
  int port;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen_of(const std::vector<SocketInfo>& sockets) {
  std::vector<Seen> out;
  for (const auto& s : sockets) out.push_back({s.type, s.remote_ip, s.remote_port});
  return out;
}

bool contains(const std::vector<Seen>& all, const Seen& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

TEST(ProcProcessTableTest, SocketsAreJoinedToTheirProcesses) {
  testing::LoopbackSocket listener;
  const int port = listener.port();
  Fd client(testing::connect_to("127.0.0.1", port));
  ASSERT_TRUE(client.ok());
  // Until it is accepted, the server end belongs to no descriptor and could not be joined to this
  // process.
  ASSERT_GE(listener.accept(), 0);
  sockaddr_in client_addr{};
  socklen_t len = sizeof client_addr;
  ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_addr), &len);
  int client_port = ntohs(client_addr.sin_port);
  // connect() on UDP sends nothing
  Fd udp(testing::connect_to("127.0.0.1", 9, SOCK_DGRAM));
  ASSERT_TRUE(udp.ok());
  Fd dup_client(::dup(client.get()));

  std::optional<testing::LoopbackSocket> listener6;
  try {
    listener6.emplace(SOCK_STREAM, AF_INET6);
  } catch (const std::runtime_error&) {
    // no IPv6 loopback here
  }
  const int port6 = listener6 ? listener6->port() : 0;
  // This connection is not accepted: the listen backlog completes it, so the client end already
  // has its peer. Without IPv6 the descriptor is -1 and the check below is skipped.
  Fd client6(listener6 ? testing::connect_to("::1", port6) : -1);

  // A child holding its own connection to the listener, and no other socket.
  testing::ForkedChild child({.close_inherited = true, .setup = [port] {
                                // The descriptor is deliberately left open, so the connection
                                // lasts as long as the child.
                                return testing::connect_to("127.0.0.1", port) >= 0;
                              }});
  ASSERT_TRUE(child.ready());
  ASSERT_GE(listener.accept(), 0);

  ProcessTable* table = system_process_table();
  auto procs = table->snapshot();
  auto self = find(procs, ::getpid());
  ASSERT_TRUE(self.has_value());
  auto mine = seen_of(self->sockets);
  EXPECT_TRUE(contains(mine, {SocketType::kStream, "127.0.0.1", port}));
  // This is the accepted end, whose peer is the client's own port.
  EXPECT_TRUE(contains(mine, {SocketType::kStream, "127.0.0.1", client_port}));
  EXPECT_TRUE(contains(mine, {SocketType::kDatagram, "127.0.0.1", 9}));
  EXPECT_TRUE(contains(mine, {SocketType::kStream, "", 0}));  // the listener
  // The duplicated descriptor does not list the connection twice.
  EXPECT_EQ(std::count(mine.begin(), mine.end(), Seen{SocketType::kStream, "127.0.0.1", port}), 1);
  if (client6.ok()) {
    EXPECT_TRUE(contains(mine, {SocketType::kStream, "::1", port6}));
  }

  auto direct = table->sockets(::getpid());
  ASSERT_TRUE(direct.ok());
  auto direct_seen = seen_of(direct.value);
  for (const auto& s : mine) EXPECT_TRUE(contains(direct_seen, s));
  // Containment was tested one way only; equal sizes rule out extra sockets in the direct answer.
  EXPECT_EQ(direct_seen.size(), mine.size());

  auto kid = find(procs, child.pid());
  ASSERT_TRUE(kid.has_value());
  // Exact equality also shows that none of the parent's sockets are credited to the child.
  EXPECT_EQ(seen_of(kid->sockets), (std::vector<Seen>{{SocketType::kStream, "127.0.0.1", port}}));

  SnapshotOptions bare;
  bare.sockets = false;
  bare.exe = false;
  bare.argv = false;
  auto lean = find(table->snapshot(bare), ::getpid());
  ASSERT_TRUE(lean.has_value());
  EXPECT_TRUE(lean->sockets.empty());
  EXPECT_TRUE(lean->exe.empty());
  // The name comes from stat, and from cmdline if it may be cut, so it is filled in even when argv
  // is not requested.
  EXPECT_FALSE(lean->name.empty());
}

TEST(ProcProcessTableTest, OpenFilesListsPaths) {
  testing::TempDir dir;
  fs::path file = dir.write("creds/id_rsa", "secret");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The call has to come before the close, as only open descriptors are listed.
  auto files = system_process_table()->open_files(::getpid());
  ::close(fd);
  ASSERT_TRUE(files.ok()) << files.message;
  EXPECT_NE(std::find(files.value.begin(), files.value.end(), file.string()), files.value.end());
  // Sockets and pipes have link targets such as "socket:[123]", which do not start with a slash
  // and must be left out.
  for (const auto& f : files.value) EXPECT_EQ(f.front(), '/') << f;
}

}  // namespace
}  // namespace bastrel::platform
