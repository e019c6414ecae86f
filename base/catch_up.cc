#include "base/catch_up.h"

namespace bastrel::base {

void CatchUp::set_reading(bool reading) {
  {
    std::lock_guard lock(mu_);
    reading_ = reading;
  }
  done_.notify_all();
}

std::uint64_t CatchUp::pass_start() {
  std::lock_guard lock(mu_);
  return requested_;
}

std::optional<std::stop_token> CatchUp::pass_end(std::uint64_t serving,
                                                 const std::stop_token& stop) {
  std::lock_guard lock(mu_);
  answered_ = serving;
  reading_ = true;
  done_.notify_all();
  if (requested_ != serving) return std::nullopt;
  // A request's cut is used up by this pass; a stop's is kept, so the
  // sleep after it ends at once. interrupt() takes the same lock, so a stop
  // is never lost between the check and the new source.
  if (wake_.stop_requested() && !stop.stop_requested()) wake_ = std::stop_source();
  return wake_.get_token();
}

void CatchUp::interrupt() {
  std::lock_guard lock(mu_);
  wake_.request_stop();
}

void CatchUp::request(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!reading_) return;
  const std::uint64_t target = ++requested_;
  wake_.request_stop();
  done_.wait_for(lock, limit, [&] { return answered_ >= target || !reading_; });
}

}  // namespace bastrel::base
