#pragma once
// Test support: child processes that end with their objects. A ProgramChild
// runs a program from an argument vector (no shell, so paths with blanks or
// quotes need no quoting); a ForkedChild is a copy of the test that gets
// ready, waits at a gate until the test opens it, then exits. Either is killed
// and reaped when its object goes, so a failed assertion leaves nothing
// running. run_to_end runs a program and returns once it is gone;
// spawn_storm starts many short processes at once.
// Header-only.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/wait.h"

extern char** environ;

namespace bastrel::testing {

// `argv` as exec wants it: pointers into the strings, then a null. Built
// before a fork, so that the child does not allocate.
inline std::vector<char*> exec_args(std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  return args;
}

// Whether `pid` has ended: it has no /proc entry, or only a zombie's that
// waits for its parent to reap it.
inline bool process_ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

namespace child_detail {

// Waits up to `timeout` for the child `pid` to end and reaps it; its wait
// status, or nullopt when it still runs.
inline std::optional<int> reap_within(int pid, std::chrono::milliseconds timeout) {
  std::optional<int> status;
  wait_until(
      [&] {
        int s = 0;
        if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
        return status.has_value();
      },
      timeout, std::chrono::milliseconds(5));
  return status;
}

// Whether the child `pid` ends within `timeout`; it is left unreaped.
inline bool ended_within(int pid, std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
      },
      timeout, std::chrono::milliseconds(5));
}

}  // namespace child_detail

// What a ProgramChild runs and where its output goes.
struct ProgramOptions {
  // The file run; argv[0] when empty. A name without a slash is looked up on
  // the search path.
  std::filesystem::path program;
  // Where standard output and standard error go (created or truncated); the
  // test's own when empty. Standard input is /dev/null.
  std::filesystem::path out;
  std::filesystem::path err;
  // "NAME=value" entries, each replacing an inherited one of the same name.
  std::vector<std::string> env;
  // In a process group of its own, killed as a whole: whatever the program
  // left running ends with it.
  bool own_group = true;
};

// A program run as a child of the test, with a clean signal state. Throws
// when it cannot be started.
class ProgramChild {
 public:
  explicit ProgramChild(std::vector<std::string> argv, const ProgramOptions& options = {})
      : own_group_(options.own_group) {
    if (argv.empty()) throw std::invalid_argument("no program to run");
    const std::string program = options.program.empty() ? argv[0] : options.program.string();
    std::vector<char*> args = exec_args(argv);

    // `options.env` entries replace inherited ones of the same name.
    auto overridden = [&](std::string_view entry) {
      for (const auto& e : options.env) {
        if (entry.substr(0, entry.find('=') + 1) == e.substr(0, e.find('=') + 1)) return true;
      }
      return false;
    };
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      if (!overridden(*e)) env_s.emplace_back(*e);
    }
    env_s.insert(env_s.end(), options.env.begin(), options.env.end());
    std::vector<char*> env = exec_args(env_s);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!options.out.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.out.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    if (!options.err.empty()) {
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.err.c_str(),
                                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t deflt;
    sigemptyset(&deflt);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&deflt, sig);
    posix_spawnattr_setsigdefault(&attr, &deflt);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group_) {
      posix_spawnattr_setpgroup(&attr, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);
    const int rc = ::posix_spawnp(&pid_, program.c_str(), &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
  }
  // Output to files, in a group of its own.
  ProgramChild(std::vector<std::string> argv, const std::filesystem::path& out,
               const std::filesystem::path& err, std::vector<std::string> env = {})
      : ProgramChild(std::move(argv),
                     ProgramOptions{.out = out, .err = err, .env = std::move(env)}) {}
  ~ProgramChild() { kill(); }
  ProgramChild(const ProgramChild&) = delete;
  ProgramChild& operator=(const ProgramChild&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const {
    if (pid_ > 0 && !exit_status_) ::kill(pid_, sig);
  }
  // The wait status once the child has ended within `timeout`; it is reaped.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    if (!exit_status_ && pid_ > 0) exit_status_ = child_detail::reap_within(pid_, timeout);
    return exit_status_;
  }
  // Asks the child to end (SIGTERM) and kills it when it has not within
  // `grace`.
  void terminate(std::chrono::milliseconds grace) {
    signal(SIGTERM);
    wait_exit(grace);
    kill();
  }
  // Kills the child (its whole group when it has one) and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    // The group may outlive its leader; a lone child is left alone once reaped.
    if (own_group_) {
      ::kill(-pid_, SIGKILL);
    } else if (!exit_status_) {
      ::kill(pid_, SIGKILL);
    }
    if (!exit_status_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_status_ = status;
    }
    pid_ = -1;
  }

 private:
  bool own_group_ = true;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// What a ForkedChild does before and after its gate.
struct ForkOptions {
  // The child's process name (/proc/PID/comm), set before it is ready.
  std::string name;
  // Closes every descriptor the child inherited but the standard three, so
  // that what it opens itself is all it holds.
  bool close_inherited = false;
  // A file the child holds open for reading; it ends (status 3) when it
  // cannot open it.
  std::string open_path;
  // Runs in the child once it is named and holds the file; ready() tells
  // what it returned. A child whose setup failed ends (status 4).
  std::function<bool()> setup;
  // Runs in the child once the gate opens; the child then exits with status
  // 0, unless this does not return (an exec).
  std::function<void()> after_gate;
};

// A forked copy of the test process. The constructor returns once the child
// is ready (named, holding its file, set up); the child then waits at its
// gate until the test opens it, or until it is killed.
class ForkedChild {
 public:
  explicit ForkedChild(const ForkOptions& options = {}) {
    int ready[2];
    int gate[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (::pipe2(gate, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(gate[1]);
      // Nothing may leave the child but _exit: an exception would go on
      // running the test in it.
      try {
        run_in_child(options, ready[1], gate[0]);
      } catch (...) {
      }
      ::_exit(5);
    }
    ::close(ready[1]);
    ::close(gate[0]);
    if (pid_ < 0) {
      ::close(ready[0]);
      ::close(gate[1]);
      throw std::runtime_error("fork failed");
    }
    gate_ = gate[1];
    char c = 'n';
    ssize_t n;
    while ((n = ::read(ready[0], &c, 1)) < 0 && errno == EINTR) {
    }
    ready_ = n == 1 && c == 'y';
    ::close(ready[0]);
  }
  // A child the test forked itself: killed and reaped like the others.
  static ForkedChild adopt(int pid) { return ForkedChild(Adopted{pid}); }
  ~ForkedChild() { kill(); }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  int pid() const { return pid_; }
  // Whether the child's setup succeeded.
  bool ready() const { return ready_; }
  // True while the child has not ended (it is not reaped here).
  bool running() const {
    if (pid_ <= 0 || exit_status_) return false;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // Lets the child go on past its gate.
  void open() {
    if (gate_ < 0) return;
    // The byte reaches the child even where a sibling forked later holds a
    // copy of this end; a child already gone must not end the test with
    // SIGPIPE.
    sigset_t pipe_only;
    sigset_t old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
    if (::write(gate_, "g", 1) < 0 && errno == EPIPE) {
      timespec now{};
      ::sigtimedwait(&pipe_only, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ::close(gate_);
    gate_ = -1;
  }
  // The wait status once the child has ended within `timeout`; it is reaped.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!exit_status_ && pid_ > 0) exit_status_ = child_detail::reap_within(pid_, timeout);
    return exit_status_;
  }
  // Opens the gate and waits for the child to end on its own.
  std::optional<int> finish(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    open();
    return wait_exit(timeout);
  }
  // Whether the child ends within `timeout`; it is left unreaped (a zombie).
  bool wait_ended(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return exit_status_.has_value() || (pid_ > 0 && child_detail::ended_within(pid_, timeout));
  }
  // Kills the child unless it has been reaped, and reaps it.
  void kill() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exit_status_ = status;
    }
    if (gate_ >= 0) ::close(gate_);
    gate_ = -1;
  }

 private:
  struct Adopted {
    int pid;
  };
  explicit ForkedChild(Adopted a) : pid_(a.pid), ready_(a.pid > 0) {}

  static void run_in_child(const ForkOptions& options, int ready, int gate) {
    if (options.close_inherited) close_all_but(ready, gate);
    if (!options.name.empty()) ::prctl(PR_SET_NAME, options.name.c_str(), 0, 0, 0);
    if (!options.open_path.empty() && ::open(options.open_path.c_str(), O_RDONLY) < 0) {
      ::_exit(3);
    }
    const bool ok = !options.setup || options.setup();
    (void)!::write(ready, ok ? "y" : "n", 1);
    if (!ok) ::_exit(4);
    char c;
    while (::read(gate, &c, 1) < 0 && errno == EINTR) {
    }
    if (options.after_gate) options.after_gate();
    ::_exit(0);
  }

  // In the child: closes every descriptor above the standard three but `a`
  // and `b`.
  static void close_all_but(int a, int b) {
    if (a > b) std::swap(a, b);
    if (a > 3) ::close_range(3, static_cast<unsigned>(a) - 1, 0);
    if (b > a + 1) ::close_range(static_cast<unsigned>(a) + 1, static_cast<unsigned>(b) - 1, 0);
    ::close_range(static_cast<unsigned>(b) + 1, ~0U, 0);
  }

  int pid_ = -1;
  int gate_ = -1;
  bool ready_ = false;
  std::optional<int> exit_status_;
};

// Runs a program in a child of the test, its standard output discarded, and
// returns the child's pid once it has ended and been reaped (so the process
// is gone by then, as the live-source tests need).
inline int run_to_end(std::vector<std::string> argv) {
  std::vector<char*> args = exec_args(argv);
  const int pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return pid;
}

// Starts `count` short processes (/bin/true) one after another without
// waiting for them, calls `between` with each one's index after starting it,
// then reaps them all. Their pids, in the order they started.
inline std::vector<int> spawn_storm(int count, const std::function<void(int)>& between = {}) {
  std::vector<int> pids;
  for (int i = 0; i < count; ++i) {
    const int pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/true", "/bin/true", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid > 0) pids.push_back(pid);
    if (between) between(i);
  }
  for (int pid : pids) ::waitpid(pid, nullptr, 0);
  return pids;
}

}  // namespace bastrel::testing
