#pragma once
// A descriptor an event loop can poll beside its other inputs, and a way for
// any thread to make it readable: the loop wakes, drains it and looks at its
// queue. Signal-safe wake(); the descriptors do not leak into child programs.

namespace bastrel::platform {

class WakePipe {
 public:
  WakePipe();
  ~WakePipe();
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;

  // False when the system refused the descriptors; wake() then does nothing
  // and read_fd() is -1 (poll() ignores a negative descriptor).
  bool ok() const { return read_fd_ >= 0; }
  // The end to poll for readability.
  int read_fd() const { return read_fd_; }
  // Makes read_fd() readable. Any thread; never blocks.
  void wake();
  // Reads away every pending wake-up. The loop's thread.
  void drain();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace bastrel::platform
