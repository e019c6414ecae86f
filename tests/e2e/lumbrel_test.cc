// lumbrel run as a user runs it: the terminal toolkit under a
// pseudo-terminal, a stand-in launchctl on PATH and a real HTTPS server.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/https_server.h"
#include "testing/paths.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Builds the exact text of one full menu display. Lines end in \r\n because the terminal turns
// each \n the program writes into that pair. Separators take no number, so the restart item is 4,
// the number the test types later.
std::string block(const std::string& title, const std::string& agent, const std::string& server) {
  return "[" + title + "]\r\n  1) " + agent + "\r\n  2) " + server +
         "\r\n  ----\r\n  3) Open dashboard\r\n  ----\r\n  4) Restart agent\r\n\r\n";
}

class Lumbrel {
 public:
  // Forks the program onto a new pseudo-terminal, which becomes its stdin, stdout and stderr,
  // while the parent keeps the master end. The environment is set in the child, after the fork, so
  // the test process keeps its own. A failed exec ends the child with status 127.
  Lumbrel(const std::string& path_dir, const std::string& base_url, const std::string& cert) {
    const std::string program = (bastrel::testing::binary_dir() / "menubar" / "lumbrel").string();
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // path_dir goes first so that its launchctl is found before one the host may have.
      const std::string path = path_dir + ":" + std::getenv("PATH");
      ::setenv("PATH", path.c_str(), 1);
      ::setenv("LUMBREL_TOOLKIT", "terminal", 1);
      ::setenv("LUMBREL_SERVICE_MANAGER", "launchd", 1);
      ::setenv("LUMBREL_BASE_URL", base_url.c_str(), 1);
      ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
      ::execl(program.c_str(), "lumbrel", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Lumbrel() {
    // Once wait_exit has reaped the child, its pid may belong to another process, so it must not
    // be signalled again.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Reads until the output holds `text` after position `from`; returns its position.
  std::size_t wait_for(const std::string& text, std::size_t from = 0,
                       std::chrono::milliseconds limit = 30s) {
    // One deadline covers the whole call: each poll gets only the time left, so a steady trickle
    // of output cannot extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Searching the gathered output before reading finds text that arrived earlier, and also
      // text split across two reads.
      const std::size_t at = output_.find(text, from);
      if (at != std::string::npos) return at;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::string::npos;
      pollfd p{master_, POLLIN, 0};
      // A timeout or an interrupted poll goes back to the top, where the deadline decides whether
      // to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return output_.find(text, from);
      output_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The newline completes the line for a terminal in its usual line mode. The function returns
  // void because ASSERT_EQ needs that.
  void type(const std::string& line) {
    const std::string s = line + "\n";
    ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Returns the exit status, 128 plus the signal number if a signal ended the child (SIGKILL, 9,
  // gives 137), or -1 at the limit. It keeps draining output meanwhile, since a child blocked on a
  // full terminal could not exit.
  int wait_exit(std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) output_.append(buf, static_cast<std::size_t>(n));
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }
  const std::string& output() const { return output_; }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST(LumbrelProgramTest, StartCheckServerFailureAndRestart) {
  bastrel::testing::HttpsServer server;
  server.set_route("/health", {200, R"({"status": "ok"})"});
  bastrel::testing::TempDir tools;
  const std::string calls = (tools.path() / "calls").string();
  const std::string state = (tools.path() / "state").string();
  tools.write("state", "running");
  // The script logs its arguments before acting, so calls are recorded in order. The state file
  // carries the agent's state between runs: stop and start rewrite it, and list prints a PID only
  // while it says running, otherwise exiting with 113. The sleep holds the first check open while
  // the starting display is shown.
  const auto script =
      tools.write("launchctl", "#!/bin/sh\necho \"$*\" >> " + calls +
                                   "\ncase \"$1\" in\n"
                                   "  list) sleep 0.3; if [ \"$(cat " +
                                   state +
                                   ")\" = running ]; then\n"
                                   "          printf '{\\n\\t\"Label\" = "
                                   "\"io.varnel.bastrel.beta\";\\n\\t\"PID\" = 4242;\\n};\\n'\n"
                                   "        else exit 113; fi ;;\n"
                                   "  stop) echo stopped > " +
                                   state +
                                   " ;;\n"
                                   "  start) echo running > " +
                                   state +
                                   " ;;\n"
                                   "esac\n");
  ::chmod(script.c_str(), 0755);

  // Declared after the server and the directory, so it is destroyed first and the program is gone
  // before what it uses.
  Lumbrel app(tools.path().string(), server.url(), server.cert_file().string());
  ASSERT_TRUE(app.started());

  // The starting display comes first, then the first check's result.
  const std::size_t start =
      app.wait_for(block("🔵 Bastrel", "Agent: checking…", "Server: checking…"));
  ASSERT_EQ(start, 0u) << app.output();
  const std::size_t first =
      app.wait_for(block("🟢 Bastrel", "Agent:  running ✓", "Server: connected ✓"), start + 1);
  ASSERT_NE(first, std::string::npos) << app.output();

  // The server fails: a restart's check shows it at once.
  server.set_route("/health", {503, "unavailable"});
  // The route is changed before this is typed, so the check that follows the restart meets the
  // 503.
  app.type("4");
  const std::size_t after_restart =
      app.wait_for(block("🟡 Bastrel", "Agent:  running ✓", "Server: unreachable ✗"), first + 1);
  ASSERT_NE(after_restart, std::string::npos) << app.output();

  std::ifstream in(calls);
  std::vector<std::string> made;
  for (std::string line; std::getline(in, line);) made.push_back(line);
  // At least four, not exactly, so further checks do not fail the test.
  ASSERT_GE(made.size(), 4u);
  EXPECT_EQ(made[0], "list io.varnel.bastrel.beta");
  EXPECT_EQ(made[1], "stop io.varnel.bastrel.beta");
  EXPECT_EQ(made[2], "start io.varnel.bastrel.beta");
  EXPECT_EQ(made[3], "list io.varnel.bastrel.beta");

  // Choosing by text works as well as by number; "q" quits with status 0.
  tools.write("state", "stopped");
  app.type("Restart agent");
  app.type("q");
  EXPECT_EQ(app.wait_exit(), 0) << app.output();
}

}  // namespace
