#include "platform/signals.h"

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <utility>

#include <fcntl.h>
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

}  // namespace bastrel::platform
