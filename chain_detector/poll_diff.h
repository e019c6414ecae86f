#pragma once
// The poll's source: a snapshot of the process table, and what changed since
// the previous one (each process not seen before, each remote connection not
// seen before) as events. Poll thread only; what the live reader reported is
// left out through the shared ReportedKeys.

#include <cstdint>
#include <vector>

#include "chain_detector/connection_naming.h"
#include "chain_detector/dedup.h"
#include "chain_detector/event_builder.h"
#include "chain_detector/events.h"
#include "chain_detector/process_snapshot.h"

namespace bastrel::platform {
class ProcessTable;
}  // namespace bastrel::platform

namespace bastrel::detector {

// Ancestors from lookups in the live process table, closest first; never 0
// or 1. When `start_ticks` is given, it receives the start time of `pid`
// itself (left alone when it cannot be read).
std::vector<std::int64_t> table_lineage(platform::ProcessTable& table, std::int64_t pid,
                                        int max_depth = LINEAGE_MAX_DEPTH,
                                        std::uint64_t* start_ticks = nullptr);

class PollDiff {
 public:
  PollDiff(platform::ProcessTable& table, const EventBuilder& builder, ConnectionNaming& naming,
           ReportedKeys& reported);

  ProcessSnapshot take_snapshot();
  // The events of what `current` holds that the previous snapshot did not,
  // in ingestion order: the new processes, then the new connections (their
  // addresses named in one batch). With `live`, what the live reader
  // reported is left out and the connections reported here are claimed.
  std::vector<OSEventPtr> diff(const ProcessSnapshot& current, double now, bool live);

  const ProcessSnapshot& previous() const { return prev_; }
  void set_previous(ProcessSnapshot snapshot) { prev_ = std::move(snapshot); }

  // Ancestors from a snapshot, closest first; never 0 or 1.
  static std::vector<std::int64_t> lineage(std::int64_t pid, const ProcessSnapshot& snapshot,
                                           int max_depth = LINEAGE_MAX_DEPTH);

 private:
  platform::ProcessTable& table_;
  const EventBuilder& builder_;
  ConnectionNaming& naming_;
  ReportedKeys& reported_;
  ProcessSnapshot prev_;
};

}  // namespace bastrel::detector
