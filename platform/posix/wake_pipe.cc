#include "platform/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace bastrel::platform {
namespace {

// Close-on-exec and non-blocking, set one flag at a time: not every system
// has a call that opens a pipe with them.
bool configure(int fd) {
  const int fd_flags = ::fcntl(fd, F_GETFD);
  const int fl_flags = ::fcntl(fd, F_GETFL);
  return fd_flags >= 0 && fl_flags >= 0 && ::fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, fl_flags | O_NONBLOCK) == 0;
}

}  // namespace

WakePipe::WakePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  if (!configure(fds[0]) || !configure(fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

WakePipe::~WakePipe() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void WakePipe::wake() {
  if (write_fd_ < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up: nothing is lost.
  [[maybe_unused]] const ssize_t n = ::write(write_fd_, &byte, 1);
}

void WakePipe::drain() {
  if (read_fd_ < 0) return;
  char buf[256];
  while (::read(read_fd_, buf, sizeof buf) > 0) {
  }
}

}  // namespace bastrel::platform
