#include "platform/log_follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace bastrel::platform {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// Reads per read_lines() call.
constexpr int kReadsPerCall = 16;

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

int open_read_only(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

LogFollower::LogFollower(std::string path, std::size_t max_line)
    : path_(std::move(path)), max_line_(max_line > 0 ? max_line : 1) {}

LogFollower::~LogFollower() { close_fd(); }

void LogFollower::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void LogFollower::open(OpenAt where) {
  close_fd();
  partial_.clear();
  at_end_ = false;
  const int fd = open_read_only(path_);
  if (fd < 0) throw_errno(errno, "cannot open " + path_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw_errno(err, "cannot stat " + path_);
  }
  off_t pos = 0;
  if (where == OpenAt::kEnd) {
    pos = ::lseek(fd, 0, SEEK_END);
    if (pos < 0) {
      const int err = errno;
      ::close(fd);
      throw_errno(err, "cannot seek " + path_);
    }
  }
  fd_ = fd;
  dev_ = static_cast<std::uint64_t>(st.st_dev);
  ino_ = static_cast<std::uint64_t>(st.st_ino);
  pos_ = static_cast<std::int64_t>(pos);
}

void LogFollower::deliver_partial(const LineFn& on_line) {
  // Forgotten even when the callee throws, so that it is not delivered twice.
  struct Forget {
    std::string& bytes;
    ~Forget() { bytes.clear(); }
  } forget{partial_};
  on_line(partial_);
}

std::size_t LogFollower::take(std::string_view chunk, const LineFn& on_line) {
  std::size_t lines = 0;
  while (!chunk.empty()) {
    const std::size_t nl = chunk.find('\n');
    std::string_view body = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
    chunk.remove_prefix(nl == std::string_view::npos ? chunk.size() : nl + 1);
    // A line that would pass the cap goes out in pieces of exactly the cap.
    while (partial_.size() + body.size() > max_line_) {
      const std::size_t room = max_line_ - partial_.size();
      ++lines;
      if (partial_.empty()) {
        on_line(body.substr(0, room));
      } else {
        partial_.append(body.substr(0, room));
        deliver_partial(on_line);
      }
      body.remove_prefix(room);
    }
    if (nl == std::string_view::npos) {
      partial_.append(body);
      break;
    }
    ++lines;
    if (partial_.empty()) {
      on_line(body);
    } else {
      partial_.append(body);
      deliver_partial(on_line);
    }
  }
  return lines;
}

std::size_t LogFollower::read_lines(const LineFn& on_line) {
  at_end_ = false;
  if (fd_ < 0) return 0;
  std::size_t lines = 0;
  char buf[kReadSize];
  for (int round = 0; round < kReadsPerCall; ++round) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot read " + path_);
    }
    if (n == 0) {
      at_end_ = true;
      break;
    }
    pos_ += n;
    lines += take(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
  }
  return lines;
}

LogFollower::Change LogFollower::follow_replacement(const LineFn& on_line) {
  if (fd_ < 0) return Change::kNone;
  struct stat own {};
  if (::fstat(fd_, &own) == 0 && own.st_size < pos_) {
    // Truncated in place: what was read is gone; start again at the top.
    if (::lseek(fd_, 0, SEEK_SET) != 0) return Change::kNone;
    pos_ = 0;
    partial_.clear();
    return Change::kTruncated;
  }
  struct stat named {};
  if (::stat(path_.c_str(), &named) != 0) return Change::kNone;  // not re-created yet
  if (static_cast<std::uint64_t>(named.st_dev) == dev_ &&
      static_cast<std::uint64_t>(named.st_ino) == ino_) {
    return Change::kNone;
  }

  // Rotated: the writer has moved on to a new file. Whatever it wrote to the
  // old one before switching is still to be read. The new file is opened
  // first so that a failure leaves everything as it was for the next look.
  const int fd = open_read_only(path_);
  if (fd < 0) return Change::kNone;
  struct stat fresh {};
  if (::fstat(fd, &fresh) != 0) {
    ::close(fd);
    return Change::kNone;
  }
  try {
    do {
      read_lines(on_line);
    } while (!at_end_);
    if (!partial_.empty()) deliver_partial(on_line);
  } catch (...) {
    ::close(fd);
    throw;
  }
  close_fd();
  fd_ = fd;
  dev_ = static_cast<std::uint64_t>(fresh.st_dev);
  ino_ = static_cast<std::uint64_t>(fresh.st_ino);
  pos_ = 0;
  at_end_ = false;
  return Change::kRotated;
}

}  // namespace bastrel::platform
