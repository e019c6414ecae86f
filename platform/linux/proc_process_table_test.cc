#include "platform/process_table.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace bastrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child process running `path` with `argv`, killed and reaped when the
// object goes.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execv(path.c_str(), args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

std::optional<ProcessInfo> find(const std::vector<ProcessInfo>& procs, int pid) {
  for (const auto& p : procs) {
    if (p.pid == pid) return p;
  }
  return std::nullopt;
}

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
  EXPECT_EQ(fs::path(self->argv[0]).filename(), fs::path(self->exe).filename());
  EXPECT_TRUE(self->sockets_readable);
  EXPECT_GT(self->start_ticks, 0u);

  auto brief = table->process(::getpid());
  ASSERT_TRUE(brief.ok()) << brief.message;
  EXPECT_EQ(brief.value.ppid, ::getppid());
  EXPECT_EQ(brief.value.name, self->name);
  EXPECT_EQ(brief.value.start_ticks, self->start_ticks);

  // pid 1 is listed; pids are unique.
  EXPECT_TRUE(find(procs, 1).has_value());
  std::vector<int> pids;
  for (const auto& p : procs) pids.push_back(p.pid);
  std::sort(pids.begin(), pids.end());
  EXPECT_EQ(std::adjacent_find(pids.begin(), pids.end()), pids.end());
}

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
    Child child(c.program, {c.argv0, "30"});
    ASSERT_GT(child.pid(), 0);
    ProcessTable* table = system_process_table();
    std::string seen;
    EXPECT_TRUE(wait_until([&] {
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
  const std::vector<std::string> want = {"sh", "-c", "sleep 30; :", "it's a \"quoted\" arg", ""};
  Child child("/bin/sh", want);
  std::vector<std::string> argv;
  ASSERT_TRUE(wait_until([&] {
    auto p = find(system_process_table()->snapshot(), child.pid());
    argv = p ? p->argv : std::vector<std::string>{};
    return !argv.empty() && argv[0] == "sh";
  }));
  EXPECT_EQ(argv, want);
}

TEST(ProcProcessTableTest, DeletedExecutableKeepsItsPath) {
  testing::TempDir dir;
  fs::path prog = copy_program(dir, "dropper");
  Child child(prog, {prog.string(), "30"});
  ProcessTable* table = system_process_table();
  ASSERT_TRUE(wait_until([&] {
    auto p = find(table->snapshot(), child.pid());
    return p && p->exe == prog.string();
  }));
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
  EXPECT_EQ(table->process(gone).error, ProcessError::kNoSuchProcess);
  EXPECT_EQ(table->sockets(gone).error, ProcessError::kNoSuchProcess);
  EXPECT_EQ(table->open_files(gone).error, ProcessError::kNoSuchProcess);
  EXPECT_EQ(table->process(0).error, ProcessError::kNoSuchProcess);
  EXPECT_EQ(table->process(-5).error, ProcessError::kNoSuchProcess);
  EXPECT_FALSE(find(table->snapshot(), gone).has_value());

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // An unprivileged child looks at pid 1, whose descriptors it may not list.
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ProcessTable* t = system_process_table();
    int code = 0;
    if (t->open_files(1).error != ProcessError::kAccessDenied) code |= 1;
    if (t->sockets(1).error != ProcessError::kAccessDenied) code |= 2;
    if (!t->process(1).ok()) code |= 4;
    auto init = find(t->snapshot(), 1);
    if (!init || init->sockets_readable || init->name.empty()) code |= 8;
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 open_files, 2 sockets, 4 process, 8 snapshot";
}

int tcp_listener(int family, int& port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return fd;
}

int connect_to(int family, int type, int port) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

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
  int port = 0;
  int listener = tcp_listener(AF_INET, port);
  ASSERT_GE(listener, 0);
  int client = connect_to(AF_INET, SOCK_STREAM, port);
  ASSERT_GE(client, 0);
  int server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(server, 0);
  sockaddr_in client_addr{};
  socklen_t len = sizeof client_addr;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&client_addr), &len);
  int client_port = ntohs(client_addr.sin_port);
  int udp = connect_to(AF_INET, SOCK_DGRAM, 9);  // connect() on UDP sends nothing
  ASSERT_GE(udp, 0);
  int dup_client = ::dup(client);

  int port6 = 0;
  int listener6 = tcp_listener(AF_INET6, port6);
  int client6 = listener6 >= 0 ? connect_to(AF_INET6, SOCK_STREAM, port6) : -1;

  // A child holding its own connection to the listener.
  pid_t child = ::fork();
  if (child == 0) {
    ::close_range(3, ~0U, 0);  // only the child's own connection
    int fd = connect_to(AF_INET, SOCK_STREAM, port);
    char c;
    if (fd >= 0) (void)::read(fd, &c, 1);
    ::_exit(0);
  }
  int child_server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);

  ProcessTable* table = system_process_table();
  auto procs = table->snapshot();
  auto self = find(procs, ::getpid());
  ASSERT_TRUE(self.has_value());
  auto mine = seen_of(self->sockets);
  EXPECT_TRUE(contains(mine, {SocketType::kStream, "127.0.0.1", port}));
  EXPECT_TRUE(contains(mine, {SocketType::kStream, "127.0.0.1", client_port}));
  EXPECT_TRUE(contains(mine, {SocketType::kDatagram, "127.0.0.1", 9}));
  EXPECT_TRUE(contains(mine, {SocketType::kStream, "", 0}));  // the listener
  // The duplicated descriptor does not list the connection twice.
  EXPECT_EQ(std::count(mine.begin(), mine.end(), Seen{SocketType::kStream, "127.0.0.1", port}), 1);
  if (client6 >= 0) {
    EXPECT_TRUE(contains(mine, {SocketType::kStream, "::1", port6}));
  }

  auto direct = table->sockets(::getpid());
  ASSERT_TRUE(direct.ok());
  auto direct_seen = seen_of(direct.value);
  for (const auto& s : mine) EXPECT_TRUE(contains(direct_seen, s));
  EXPECT_EQ(direct_seen.size(), mine.size());

  auto kid = find(procs, child);
  ASSERT_TRUE(kid.has_value());
  EXPECT_EQ(seen_of(kid->sockets), (std::vector<Seen>{{SocketType::kStream, "127.0.0.1", port}}));

  SnapshotOptions bare;
  bare.sockets = false;
  bare.exe = false;
  bare.argv = false;
  auto lean = find(table->snapshot(bare), ::getpid());
  ASSERT_TRUE(lean.has_value());
  EXPECT_TRUE(lean->sockets.empty());
  EXPECT_TRUE(lean->exe.empty());
  EXPECT_FALSE(lean->name.empty());

  ::close(child_server);
  ::waitpid(child, nullptr, 0);
  for (int fd : {listener, client, server, udp, dup_client, listener6, client6}) {
    if (fd >= 0) ::close(fd);
  }
}

TEST(ProcProcessTableTest, OpenFilesListsPaths) {
  testing::TempDir dir;
  fs::path file = dir.write("creds/id_rsa", "secret");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto files = system_process_table()->open_files(::getpid());
  ::close(fd);
  ASSERT_TRUE(files.ok()) << files.message;
  EXPECT_NE(std::find(files.value.begin(), files.value.end(), file.string()), files.value.end());
  for (const auto& f : files.value) EXPECT_EQ(f.front(), '/') << f;
}

}  // namespace
}  // namespace bastrel::platform
