#pragma once
// When a kernel queue's reader should let records gather before it wakes.
//
// A reader that wakes for every record pays a wake-up (and its system calls)
// per record; on a busy host that is most of its cost. Once takes keep coming
// (several in a row, each soon after the last), a waiting read lets the next
// records gather for `gather` before it takes them, so the reader wakes once
// per batch. A single burst (a shell starting a pipeline) is not enough: its
// records are taken as they come. A quiet spell ends the pacing by itself.

#include <chrono>
#include <cstddef>

namespace bastrel::platform::linux_impl {

// How long a busy reader of process records lets them gather. A wake-up
// costs far more than its system call: every batch starts with cold caches,
// and on a virtual machine with costly context switches that is most of what
// a record costs. Longer batches make it cheaper per record; a record waits
// half of this on average, well inside the detection latency the agent aims
// for.
inline constexpr std::chrono::milliseconds BATCH_GATHER{30};
// The same for the file readers, kept short: they follow new directories as
// they appear, and a file written in one before its watch is placed is found
// by a rescan, without its writer.
inline constexpr std::chrono::milliseconds FILE_BATCH_GATHER{8};

class BatchPace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BatchPace(std::chrono::milliseconds gather = BATCH_GATHER) : gather_(gather) {}

  // Called after each take that handed records.
  void took(Clock::time_point now) {
    quick_takes_ = now - last_taken_ < 2 * gather_ ? quick_takes_ + 1 : 0;
    last_taken_ = now;
    if (quick_takes_ >= kQuickTakesForBusy) gather_until_ = now + gather_;
  }
  // How long a read waiting at `now` should let records gather instead of
  // waking for the first one: zero when the host is not busy.
  std::chrono::milliseconds gather_left(Clock::time_point now) const {
    if (now >= gather_until_) return std::chrono::milliseconds::zero();
    return std::chrono::ceil<std::chrono::milliseconds>(gather_until_ - now);
  }

 private:
  static constexpr int kQuickTakesForBusy = 3;
  std::chrono::milliseconds gather_;
  Clock::time_point gather_until_{};
  Clock::time_point last_taken_{};
  int quick_takes_ = 0;
};

}  // namespace bastrel::platform::linux_impl
