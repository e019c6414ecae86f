/*
 * Screens a batch of events for the product's own processes, then gives the others in order to the
 * observer and the engine, and each resulting match to the callback. Screening runs unlocked; mu_
 * is then held to the end of the batch, so batches from several threads never interleave.
 */
#include "chain_detector/engine_feed.h"

#include <limits>
#include <utility>

namespace bastrel::detector {

EngineFeed::EngineFeed(ChainEngine& engine, MatchCallback match_callback,
                       EventObserver event_observer, SelfIdentity* self)
    : engine_(engine),
      match_callback_(match_callback ? std::move(match_callback)
                                     : MatchCallback([](const ChainMatch&) {})),
      event_observer_(std::move(event_observer)),
      self_(self) {}

bool EngineFeed::is_ours(std::int64_t pid, std::uint64_t start_ticks) const {
  // The range test precedes the cast, since a 64-bit pid beyond int would be narrowed to another
  // number.
  return self_ != nullptr && pid > 0 && pid <= std::numeric_limits<int>::max() &&
         self_->is_ours(static_cast<int>(pid), start_ticks);
}

void EngineFeed::ingest_all(const std::vector<OSEventPtr>& events) {
  // Our own programs' processes are told apart before the lock is taken.
  std::vector<bool> ours(events.size(), false);
  for (std::size_t i = 0; i < events.size(); ++i) {
    ours[i] = is_ours(events[i]->pid, events[i]->proc_start_ticks);
  }
  base::MutexLock lock(mu_);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (ours[i]) continue;
    const OSEventPtr& event = events[i];
    if (event_observer_) event_observer_(*event);
    for (const ChainMatch& match : engine_.ingest(event)) match_callback_(match);
  }
}

}  // namespace bastrel::detector
