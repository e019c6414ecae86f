/*
 * Keeps the partial matches: where each one waits, when it expires and which one goes when a chain
 * has too many. A partial lives in a slab slot and is listed in the bucket of its next step under
 * the keys an event must share with it, so an event looks up a few lists instead of testing every
 * partial. Slots are reused, so the creation order and the heap name a partial by slot and seq
 * together, and entries that no longer agree are skipped later rather than removed at once.
 */
#include "chain_detector/engine.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <exception>
#include <stdexcept>
#include <utility>

#include "base/log.h"
#include "base/pyjson.h"
#include "base/regex.h"
#include "chain_detector/engine_parts.h"

namespace bastrel::detector {
namespace {

base::Logger& log() { return base::detector_logger("engine"); }

// The engine's own types, shared by its files (engine_parts.h).
using namespace engine_detail;  // NOLINT(google-build-using-namespace)

}  // namespace

// ---- Index of partials -------------------------------------------------------

void ChainEngine::index_partial(std::uint32_t id) {
  // Needs next_step to be a valid step of the chain and the partial to be out of the index,
  // because the keys and positions of an earlier listing are wiped here.
  Partial& p = slab_[id];
  const std::uint32_t step_id = chain_steps_[p.chain][static_cast<std::size_t>(p.next_step)];
  const CompiledStep& step = steps_[step_id];
  Bucket& bucket = buckets_[step_id];
  const auto& matched = p.matched;
  const auto in_range = [&](const std::optional<int>& i) {
    return *i >= 0 && static_cast<std::size_t>(*i) < matched.size();
  };
  p.bucket = step_id;
  p.pid_keys.clear();
  p.positions.clear();

  IndexKind kind = step.kind;
  const OSEvent* ref = nullptr;
  // A pivot is an index into the events matched so far: with two events, 0 and 1 are usable and 2
  // is not. A stuck partial enters no list but still counts as live until it expires or is given
  // up.
  if (step.lineage_pivot && !in_range(step.lineage_pivot)) kind = IndexKind::STUCK;
  if (kind == IndexKind::BY_PATH) {
    if (!in_range(step.path_pivot)) {
      kind = IndexKind::STUCK;
    } else {
      const auto& path = matched[static_cast<std::size_t>(*step.path_pivot)]->file_path;
      if (!path || path->empty()) kind = IndexKind::STUCK;
    }
  } else if (kind == IndexKind::BY_PID) {
    // Without a lineage pivot, the latest matched event supplies the pids.
    ref = step.lineage_pivot ? matched[static_cast<std::size_t>(*step.lineage_pivot)].get()
                             : matched.back().get();
  }
  p.kind = kind;
  if (kind == IndexKind::STUCK) return;

  ++bucket.count;
  switch (kind) {
    case IndexKind::UNKEYED:
      p.positions.push_back(static_cast<std::uint32_t>(bucket.unkeyed.size()));
      bucket.unkeyed.push_back(Entry{id, 0});
      break;
    case IndexKind::BY_PATH: {
      const std::string& path = *matched[static_cast<std::size_t>(*step.path_pivot)]->file_path;
      auto it = bucket.by_path.find(std::string_view(path));
      if (it == bucket.by_path.end()) it = bucket.by_path.emplace(path, std::vector<Entry>{}).first;
      p.positions.push_back(static_cast<std::uint32_t>(it->second.size()));
      it->second.push_back(Entry{id, 0});
      break;
    }
    case IndexKind::BY_PID: {
      p.pid_keys.push_back(ref->pid);
      for (std::int64_t pid : ref->lineage) {
        // Each distinct pid is one key: pid 40 with lineage 40, 7, 1 gives keys 40, 7, 1 in slots
        // 0, 1, 2. The slot stored in an entry leads back to the matching element of positions.
        if (std::find(p.pid_keys.begin(), p.pid_keys.end(), pid) == p.pid_keys.end()) {
          p.pid_keys.push_back(pid);
        }
      }
      for (std::size_t slot = 0; slot < p.pid_keys.size(); ++slot) {
        auto& list = bucket.by_pid[p.pid_keys[slot]];
        p.positions.push_back(static_cast<std::uint32_t>(list.size()));
        list.push_back(Entry{id, static_cast<std::uint32_t>(slot)});
      }
      break;
    }
    default:
      break;
  }
}

void ChainEngine::unindex_partial(std::uint32_t id) {
  Partial& p = slab_[id];
  if (p.kind == IndexKind::NONE || p.kind == IndexKind::STUCK) {
    p.kind = IndexKind::NONE;
    return;
  }
  Bucket& bucket = buckets_[p.bucket];
  const CompiledStep& step = steps_[p.bucket];
  // Removes in constant time by moving the last entry into the gap and correcting its owner's
  // recorded position. Removing position 0 of A, B, C leaves C, B, and C's position becomes 0.
  // List order is therefore not creation order.
  auto remove_at = [this](std::vector<Entry>& list, std::uint32_t pos) {
    const Entry last = list.back();
    list[pos] = last;
    slab_[last.id].positions[last.slot] = pos;
    list.pop_back();
  };
  switch (p.kind) {
    case IndexKind::UNKEYED:
      remove_at(bucket.unkeyed, p.positions[0]);
      break;
    case IndexKind::BY_PATH: {
      // The key is read again from the matched event, so matched must stay intact until the
      // partial is unindexed.
      const std::string& path = *p.matched[static_cast<std::size_t>(*step.path_pivot)]->file_path;
      auto it = bucket.by_path.find(std::string_view(path));
      remove_at(it->second, p.positions[0]);
      if (it->second.empty()) bucket.by_path.erase(it);
      break;
    }
    case IndexKind::BY_PID:
      for (std::size_t slot = 0; slot < p.pid_keys.size(); ++slot) {
        auto it = bucket.by_pid.find(p.pid_keys[slot]);
        remove_at(it->second, p.positions[slot]);
        if (it->second.empty()) bucket.by_pid.erase(it);
      }
      break;
    default:
      break;
  }
  --bucket.count;
  p.kind = IndexKind::NONE;
}

std::uint32_t ChainEngine::new_partial(std::size_t chain, OSEventPtr event, int next_step,
                                       int repeat) {
  std::uint32_t id;
  if (!free_slots_.empty()) {
    id = free_slots_.back();
    free_slots_.pop_back();
  } else {
    id = static_cast<std::uint32_t>(slab_.size());
    slab_.emplace_back();
  }
  Partial& p = slab_[id];
  // A fresh seq for each use of a slot is what exposes old order and heap entries that still carry
  // this id.
  p.seq = next_seq_++;
  p.chain = static_cast<std::uint32_t>(chain);
  p.next_step = next_step;
  p.repeat_count = repeat;
  p.started_at = event->timestamp;
  p.matched.clear();
  p.matched.push_back(std::move(event));
  p.alive = true;
  p.kind = IndexKind::NONE;
  ++live_partials_;

  ChainState& state = chain_state_[chain];
  // With nothing live, whatever remains in order and heap is stale, so the chain can start again
  // in the cheaper creation-order mode.
  if (state.live == 0) {
    state.order.clear();
    state.heap.clear();
    state.heap_mode = false;
  }
  // Starts of 10, 12 and then 11 switch the chain to the heap at the third partial. NaN switches
  // it too: it never counts as expired, so at the front of order it would block the expiry of
  // those behind it. The heap is filled from the partials already live; the new one is pushed
  // further down.
  if (!state.heap_mode &&
      (std::isnan(p.started_at) || (state.live > 0 && p.started_at < state.last_start))) {
    state.heap_mode = true;
    state.heap.clear();
    for (const auto& [seq, other] : state.order) {
      const Partial& q = slab_[other];
      if (q.alive && q.seq == seq && !std::isnan(q.started_at)) {
        state.heap.push_back(HeapEntry{q.started_at, seq, other});
      }
    }
    std::make_heap(state.heap.begin(), state.heap.end(), heap_after);
  }
  ++state.live;
  state.last_start = p.started_at;
  state.order.emplace_back(p.seq, id);
  // A partial that starts at NaN never expires, so it stays out of the heap.
  if (state.heap_mode && !std::isnan(p.started_at)) {
    state.heap.push_back(HeapEntry{p.started_at, p.seq, id});
    std::push_heap(state.heap.begin(), state.heap.end(), heap_after);
  }
  index_partial(id);
  return id;
}

void ChainEngine::kill_partial(std::uint32_t id) {
  Partial& p = slab_[id];
  // Must come before matched is cleared, since a path key is found through it. The order and heap
  // entries stay behind as stale ones.
  unindex_partial(id);
  p.alive = false;
  p.matched.clear();
  --live_partials_;
  --chain_state_[p.chain].live;
  free_slots_.push_back(id);
}

// Drops every partial whose chain window has passed at `now`. For a fixed
// `now`, now - started_at only shrinks as started_at grows, so each chain's
// heap is popped from its earliest start until the first partial in window.
void ChainEngine::expire_partials(double now) {
  for (std::size_t c = 0; c < chain_state_.size(); ++c) {
    ChainState& state = chain_state_[c];
    auto& heap = state.heap;
    auto& order = state.order;
    if (state.live == 0) {
      order.clear();
      heap.clear();
      state.heap_mode = false;
      continue;
    }
    const double window = chains_[c].time_window_seconds;
    const auto is_stale = [this](std::uint64_t seq, std::uint32_t id) {
      // The seq test catches a slot that was freed and has since been given to a newer partial.
      return !slab_[id].alive || slab_[id].seq != seq;
    };
    if (state.heap_mode) {
      while (!heap.empty()) {
        const HeapEntry top = heap.front();
        const bool stale = is_stale(top.seq, top.id);
        // The bound is inclusive: with a window of 60 and a start at 100, the partial survives at
        // 160 and goes at 160.5. The negated form also keeps it when the difference is NaN.
        if (!stale && !(now - top.started_at > window)) break;
        std::pop_heap(heap.begin(), heap.end(), heap_after);
        heap.pop_back();
        if (!stale) kill_partial(top.id);
      }
      // Stale entries below the top are not reached by popping, so the heap is rebuilt once they
      // dominate: with 10 live partials, at 85 entries.
      if (heap.size() > 2 * state.live + 64) {
        std::erase_if(heap, [&](const HeapEntry& h) { return is_stale(h.seq, h.id); });
        std::make_heap(heap.begin(), heap.end(), heap_after);
      }
    } else {
      while (!order.empty()) {
        const auto [seq, id] = order.front();
        if (!is_stale(seq, id) && !(now - slab_[id].started_at > window)) break;
        order.pop_front();
        if (!is_stale(seq, id)) kill_partial(id);
      }
    }
    // In heap mode the loop above leaves order alone, so its dead front is trimmed here.
    while (!order.empty() && is_stale(order.front().first, order.front().second)) {
      order.pop_front();
    }
    if (order.size() > 2 * state.live + 64) {
      std::erase_if(order, [&](const std::pair<std::uint64_t, std::uint32_t>& o) {
        return is_stale(o.first, o.second);
      });
    }
  }
}

void ChainEngine::enforce_limit(std::size_t chain, double now) {
  ChainState& state = chain_state_[chain];
  // The oldest is the first created, which need not be the one with the earliest start. Stale
  // entries are discarded without counting as drops.
  while (state.live > max_partials_per_chain_ && !state.order.empty()) {
    const auto [seq, id] = state.order.front();
    state.order.pop_front();
    if (!slab_[id].alive || slab_[id].seq != seq) continue;
    kill_partial(id);
    ++dropped_partials_;
    // One timestamp serves all chains: after a warning at 100, drops in any chain stay silent
    // until 160, though they are still counted.
    if (!last_limit_warning_ ||
        now >= *last_limit_warning_ + PARTIAL_LIMIT_WARNING_INTERVAL_SECONDS) {
      last_limit_warning_ = now;
      log().warn(
          "partial match limit of {} reached for chain {}: oldest partial given up ({} given up "
          "so far)",
          max_partials_per_chain_, chains_[chain].chain_id, dropped_partials_);
    }
  }
}

void ChainEngine::collect_candidates(Bucket& bucket, const CompiledStep& step,
                                     const OSEvent& event) {
  auto visit = [&](const std::vector<Entry>& list) {
    for (const Entry& entry : list) {
      Partial& p = slab_[entry.id];
      // A partial listed under pids 40 and 7 turns up twice for an event carrying both; the epoch
      // mark lets it be tested once.
      if (p.visit_epoch == epoch_) continue;
      p.visit_epoch = epoch_;
      // Advancing is left for later, because unindexing a partial here would reorder the list
      // being walked. Putting seq first makes the pairs sort by creation.
      if (dynamic_predicates_hold(step, event, p)) advancing_.emplace_back(p.seq, entry.id);
    }
  };
  switch (step.kind) {
    case IndexKind::UNKEYED:
      visit(bucket.unkeyed);
      break;
    case IndexKind::BY_PATH:
      if (event.file_path && !event.file_path->empty()) {
        auto it = bucket.by_path.find(std::string_view(*event.file_path));
        if (it != bucket.by_path.end()) visit(it->second);
      }
      break;
    case IndexKind::BY_PID: {
      auto lookup = [&](std::int64_t pid) {
        auto it = bucket.by_pid.find(pid);
        if (it != bucket.by_pid.end()) visit(it->second);
      };
      // Own pid and ancestors are looked up just as they were indexed, so one pid in common is
      // enough to make a partial a candidate.
      lookup(event.pid);
      for (std::int64_t pid : event.lineage) lookup(pid);
      break;
    }
    default:
      break;
  }
}

}  // namespace bastrel::detector
