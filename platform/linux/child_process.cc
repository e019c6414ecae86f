#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>

#include "platform/linux/fd.h"

extern char** environ;

namespace bastrel::platform {
namespace {

using linux_impl::Fd;

std::string errno_text(int err) { return std::system_category().message(err); }

// Pipes are created close-on-exec so that a child spawned by another thread
// at the same moment never inherits our ends; the spawn's dup2 onto 0/1/2
// clears the flag for the ends this child is meant to have.
bool make_pipe(Fd& read_end, Fd& write_end, int& err) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    err = errno;
    return false;
  }
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* attr() { return &attr_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Writing to a pipe whose reader is gone raises SIGPIPE for the whole process.
// The signal is blocked in this thread while we write and a SIGPIPE we caused
// is taken off the pending set again, so nothing else ever sees it.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked_) return;
    if (caused_ && !was_pending_) {
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_set, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void note_epipe() { caused_ = true; }

 private:
  sigset_t old_;
  bool blocked_ = false;
  bool was_pending_ = false;
  bool caused_ = false;
};

// True once the child has ended, without reaping it: its unreaped zombie
// keeps its pid, and so its process group id, from being reused until we
// have signalled the group.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc == -1 && errno == EINTR);
  if (rc == -1) return true;  // ECHILD: someone else reaped it
  return info.si_pid == pid;
}

void reap(pid_t pid, ChildResult& result) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(pid, &status, 0);
  } while (rc == -1 && errno == EINTR);
  if (rc != pid) return;  // reaped elsewhere; the status is unknown
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.term_signal = WTERMSIG(status);
  }
}

struct Stream {
  Fd fd;
  std::string* sink;
  std::size_t limit;
};

// Reads what is available; returns false at end of file or on an error.
bool drain(Stream& s) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(s.fd.get(), buf, sizeof buf);
    if (n > 0) {
      std::size_t room = s.limit > s.sink->size() ? s.limit - s.sink->size() : 0;
      s.sink->append(buf, std::min<std::size_t>(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == -1 && errno == EINTR) continue;
    if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.timeout;
  ChildResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "no program given";
    return result;
  }

  int err = 0;
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (!make_pipe(out_r, out_w, err) || !make_pipe(err_r, err_w, err) ||
      (options.stdin_data && !make_pipe(in_r, in_w, err))) {
    result.error = "cannot create pipes: " + errno_text(err);
    return result;
  }

  SpawnAttributes spawn;
  auto* fa = spawn.actions();
  if (options.stdin_data) {
    ::posix_spawn_file_actions_adddup2(fa, in_r.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(fa, out_w.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(fa, err_w.get(), STDERR_FILENO);

  // Its own process group, so that the time limit reaches everything it
  // started; default dispositions and an empty mask, whatever this process
  // ignores or blocks.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setpgroup(spawn.attr(), 0);
  ::posix_spawnattr_setsigdefault(spawn.attr(), &all);
  ::posix_spawnattr_setsigmask(spawn.attr(), &none);
  ::posix_spawnattr_setflags(
      spawn.attr(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec (program missing, not
  // executable) as its return value, so nothing is left to reap then.
  int rc = options.search_path
               ? ::posix_spawnp(&pid, args[0], fa, spawn.attr(), args.data(), environ)
               : ::posix_spawn(&pid, args[0], fa, spawn.attr(), args.data(), environ);
  if (rc != 0) {
    result.error = errno_text(rc);
    return result;
  }
  result.started = true;
  out_w.reset();
  err_w.reset();
  in_r.reset();

  Fd pidfd(linux_impl::pidfd_open(pid));  // readable once the child has ended
  Stream streams[2] = {{std::move(out_r), &result.out, options.max_output},
                       {std::move(err_r), &result.err, options.max_output}};
  for (auto& s : streams) set_nonblocking(s.fd.get());
  std::string_view to_write;
  if (options.stdin_data) {
    to_write = *options.stdin_data;
    set_nonblocking(in_w.get());
    if (to_write.empty()) in_w.reset();
  }

  SigpipeGuard sigpipe_guard;
  bool ended = false;
  for (;;) {
    if (!ended) ended = has_ended(pid);
    bool outputs_open = streams[0].fd.get() >= 0 || streams[1].fd.get() >= 0;
    if (ended && !outputs_open) break;

    auto now = Clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    int stream_slot[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd.get() < 0) continue;
      stream_slot[i] = n;
      fds[n++] = {streams[i].fd.get(), POLLIN, 0};
    }
    int in_slot = -1;
    if (in_w.get() >= 0) {
      in_slot = n;
      fds[n++] = {in_w.get(), POLLOUT, 0};
    }
    if (!ended && pidfd.get() >= 0) {
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Without a pidfd the end of a child whose output is already closed is
    // noticed by looking again every few milliseconds.
    int wait_ms = static_cast<int>(std::min<long long>(remaining, INT32_MAX));
    if (!ended && pidfd.get() < 0 && !outputs_open) wait_ms = std::min(wait_ms, 10);
    int ready = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      result.error = "poll failed: " + errno_text(errno);
      result.timed_out = false;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (stream_slot[i] < 0 || fds[stream_slot[i]].revents == 0) continue;
      if (!drain(streams[i])) streams[i].fd.reset();
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0) {
      for (;;) {
        ssize_t w = ::write(in_w.get(), to_write.data(), to_write.size());
        if (w > 0) {
          to_write.remove_prefix(static_cast<std::size_t>(w));
          if (to_write.empty()) break;
          continue;
        }
        if (w == -1 && errno == EINTR) continue;
        if (w == -1 && errno == EPIPE) {
          sigpipe_guard.note_epipe();
          to_write = {};
        }
        if (w == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        to_write = {};  // the child does not read its input; stop offering it
        break;
      }
      if (to_write.empty()) in_w.reset();
    }
  }

  in_w.reset();
  if (result.timed_out || !result.error.empty()) {
    // The leader is not reaped yet, so its pid still names this group.
    ::kill(-pid, SIGKILL);
  }
  streams[0].fd.reset();
  streams[1].fd.reset();
  reap(pid, result);
  if (result.timed_out) result.exit_code = -1;
  return result;
}

}  // namespace bastrel::platform
