/*
 * Runs the signal functions against real forked children and against the test process itself. The
 * SignalsTest cases check that a signal reaches only the process that was meant, and that "gone",
 * "reused pid" and "access denied" come back as distinguishable results. The StopSignalsTest cases
 * send SIGINT and SIGTERM to their own process and follow them from the handler through the
 * watcher thread to the stop request. Signal handlers are process-wide, so those cases depend on
 * each StopSignals being destroyed before the next is made.
 */
#include "platform/signals.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/child.h"
#include "testing/wait.h"

namespace bastrel::platform {
namespace {

using testing::ForkedChild;

TEST(SignalsTest, KillsAChildThroughItsHandle) {
  ForkedChild child;
  ASSERT_GT(child.pid(), 0);
  ProcessStatus st = signal_process(child.pid(), SIGKILL);
  EXPECT_TRUE(st.ok()) << st.message;
  const std::optional<int> status = child.wait_exit();
  ASSERT_TRUE(status.has_value()) << "not killed";
  ASSERT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
}

TEST(SignalsTest, HandleStaysOnItsProcess) {
  ForkedChild child;
  ProcessStatus st;
  ProcessHandle handle = ProcessHandle::open(child.pid(), &st);
  ASSERT_TRUE(handle.valid()) << st.message;
  EXPECT_EQ(handle.pid(), child.pid());
  // Signal 0 checks that the process is there without touching it.
  EXPECT_TRUE(handle.send_signal(0).ok());
  // The expectation below needs the child reaped as well as killed: a zombie still exists for the
  // kernel and accepts signals.
  child.kill();
  // The process is gone; the handle must not reach whatever takes the pid next.
  ProcessStatus after = handle.send_signal(SIGKILL);
  EXPECT_TRUE(after.no_such_process()) << after.message;

  // A move empties the source, so only one object ever closes the descriptor. The moved handle
  // stays valid although its process is gone: valid() speaks of the handle, not of the process.
  ProcessHandle moved = std::move(handle);
  EXPECT_FALSE(handle.valid());
  EXPECT_TRUE(moved.valid());
}

TEST(SignalsTest, ProcessesThatAreGone) {
  ForkedChild child;
  const int pid = child.pid();
  child.kill();

  struct Case {
    const char* what;
    int pid;
  };
  // Zero and negative pids are turned away before any system call. To kill() they would mean
  // process groups, so they must never get through as targets.
  const Case cases[] = {{"reaped child", pid}, {"pid zero", 0}, {"negative pid", -5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProcessStatus st = signal_process(c.pid, SIGKILL);
    EXPECT_TRUE(st.no_such_process()) << st.message;
    ProcessStatus ticks_st;
    EXPECT_FALSE(process_start_ticks(c.pid, &ticks_st).has_value());
    EXPECT_TRUE(ticks_st.no_such_process()) << ticks_st.message;
  }
}

TEST(SignalsTest, RefusesAPidWhoseStartTimeChanged) {
  ForkedChild child;
  ProcessStatus st;
  // Start time and pid together identify a process, since a reused pid comes with a later start
  // time.
  std::optional<std::uint64_t> ticks = process_start_ticks(child.pid(), &st);
  ASSERT_TRUE(ticks.has_value()) << st.message;

  // A recorded start time that is not the process's: the pid was reused.
  ProcessStatus refused = signal_process(child.pid(), SIGKILL, *ticks + 1);
  EXPECT_TRUE(refused.no_such_process()) << refused.message;
  // The mismatch is found while the handle is being opened, before any signal is sent, so the
  // child must still be alive for the second attempt.
  EXPECT_TRUE(child.running());

  ProcessStatus sent = signal_process(child.pid(), SIGKILL, *ticks);
  EXPECT_TRUE(sent.ok()) << sent.message;
  const std::optional<int> status = child.wait_exit();
  ASSERT_TRUE(status.has_value()) << "not killed";
  EXPECT_TRUE(WIFSIGNALED(*status));
}

TEST(SignalsTest, StartTicksWithAwkwardProcessNames) {
  ProcessStatus st;
  std::optional<std::uint64_t> own = process_start_ticks(::getpid(), &st);
  ASSERT_TRUE(own.has_value()) << st.message;
  // The name field may hold blanks and parentheses; fields are counted after it.
  for (const char* name : {"plain", "a) b (c", ") 1 2 3 4"}) {
    // With the last name the stat line reads "pid () 1 2 3 4) S ...". Counting from the first ')'
    // would take 1 for field 3 and shift every later field; counting from the last one finds the
    // state there.
    SCOPED_TRACE(name);
    ForkedChild child({.name = name});
    // Wait until the child has renamed itself.
    const std::string comm_path = "/proc/" + std::to_string(child.pid()) + "/comm";
    std::string comm;
    testing::wait_until(
        [&] {
          std::ifstream in(comm_path);
          std::getline(in, comm);
          return comm == name;
        },
        std::chrono::seconds(5), std::chrono::milliseconds(5));
    ASSERT_EQ(comm, name);
    std::optional<std::uint64_t> ticks = process_start_ticks(child.pid(), &st);
    ASSERT_TRUE(ticks.has_value()) << st.message;
    // The child was forked after this process started; equal values are fine, as both may start
    // within one tick.
    EXPECT_GE(*ticks, *own);
    std::ifstream uptime_file("/proc/uptime");
    double uptime = 0;
    uptime_file >> uptime;
    // Start times count clock ticks since boot, so none can lie beyond the uptime. The extra
    // second is a margin: at 100 ticks per second an uptime of 100.5 gives a bound of 10150.
    EXPECT_LE(*ticks, static_cast<std::uint64_t>((uptime + 1) * ::sysconf(_SC_CLK_TCK)));
  }
}

TEST(SignalsTest, AccessDeniedIsToldApart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  ForkedChild victim;
  // A process running as nobody may not signal a root process.
  pid_t prober = ::fork();
  if (prober == 0) {
    // The group goes first, because after setuid() the process may no longer change it. Exit code
    // 10 marks a failed change of user, 1 a wrong result. Leaving through _exit() keeps the forked
    // copy from running destructors and the rest of the tests.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ProcessStatus st = signal_process(victim.pid(), SIGKILL);
    ProcessStatus ticks_st;
    bool ticks_read = process_start_ticks(victim.pid(), &ticks_st).has_value();
    // The start time stays readable to others; only the signal is refused.
    ::_exit(st.access_denied() && ticks_read ? 0 : 1);
  }
  int status = 0;
  ::waitpid(prober, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(victim.running());
}

std::atomic<int> hooked_signal{0};
// Runs inside the signal handler, on whichever thread took the signal, so it does no more than
// store to a lock-free atomic.
void record_signal(int signo) noexcept { hooked_signal = signo; }

std::atomic<int> previous_handler_calls{0};
void previous_handler(int) { ++previous_handler_calls; }

TEST(StopSignalsTest, EachStopSignalRequestsTheStopAndCutsASleepShort) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signo));
    hooked_signal = 0;
    std::stop_source stop;
    // The copy of the stop source shares its state with `stop`, which is how the sleep below sees
    // the request. Being declared before the sender, this object outlives it: the sender is joined
    // while the handlers are still installed, so its signal cannot meet the default action and end
    // the test run.
    StopSignals signals(stop, record_signal);
    EXPECT_FALSE(signals.token().stop_requested());
    // To the process, as a stop from outside comes: any thread may take it.
    std::jthread sender([signo] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(::getpid(), signo);
    });
    const auto start = std::chrono::steady_clock::now();
    // Long enough that only the stop ends it in time, short enough that a
    // failure still ends.
    const bool slept_through =
        base::system_clock().sleep_for(std::chrono::seconds(5), stop.get_token());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(slept_through);
    EXPECT_LT(took.count(), 1.0);
    // The handler calls the hook before it writes to the pipe, so the value is in place by the
    // time the stop is requested.
    EXPECT_EQ(hooked_signal.load(), signo);
    EXPECT_TRUE(signals.token().stop_requested());
  }
}

TEST(StopSignalsTest, OneAtATimeAndTheHandlersFoundComeBack) {
  struct sigaction mine {};
  mine.sa_handler = previous_handler;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved_int {};
  struct sigaction saved_term {};
  ASSERT_EQ(::sigaction(SIGINT, &mine, &saved_int), 0);
  ASSERT_EQ(::sigaction(SIGTERM, &mine, &saved_term), 0);
  previous_handler_calls = 0;
  {
    std::stop_source stop;
    StopSignals signals(stop);
    // The second instance throws before it touches pipe or handlers, so the first goes on working,
    // as the signal raised next shows.
    EXPECT_THROW({ StopSignals second(stop); }, std::logic_error);
    ::raise(SIGTERM);
    EXPECT_TRUE(
        testing::wait_until([&] { return stop.stop_requested(); }, std::chrono::seconds(5)));
    EXPECT_EQ(previous_handler_calls.load(), 0);
  }
  ::raise(SIGTERM);
  ::raise(SIGINT);
  // raise() returns only after the handler has run in this thread, so the count can be read
  // without waiting.
  EXPECT_EQ(previous_handler_calls.load(), 2);
  {
    // Once the first is gone, another may be made, and it works.
    std::stop_source stop;
    StopSignals again(stop);
    ::raise(SIGINT);
    EXPECT_TRUE(
        testing::wait_until([&] { return stop.stop_requested(); }, std::chrono::seconds(5)));
  }
  ::sigaction(SIGINT, &saved_int, nullptr);
  ::sigaction(SIGTERM, &saved_term, nullptr);
}

}  // namespace
}  // namespace bastrel::platform
