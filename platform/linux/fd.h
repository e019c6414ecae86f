#pragma once
// Small pieces the Linux implementations share: a descriptor closed on scope
// exit, the process errors an errno stands for, and pidfd_open.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace bastrel::platform::linux_impl
