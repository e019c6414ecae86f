#pragma once
// Lets other threads ask a thread that follows a growing file, and sleeps
// between looks at it, to read what the file holds now, and wait until it
// has. The follower marks where each read pass starts and where it finds the
// end; a request cuts its idle sleep short and is answered by the first pass
// that starts after it.
//
// Thread-safe: request() from any thread; the rest from the follower.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace bastrel::base {

class CatchUp {
 public:
  // Follower: while it is reading, requests wait for it; before and after,
  // they return at once.
  void set_reading(bool reading);
  // Follower, before a read pass: which requests the pass will answer.
  std::uint64_t pass_start();
  // Follower, after a pass that reached the end: the requests up to
  // `serving` are answered. Returns nullopt when another came meanwhile
  // (read again at once), else the token to sleep on until the next look,
  // cut short by the next request or by `stop`.
  std::optional<std::stop_token> pass_end(std::uint64_t serving, const std::stop_token& stop);
  // Follower: the sleep's token fires, as when `stop` is requested (call it
  // from a stop callback so that a stop ends the sleep).
  void interrupt();

  // Any thread: asks for a read and waits until it is done, at most `limit`.
  void request(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable done_;
  std::uint64_t requested_ = 0;
  std::uint64_t answered_ = 0;
  bool reading_ = false;
  std::stop_source wake_;
};

}  // namespace bastrel::base
