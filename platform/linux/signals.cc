#include "platform/signals.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/linux/fd.h"

namespace bastrel::platform {
namespace {

ProcessStatus status_from_errno(int err, const std::string& context) {
  ProcessStatus st;
  st.error = linux_impl::process_error_of(err);
  st.message = context + ": " + std::strerror(err);
  return st;
}

void set(ProcessStatus* out, ProcessStatus st) {
  if (out != nullptr) *out = std::move(st);
}

int sys_pidfd_send_signal(int fd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signo, nullptr, 0));
}

}  // namespace

ProcessHandle::~ProcessHandle() { reset(); }

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, 0);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void ProcessHandle::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pid_ = 0;
}

ProcessHandle ProcessHandle::open(int pid, ProcessStatus* status,
                                  std::optional<std::uint64_t> expected_start_ticks) {
  if (pid <= 0) {
    set(status, {ProcessError::kNoSuchProcess, "invalid pid " + std::to_string(pid)});
    return {};
  }
  int fd = linux_impl::pidfd_open(pid);
  if (fd < 0) {
    int err = errno;
    if (err == ENOSYS) {
      set(status, {ProcessError::kOther, "pidfd_open: not supported by this kernel"});
    } else if (err == EINVAL) {
      // A thread id that is not a process, or a pid out of range.
      set(status,
          {ProcessError::kOther, "pidfd_open(" + std::to_string(pid) + "): " + std::strerror(err)});
    } else {
      set(status, status_from_errno(err, "pidfd_open(" + std::to_string(pid) + ")"));
    }
    return {};
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ProcessHandle handle(pid, fd);
  if (expected_start_ticks) {
    // The handle now pins whatever process holds the pid. If its start time
    // differs, the process the caller meant ended and the pid was reused.
    ProcessStatus st;
    std::optional<std::uint64_t> ticks = process_start_ticks(pid, &st);
    if (!ticks) {
      set(status, st);
      return {};
    }
    if (*ticks != *expected_start_ticks) {
      set(status, {ProcessError::kNoSuchProcess,
                   "pid " + std::to_string(pid) + " now names another process"});
      return {};
    }
  }
  set(status, {});
  return handle;
}

ProcessStatus ProcessHandle::send_signal(int signo) const {
  if (fd_ < 0) return {ProcessError::kOther, "no process handle"};
  if (sys_pidfd_send_signal(fd_, signo) != 0) {
    return status_from_errno(errno, "pidfd_send_signal(" + std::to_string(pid_) + ")");
  }
  return {};
}

std::optional<std::uint64_t> process_start_ticks(int pid, ProcessStatus* status) {
  if (pid <= 0) {
    set(status, {ProcessError::kNoSuchProcess, "invalid pid " + std::to_string(pid)});
    return std::nullopt;
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set(status, status_from_errno(errno, path));
    return std::nullopt;
  }
  std::string text;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      // A process that exits while its stat file is read gives ESRCH.
      set(status, status_from_errno(err, path));
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The command name (field 2) is in parentheses and may itself hold blanks
  // and parentheses, so fields are counted from the last ')'.
  std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) {
    set(status, {ProcessError::kOther, path + ": unexpected format"});
    return std::nullopt;
  }
  std::istringstream fields(text.substr(close_paren + 1));
  std::string field;
  // Fields 3 .. 22: the start time is the 20th after the name.
  for (int i = 3; i <= 22; ++i) {
    if (!(fields >> field)) {
      set(status, {ProcessError::kOther, path + ": too few fields"});
      return std::nullopt;
    }
  }
  std::uint64_t ticks = 0;
  for (char c : field) {
    if (c < '0' || c > '9') {
      set(status, {ProcessError::kOther, path + ": bad start time"});
      return std::nullopt;
    }
    ticks = ticks * 10 + static_cast<std::uint64_t>(c - '0');
  }
  set(status, {});
  return ticks;
}

ProcessStatus signal_process(int pid, int signo,
                             std::optional<std::uint64_t> expected_start_ticks) {
  ProcessStatus st;
  ProcessHandle handle = ProcessHandle::open(pid, &st, expected_start_ticks);
  if (!handle.valid()) return st;
  return handle.send_signal(signo);
}

// ---- StopSignals ----

namespace {

// What the handler reads: lock-free atomics, so safe in a handler and
// between threads. The pipe's write end is -1 while no instance listens.
std::atomic<int> stop_pipe{-1};
std::atomic<StopSignals::SignalHook> stop_hook{nullptr};
// Handlers between their first and last step, so that the pipe is not closed
// under one that is about to write.
std::atomic<int> handlers_running{0};
std::atomic<bool> instance_exists{false};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<StopSignals::SignalHook>::is_always_lock_free);

void on_stop_signal(int signo) {
  handlers_running.fetch_add(1);
  const int saved_errno = errno;
  if (StopSignals::SignalHook hook = stop_hook.load()) hook(signo);
  const int fd = stop_pipe.load();
  if (fd >= 0) {
    // Non-blocking: with the pipe full, a wake-up is pending anyway.
    const auto byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
  handlers_running.fetch_sub(1);
}

}  // namespace

StopSignals::StopSignals(std::stop_source stop, SignalHook on_signal) : stop_(std::move(stop)) {
  bool expected = false;
  if (!instance_exists.compare_exchange_strong(expected, true)) {
    throw std::logic_error("StopSignals: another instance exists");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    instance_exists = false;
    throw std::system_error(err, std::generic_category(), "StopSignals: pipe");
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  try {
    watcher_ = std::thread(&StopSignals::watch, this);
  } catch (...) {
    ::close(read_fd_);
    ::close(write_fd_);
    instance_exists = false;
    throw;
  }
  stop_hook = on_signal;
  stop_pipe = write_fd_;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Cannot fail for these two signals and a valid action; checked all the same.
  if (::sigaction(SIGINT, &action, &old_int_) != 0) {
    const int err = errno;
    shut_down(false);
    throw std::system_error(err, std::generic_category(), "StopSignals: SIGINT handler");
  }
  if (::sigaction(SIGTERM, &action, &old_term_) != 0) {
    const int err = errno;
    ::sigaction(SIGINT, &old_int_, nullptr);
    shut_down(false);
    throw std::system_error(err, std::generic_category(), "StopSignals: SIGTERM handler");
  }
}

StopSignals::~StopSignals() { shut_down(true); }

void StopSignals::shut_down(bool restore_handlers) {
  if (restore_handlers) {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
  }
  stop_pipe = -1;
  stop_hook = nullptr;
  // A handler that started before the old ones came back may still write;
  // once none runs, the write end is ours alone. Closing it ends the
  // watcher: its read sees the end of the pipe.
  while (handlers_running.load() != 0) std::this_thread::yield();
  ::close(write_fd_);
  watcher_.join();
  ::close(read_fd_);
  read_fd_ = write_fd_ = -1;
  instance_exists = false;
}

void StopSignals::watch() {
  for (;;) {
    pollfd ready{read_fd_, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    unsigned char bytes[64];
    const ssize_t n = ::read(read_fd_, bytes, sizeof bytes);
    if (n == 0) return;  // the write end is closed: the instance is going
    if (n > 0) stop_.request_stop();
  }
}

}  // namespace bastrel::platform
