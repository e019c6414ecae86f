/*
 * Keeps the processes of one poll in listing order, with a map from pid to position beside them,
 * so a lookup by pid needs no scan.
 */
#include "chain_detector/process_snapshot.h"

#include <algorithm>
#include <utility>

namespace bastrel::detector {

bool ProcSnapshot::has_connection(const Connection& c) const {
  return std::binary_search(connections.begin(), connections.end(), c);
}

void ProcessSnapshot::add(ProcSnapshot entry) {
  auto [it, inserted] = index_by_pid_.emplace(entry.pid, entries_.size());
  if (!inserted) {
    // A pid added twice keeps its first position but takes the later record.
    entries_[it->second] = std::move(entry);
    return;
  }
  entries_.push_back(std::move(entry));
}

const ProcSnapshot* ProcessSnapshot::find(std::int64_t pid) const {
  auto it = index_by_pid_.find(pid);
  return it == index_by_pid_.end() ? nullptr : &entries_[it->second];
}

}  // namespace bastrel::detector
