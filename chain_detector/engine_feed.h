#pragma once
// The last stage of the collector: events into the engine, matches out to
// the match callback. Every ingest() of the engine and every call of the
// match callback happen under one lock, from whichever thread delivers.
// Processes of our own programs stop here.

#include <cstdint>
#include <functional>
#include <vector>

#include "base/mutex.h"
#include "chain_detector/engine.h"
#include "chain_detector/events.h"
#include "chain_detector/self_identity.h"

namespace bastrel::detector {

using MatchCallback = std::function<void(const ChainMatch&)>;
// Sees each event just before it enters the engine, under the engine lock
// (so it and the match callback never run at the same time).
using EventObserver = std::function<void(const OSEvent&)>;

class EngineFeed {
 public:
  // Null `self`: no process is taken for ours. No callback: nothing is done
  // with a match.
  EngineFeed(ChainEngine& engine, MatchCallback match_callback, EventObserver event_observer,
             SelfIdentity* self);

  // Ingests the events in order under the engine lock and calls the match
  // callback for each match, in order, still under the lock.
  void ingest_all(const std::vector<OSEventPtr>& events);
  // Whether `pid` is a process of our own programs (never without a
  // SelfIdentity).
  bool is_ours(std::int64_t pid, std::uint64_t start_ticks) const;
  SelfIdentity* self() const { return self_; }
  // The engine, for a look at its state when nothing feeds it.
  ChainEngine& engine() NO_THREAD_SAFETY_ANALYSIS { return engine_; }

 private:
  base::Mutex mu_;
  ChainEngine& engine_ GUARDED_BY(mu_);
  const MatchCallback match_callback_;
  const EventObserver event_observer_;
  SelfIdentity* const self_;
};

}  // namespace bastrel::detector
