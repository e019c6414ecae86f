#pragma once
// Small pieces the Linux implementations share: a descriptor closed on scope
// exit, the process errors an errno stands for, pidfd_open, and the wait of a
// reader that another thread can wake.

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "platform/process_table.h"

namespace bastrel::platform::linux_impl {

// Closes on scope exit; -1 means nothing to close.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The process error an errno from /proc or a process call stands for.
inline ProcessError process_error_of(int err) {
  switch (err) {
    case 0:
      return ProcessError::kNone;
    case ENOENT:
    case ESRCH:
      return ProcessError::kNoSuchProcess;
    case EACCES:
    case EPERM:
      return ProcessError::kAccessDenied;
    default:
      return ProcessError::kOther;
  }
}

// A descriptor for the process (readable once it has ended), or -1 with
// errno set.
inline int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

enum class WaitResult { kTimedOut, kReadable, kWoken };

// Waits up to `timeout` until `fd` is readable or the eventfd `wake_fd` is
// signalled (a negative `fd` waits for the wake-up alone). A wake-up is
// consumed when it is what ended the wait.
inline WaitResult wait_readable_or_woken(int wake_fd, int fd, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()),
                   std::chrono::milliseconds::zero(), std::chrono::milliseconds(INT_MAX));
    const int r = ::poll(fds, 2, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return WaitResult::kTimedOut;
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count;
      (void)!::read(wake_fd, &count, sizeof count);
      return WaitResult::kWoken;
    }
    return WaitResult::kReadable;
  }
}

}  // namespace bastrel::platform::linux_impl
