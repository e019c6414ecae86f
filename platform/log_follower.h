#pragma once
// Reads a log file line by line as it grows: the bytes a writer appends
// become whole lines, handed over without their newline. The follower copes
// with what usually happens to a log while it is being read:
//  - truncation in place (the file becomes shorter than what was read):
//    reading starts again at its beginning;
//  - rotation by rename (the path now names another file): what was still
//    unread in the old file is delivered first, then the new file is read
//    from its beginning, so no line is delivered twice or lost;
//  - the path naming nothing for a while (between the rename and the new
//    file's creation): the old file goes on being read.
// A line never holds more than the follower's cap in memory: a longer one is
// handed over in pieces of exactly the cap, the last piece holding what is
// left before its newline, and the line after it arrives whole.
//
// Not thread-safe: one thread drives a follower.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace bastrel::platform {

// The longest line held back while its newline is awaited (1 MiB). Log lines
// are far shorter; anything longer is garbage that must not grow memory.
inline constexpr std::size_t kMaxLogLine = std::size_t{1} << 20;

class LogFollower {
 public:
  using LineFn = std::function<void(std::string_view line)>;

  enum class OpenAt { kEnd, kStart };
  // What follow_replacement() found.
  enum class Change { kNone, kTruncated, kRotated };

  // `max_line` (at least 1) is the cap described above; callers use the
  // default, tests may pass a small one.
  explicit LogFollower(std::string path, std::size_t max_line = kMaxLogLine);
  ~LogFollower();
  LogFollower(const LogFollower&) = delete;
  LogFollower& operator=(const LogFollower&) = delete;

  // Opens the file (again, when already open: what was held back is
  // dropped). At kEnd only what is appended afterwards is read. Throws
  // std::system_error when it cannot be opened.
  void open(OpenAt where);

  // Delivers each complete line appended since the last call; an unfinished
  // line waits for its newline. Reads a bounded amount per call (1 MiB) so
  // that the caller regains control on a log that never pauses. Returns the
  // number of lines (pieces of an overlong line included). An exception from
  // `on_line` is passed on; the line it was given counts as delivered.
  // Throws std::system_error on a read error. Nothing when not open.
  std::size_t read_lines(const LineFn& on_line);

  // True when the last read_lines() reached the end of what the file held.
  bool at_end() const { return at_end_; }

  // For when read_lines() found nothing new: looks whether the file was
  // truncated or rotated and, if so, goes on as described at the top. On a
  // rotation the old file is read to its end (through `on_line`) and an
  // unfinished last line of it is delivered as it is; on a truncation an
  // unfinished line is dropped, its bytes being gone. Errors while looking
  // are ignored: the next call looks again.
  Change follow_replacement(const LineFn& on_line);

  // Bytes held back for a line whose newline has not arrived; never more
  // than the cap.
  std::size_t buffered() const { return partial_.size(); }

 private:
  void close_fd();
  // Splits `chunk` into lines, joining its start to what was held back.
  std::size_t take(std::string_view chunk, const LineFn& on_line);
  // Hands over the held-back bytes as one line and forgets them.
  void deliver_partial(const LineFn& on_line);

  const std::string path_;
  const std::size_t max_line_;
  int fd_ = -1;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
  std::int64_t pos_ = 0;  // bytes read from the open file
  bool at_end_ = false;
  std::string partial_;
};

}  // namespace bastrel::platform
