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

// How long a busy reader lets records gather: short beside the detection
// latency the agent aims for, long beside a wake-up's cost. Longer would be
// cheaper still (a wake-up, not a record, is most of what the live path pays
// on a busy host), but it would cost exactness. Records from different
// sources are ordered by when they were taken, so a process record held back
// while a file record is taken at once can come out after a write that
// followed it. And the file readers follow new directories as they appear: a
// file written in one before its watch is placed is found by a rescan,
// without its writer.
inline constexpr std::chrono::milliseconds BATCH_GATHER{8};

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
