#include "platform/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::platform {
namespace {

using namespace std::chrono_literals;

// True when `pid` is gone or only a zombie that is not ours to reap (its new
// parent reaps it). Waits up to `limit` for that.
bool process_gone(pid_t pid, std::chrono::milliseconds limit = 3s) {
  return testing::wait_until([pid] { return testing::process_ended(pid); }, limit, 10ms);
}

// True when `pid` is a child of this process that has not been reaped.
bool is_unreaped_child(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

TEST(RunChildTest, CapturesOutputAndStatus) {
  struct Case {
    std::vector<std::string> argv;
    std::string out;
    std::string err;
    int exit_code;
    int term_signal;
  };
  const Case cases[] = {
      {{"sh", "-c", "printf 'pid command\\n1 init'; echo oops >&2; exit 3"},
       "pid command\n1 init",
       "oops\n",
       3,
       0},
      {{"true"}, "", "", 0, 0},
      {{"/bin/echo", "a b", "c"}, "a b c\n", "", 0, 0},
      {{"sh", "-c", "kill -TERM $$"}, "", "", -1, SIGTERM},
      // Input is /dev/null when none is given: cat ends at once.
      {{"cat"}, "", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    ChildResult r = run_child(c.argv, {.timeout = 10s});
    EXPECT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.term_signal, c.term_signal);
    EXPECT_EQ(r.succeeded(), c.exit_code == 0);
  }
}

TEST(RunChildTest, ProgramThatCannotRunIsNotStarted) {
  testing::TempDir dir;
  auto not_executable = dir.write("script.sh", "#!/bin/sh\necho hi\n");
  struct Case {
    std::vector<std::string> argv;
    bool search_path;
    std::string reason;
  };
  const Case cases[] = {
      {{"no-such-program-bastrel"}, true, "No such file or directory"},
      {{"/nonexistent/ps", "axo"}, false, "No such file or directory"},
      {{"ps"}, false, "No such file or directory"},  // no PATH search: ./ps
      {{not_executable.string()}, false, "Permission denied"},
      {{}, true, "no program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.empty() ? "(empty)" : c.argv[0]);
    ChildResult r = run_child(c.argv, {.timeout = 5s, .search_path = c.search_path});
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.succeeded());
    EXPECT_NE(r.error.find(c.reason), std::string::npos) << r.error;
  }
}

TEST(RunChildTest, StdinIsWrittenWhileOutputIsRead) {
  // Far more than a pipe holds in both directions: feeding and reading must
  // interleave or the child and we would wait on each other for ever.
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "line " + std::to_string(i) + "\n";
  ChildResult r = run_child({"cat"}, {.timeout = 20s, .stdin_data = input});
  EXPECT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.out, input);

  r = run_child({"cat"}, {.timeout = 5s, .stdin_data = std::string()});
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, "");
}

TEST(RunChildTest, ChildThatIgnoresItsInputDoesNotHurtUs) {
  // `true` exits without reading: the write fails with a broken pipe, which
  // must neither kill this process with SIGPIPE nor leave one pending.
  ChildResult r = run_child({"true"}, {.timeout = 5s, .stdin_data = std::string(4 << 20, 'x')});
  EXPECT_TRUE(r.succeeded()) << r.error;
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(RunChildTest, OutputBeyondTheLimitIsDrainedAndDropped) {
  ChildResult r = run_child({"sh", "-c", "head -c 3000000 /dev/zero; echo done >&2"},
                            {.timeout = 20s, .max_output = 1000});
  EXPECT_TRUE(r.succeeded()) << r.error;
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_EQ(r.err, "done\n");
}

TEST(RunChildTest, TimeLimitKillsTheWholeGroupAndReapsIt) {
  testing::TempDir dir;
  auto pids = dir.path() / "pids";
  // The shell starts a background sleep, records both pids and waits.
  std::string script = "sleep 60 & echo $$ $! > '" + pids.string() + "'; echo started; wait";
  auto start = std::chrono::steady_clock::now();
  ChildResult r = run_child({"sh", "-c", script}, {.timeout = 700ms});
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_EQ(r.term_signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n") << "output before the limit is kept";
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 5s);

  pid_t shell = 0, sleeper = 0;
  std::ifstream in(pids);
  ASSERT_TRUE(in >> shell >> sleeper);
  EXPECT_FALSE(is_unreaped_child(shell)) << "no zombie left";
  EXPECT_TRUE(process_gone(shell));
  EXPECT_TRUE(process_gone(sleeper)) << "the background child was killed too";
}

TEST(RunChildTest, BackgroundChildHoldingTheOutputIsKilledAtTheLimit) {
  // The leader exits at once, but what it left running keeps stdout open.
  testing::TempDir dir;
  auto pid_file = dir.path() / "pid";
  ChildResult r = run_child({"sh", "-c", "sleep 60 & echo $! > '" + pid_file.string() + "'"},
                            {.timeout = 500ms});
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  pid_t sleeper = 0;
  std::ifstream in(pid_file);
  ASSERT_TRUE(in >> sleeper);
  EXPECT_TRUE(process_gone(sleeper));
}

TEST(RunChildTest, ManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  std::vector<ChildResult> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Every other one runs into its limit while the rest finish.
        std::string script = i % 2 ? "sleep 30" : "echo " + std::to_string(i);
        results[i] = run_child({"sh", "-c", script}, {.timeout = 800ms});
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    if (i % 2) {
      EXPECT_TRUE(results[i].timed_out);
    } else {
      EXPECT_TRUE(results[i].succeeded()) << results[i].error;
      EXPECT_EQ(results[i].out, std::to_string(i) + "\n");
    }
  }
}

TEST(RunChildTest, SignalsIgnoredHereAreDefaultInTheChild) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ignore, &old);
  ChildResult r = run_child({"sh", "-c", "kill -TERM $$; echo survived"}, {.timeout = 5s});
  ::sigaction(SIGTERM, &old, nullptr);
  EXPECT_EQ(r.term_signal, SIGTERM);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace bastrel::platform
