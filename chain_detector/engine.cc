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

namespace bastrel::detector {

namespace {

base::Logger& log() { return base::detector_logger("engine"); }

constexpr std::uint32_t kNone = 0xffffffffu;
// Texts longer than this are searched directly rather than cached.
constexpr std::size_t kMaxCachedTextLength = 256;
// The regex result cache is emptied when it grows beyond this many texts.
constexpr std::size_t kMaxCachedTexts = 50000;
constexpr int kCachedPatterns = 64;

enum class Field : std::uint8_t { NAME, CMDLINE, PATH, REMOTE_IP, DNS_HOST, EXTRA };

struct Predicate {
  Field field;
  std::string extra_key;  // for Field::EXTRA
  int pattern;
  bool negate;
};

// How the partials waiting at a step are found for an event.
enum class IndexKind : std::uint8_t {
  NONE,     // not indexed (dead, or between steps)
  UNKEYED,  // every event of the step's kind meets it
  BY_PATH,  // keyed by the pivot path it must equal
  BY_PID,   // keyed by the pids of the event it must share lineage with
  STUCK,    // its pivot can never hold: no event can advance it
};

struct Entry {
  std::uint32_t id;
  std::uint32_t slot;
};

struct HeapEntry {
  double started_at;
  std::uint64_t seq;
  std::uint32_t id;
};

// Min-heap on started_at.
bool heap_after(const HeapEntry& a, const HeapEntry& b) { return a.started_at > b.started_at; }

base::Json events_to_list(const std::vector<OSEventPtr>& events) {
  base::Json list = base::Json::array();
  for (const OSEventPtr& e : events) list.push_back(e->to_dict());
  return list;
}

}  // namespace

struct ChainEngine::CompiledStep {
  EventType type = EventType::PROCESS_SPAWN;
  std::vector<Predicate> predicates;
  std::optional<std::vector<std::int64_t>> ports;
  std::optional<int> path_pivot;
  std::optional<int> lineage_pivot;
  double min_delay = 0.0;
  double max_delay = 600.0;
  bool same_lineage = true;
  int repeat = 1;
  IndexKind kind = IndexKind::UNKEYED;
};

struct ChainEngine::Bucket {
  std::size_t count = 0;  // partials indexed here
  std::vector<Entry> unkeyed;
  std::unordered_map<std::string, std::vector<Entry>, StringHash, std::equal_to<>> by_path;
  std::unordered_map<std::int64_t, std::vector<Entry>> by_pid;
};

struct ChainEngine::Partial {
  std::uint64_t seq = 0;
  std::uint32_t chain = 0;
  int next_step = 0;
  int repeat_count = 0;
  double started_at = 0.0;
  std::vector<OSEventPtr> matched;
  bool alive = false;
  std::uint32_t visit_epoch = 0;
  // Where it is indexed.
  std::uint32_t bucket = kNone;
  IndexKind kind = IndexKind::NONE;
  std::vector<std::int64_t> pid_keys;
  std::vector<std::uint32_t> positions;  // per slot: position in its list
};

// While a chain's partials were created in order of their start times (the
// usual case: events arrive in time order), the creation order is also the
// expiry order. Once a partial starts earlier than the one created before
// it, expiry uses a min-heap on started_at until the chain has no partials.
struct ChainEngine::ChainState {
  std::size_t live = 0;
  std::deque<std::pair<std::uint64_t, std::uint32_t>> order;  // creation order
  bool heap_mode = false;
  double last_start = 0.0;  // started_at of the last partial created
  std::vector<HeapEntry> heap;
};

struct ChainEngine::EventView {
  const OSEvent* event = nullptr;
  TextResults* fixed[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
  static constexpr int kExtraSlots = 4;
  std::string_view extra_keys[kExtraSlots];
  TextResults* extra[kExtraSlots] = {nullptr, nullptr, nullptr, nullptr};
  int extra_used = 0;
  // Results for texts not in the cache: the fixed fields, then the extra keys.
  TextResults local[5 + kExtraSlots];
};

// ---- ChainMatch --------------------------------------------------------------

base::Json ChainMatch::to_dict() const {
  base::Json d = base::Json::object();
  d["chain_id"] = chain_id;
  d["chain_name"] = chain_name;
  d["description"] = description;
  d["physics_violation"] = physics_violation;
  d["severity"] = severity;
  d["completed_at"] = timestamp_json(completed_at, completed_at_is_int);
  d["root_pid"] = root_pid;
  d["matched_events"] = events_to_list(matched_events);
  d["defensive_context"] = defensive_context ? defensive_context->to_dict() : base::Json(nullptr);
  d["precursor_events"] = events_to_list(precursor_events);
  return d;
}

// ---- Construction ------------------------------------------------------------

ChainEngine::ChainEngine(std::vector<ChainDefinition> chains, double buffer_max_age_seconds,
                         double dedup_window_seconds)
    : ChainEngine(std::move(chains), EngineOptions{.buffer_max_age_seconds = buffer_max_age_seconds,
                                                   .dedup_window_seconds = dedup_window_seconds}) {}

ChainEngine::ChainEngine(std::vector<ChainDefinition> chains, EngineOptions options)
    : chains_(std::move(chains)),
      buffer_(options.buffer_max_age_seconds),
      dedup_window_(options.dedup_window_seconds),
      max_partials_per_chain_(std::max<std::size_t>(1, options.max_partials_per_chain)),
      classifier_(std::move(options.classifier)) {
  if (!classifier_) {
    custom_classifier_ = false;
    classifier_ = [](std::span<const OSEventPtr> events) { return classify(events); };
  }
  compile_chains();
}

ChainEngine::~ChainEngine() = default;

std::shared_ptr<const base::Regex> compile_step_pattern(std::string_view pattern) {
  // Step patterns are only searched, so their word boundaries can be made
  // Unicode's where that is exact.
  return base::Regex::compile(base::search_word_boundaries(pattern), base::kIgnoreCase);
}

int ChainEngine::intern_pattern(const std::string& pattern, std::size_t chain, std::size_t step,
                                const char* field) {
  auto it = pattern_ids_.find(pattern);
  if (it != pattern_ids_.end()) return it->second;
  auto re = compile_step_pattern(pattern);
  if (!re->ok()) {
    throw std::invalid_argument("chain " + chains_[chain].chain_id + " step " +
                                std::to_string(step) + ": invalid " + field + " pattern \"" +
                                pattern + "\": " + re->error());
  }
  const int id = static_cast<int>(patterns_.size());
  patterns_.push_back(std::move(re));
  pattern_ids_.emplace(pattern, id);
  return id;
}

void ChainEngine::compile_chains() {
  buckets_by_type_.assign(ALL_EVENT_TYPES.size(), {});
  first_steps_by_type_.assign(ALL_EVENT_TYPES.size(), {});
  chain_state_.resize(chains_.size());
  std::map<std::string, int, std::less<>> chain_keys;

  for (std::size_t c = 0; c < chains_.size(); ++c) {
    const ChainDefinition& chain = chains_[c];
    if (chain.steps.empty()) {
      throw std::invalid_argument("ChainDefinition " + chain.chain_id + " has no steps");
    }
    auto [key_it, inserted] =
        chain_keys.emplace(chain.chain_id, static_cast<int>(chain_keys.size()));
    (void)inserted;
    chain_keys_.push_back(key_it->second);

    std::vector<std::uint32_t> ids;
    for (std::size_t s = 0; s < chain.steps.size(); ++s) {
      const ChainStep& src = chain.steps[s];
      CompiledStep step;
      step.type = src.event_type;
      auto add = [&](const std::optional<std::string>& pattern, Field field, bool negate,
                     const char* name, std::string extra_key = {}) {
        if (!pattern || pattern->empty()) return;
        step.predicates.push_back(
            Predicate{field, std::move(extra_key), intern_pattern(*pattern, c, s, name), negate});
      };
      add(src.process_match, Field::NAME, false, "process_match");
      add(src.process_not_match, Field::NAME, true, "process_not_match");
      add(src.cmdline_match, Field::CMDLINE, false, "cmdline_match");
      add(src.path_match, Field::PATH, false, "path_match");
      add(src.remote_ip_match, Field::REMOTE_IP, false, "remote_ip_match");
      add(src.remote_ip_not_match, Field::REMOTE_IP, true, "remote_ip_not_match");
      add(src.dns_host_match, Field::DNS_HOST, false, "dns_host_match");
      add(src.parent_name_match, Field::EXTRA, false, "parent_name_match", "parent_name");
      if (src.extra_match) {
        for (const auto& [key, pattern] : *src.extra_match) {
          add(pattern, Field::EXTRA, false, "extra_match", key);
        }
      }
      // The negative forms of chain files come last: the library's steps set
      // none of them, so its patterns keep their ids and their cache slots.
      add(src.cmdline_not_match, Field::CMDLINE, true, "cmdline_not_match");
      add(src.path_not_match, Field::PATH, true, "path_not_match");
      add(src.dns_host_not_match, Field::DNS_HOST, true, "dns_host_not_match");
      add(src.parent_name_not_match, Field::EXTRA, true, "parent_name_not_match", "parent_name");
      if (src.extra_not_match) {
        for (const auto& [key, pattern] : *src.extra_not_match) {
          add(pattern, Field::EXTRA, true, "extra_not_match", key);
        }
      }
      if (src.remote_port_in) {
        step.ports.emplace(src.remote_port_in->begin(), src.remote_port_in->end());
      }
      step.path_pivot = src.path_must_match_step;
      step.lineage_pivot = src.lineage_must_match_step;
      step.min_delay = src.min_delay_seconds;
      step.max_delay = src.max_delay_seconds;
      step.same_lineage = src.must_be_same_lineage;
      step.repeat = src.min_repeat_count;
      if (step.path_pivot) {
        step.kind = IndexKind::BY_PATH;
      } else if (step.lineage_pivot || step.same_lineage) {
        step.kind = IndexKind::BY_PID;
      } else {
        step.kind = IndexKind::UNKEYED;
      }
      const auto id = static_cast<std::uint32_t>(steps_.size());
      ids.push_back(id);
      buckets_by_type_[static_cast<std::size_t>(step.type)].push_back(id);
      if (s == 0) {
        first_steps_by_type_[static_cast<std::size_t>(step.type)].push_back(
            static_cast<std::uint32_t>(c));
      }
      steps_.push_back(std::move(step));
    }
    chain_steps_.push_back(std::move(ids));
  }
  buckets_.resize(steps_.size());
  step_epoch_.assign(steps_.size(), 0);
  step_result_.assign(steps_.size(), 0);
}

// ---- Step tests --------------------------------------------------------------

// Results are kept per event in *slot; a text is admitted to the cache kept
// across events only when it is seen a second time, so texts that never
// repeat (the addresses of a connection flood) do not churn it.
bool ChainEngine::search(int pattern_id, std::string_view text, TextResults** slot,
                         TextResults* local) {
  const base::Regex& re = *patterns_[static_cast<std::size_t>(pattern_id)];
  if (pattern_id >= kCachedPatterns || text.size() > kMaxCachedTextLength) {
    return re.search(text);
  }
  if (*slot == nullptr) {
    auto it = text_cache_.find(text);
    if (it != text_cache_.end()) {
      *slot = &it->second;
    } else {
      const std::size_t hash = StringHash{}(text);
      std::size_t& seen = seen_texts_[hash % seen_texts_.size()];
      if (seen == hash) {
        *slot = &text_cache_.emplace(std::string(text), TextResults{}).first->second;
      } else {
        seen = hash;
        *local = TextResults{};
        *slot = local;
      }
    }
  }
  const std::uint64_t bit = std::uint64_t{1} << pattern_id;
  if (((*slot)->known & bit) == 0) {
    (*slot)->known |= bit;
    if (re.search(text)) (*slot)->value |= bit;
  }
  return ((*slot)->value & bit) != 0;
}

// Tests 2 to 11 of a step: those that depend on the event alone.
bool ChainEngine::static_predicates_hold(const CompiledStep& step, EventView& view) {
  const OSEvent& e = *view.event;
  for (const Predicate& p : step.predicates) {
    std::string_view text;
    TextResults** slot = nullptr;
    TextResults* local = nullptr;
    TextResults* scratch = nullptr;
    TextResults scratch_results;
    switch (p.field) {
      case Field::NAME:
        text = e.process_name;
        slot = &view.fixed[0];
        local = &view.local[0];
        break;
      case Field::CMDLINE:
        text = e.process_cmdline;
        slot = &view.fixed[1];
        local = &view.local[1];
        break;
      case Field::PATH:
        text = e.file_path ? std::string_view(*e.file_path) : std::string_view();
        slot = &view.fixed[2];
        local = &view.local[2];
        break;
      case Field::REMOTE_IP:
        text = e.remote_ip ? std::string_view(*e.remote_ip) : std::string_view();
        slot = &view.fixed[3];
        local = &view.local[3];
        break;
      case Field::DNS_HOST:
        text = e.dns_host ? std::string_view(*e.dns_host) : std::string_view();
        slot = &view.fixed[4];
        local = &view.local[4];
        break;
      case Field::EXTRA: {
        text = e.extra.get(p.extra_key);
        slot = &scratch;
        local = &scratch_results;
        for (int i = 0; i < view.extra_used; ++i) {
          if (view.extra_keys[i] == p.extra_key) {
            slot = &view.extra[i];
            local = &view.local[5 + i];
          }
        }
        if (slot == &scratch && view.extra_used < EventView::kExtraSlots) {
          view.extra_keys[view.extra_used] = p.extra_key;
          local = &view.local[5 + view.extra_used];
          slot = &view.extra[view.extra_used++];
        }
        break;
      }
    }
    if (search(p.pattern, text, slot, local) == p.negate) return false;
  }
  if (step.ports) {
    if (!e.remote_port) return false;
    if (std::find(step.ports->begin(), step.ports->end(), *e.remote_port) == step.ports->end()) {
      return false;
    }
  }
  return true;
}

// Tests 12 to 14 of a step: those that depend on the partial's matched events.
bool ChainEngine::dynamic_predicates_hold(const CompiledStep& step, const OSEvent& event,
                                          const Partial& partial) const {
  const auto& matched = partial.matched;
  const OSEvent& prev = *matched.back();
  const auto in_range = [&](int i) {
    return i >= 0 && static_cast<std::size_t>(i) < matched.size();
  };
  if (step.path_pivot) {
    const int i = *step.path_pivot;
    if (!in_range(i)) return false;
    const auto& ref = matched[static_cast<std::size_t>(i)]->file_path;
    if (!ref || ref->empty()) return false;
    if (!event.file_path || *event.file_path != *ref) return false;
  }
  if (step.lineage_pivot) {
    const int i = *step.lineage_pivot;
    if (!in_range(i)) return false;
    if (!event.shares_lineage(*matched[static_cast<std::size_t>(i)])) return false;
  } else if (step.same_lineage) {
    if (!event.shares_lineage(prev)) return false;
  }
  const double delta = event.timestamp - prev.timestamp;
  if (delta < step.min_delay || delta > step.max_delay) return false;
  return true;
}

// ---- Index of partials -------------------------------------------------------

void ChainEngine::index_partial(std::uint32_t id) {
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
  if (step.lineage_pivot && !in_range(step.lineage_pivot)) kind = IndexKind::STUCK;
  if (kind == IndexKind::BY_PATH) {
    if (!in_range(step.path_pivot)) {
      kind = IndexKind::STUCK;
    } else {
      const auto& path = matched[static_cast<std::size_t>(*step.path_pivot)]->file_path;
      if (!path || path->empty()) kind = IndexKind::STUCK;
    }
  } else if (kind == IndexKind::BY_PID) {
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
  if (state.live == 0) {
    state.order.clear();
    state.heap.clear();
    state.heap_mode = false;
  }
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
      return !slab_[id].alive || slab_[id].seq != seq;
    };
    if (state.heap_mode) {
      while (!heap.empty()) {
        const HeapEntry top = heap.front();
        const bool stale = is_stale(top.seq, top.id);
        if (!stale && !(now - top.started_at > window)) break;
        std::pop_heap(heap.begin(), heap.end(), heap_after);
        heap.pop_back();
        if (!stale) kill_partial(top.id);
      }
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
  while (state.live > max_partials_per_chain_ && !state.order.empty()) {
    const auto [seq, id] = state.order.front();
    state.order.pop_front();
    if (!slab_[id].alive || slab_[id].seq != seq) continue;
    kill_partial(id);
    ++dropped_partials_;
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
      if (p.visit_epoch == epoch_) continue;
      p.visit_epoch = epoch_;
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
      lookup(event.pid);
      for (std::int64_t pid : event.lineage) lookup(pid);
      break;
    }
    default:
      break;
  }
}

// ---- Matches -----------------------------------------------------------------

ChainMatch ChainEngine::build_match(const Partial& partial, double completed_at) {
  const ChainDefinition& chain = chains_[partial.chain];
  ChainMatch m;
  m.chain_id = chain.chain_id;
  m.chain_name = chain.name;
  m.description = chain.description;
  m.physics_violation = chain.physics_violation;
  m.severity = chain.severity;
  m.matched_events = partial.matched;
  m.completed_at = completed_at;
  m.root_pid = partial.matched.front()->pid;
  if (chain.severity == SEVERITY_CRITICAL) {
    m.precursor_events =
        buffer_.events_between(partial.started_at - PRECURSOR_WINDOW_SECONDS, partial.started_at);
  }
  m.enforcement = chain.enforcement;
  try {
    const std::span<const OSEventPtr> events(m.matched_events);
    m.defensive_context = chain.known_good && !custom_classifier_
                              ? classify(events, *chain.known_good)
                              : classifier_(events);
    const DefensiveContext& ctx = *m.defensive_context;
    if (ctx.verdict == DefensiveVerdict::HARD_SUPPRESS) {
      log().info("chain HARD_SUPPRESSED chain={} root_pid={} signals={}", m.chain_id, m.root_pid,
                 base::py_repr_list(ctx.signals));
    } else if (ctx.verdict == DefensiveVerdict::SOFT_SUPPRESS) {
      log().info(
          "chain SOFT_SUPPRESSED (alert only, enforce-unsafe) chain={} root_pid={} signals={}",
          m.chain_id, m.root_pid, base::py_repr_list(ctx.signals));
    }
  } catch (const std::exception& e) {
    log().warn("defensive_context.classify failed: {}", e.what());
    m.defensive_context = DefensiveContext{DefensiveVerdict::PASS, {}, true};
  } catch (...) {
    log().warn("defensive_context.classify failed: {}", "unknown error");
    m.defensive_context = DefensiveContext{DefensiveVerdict::PASS, {}, true};
  }
  return m;
}

void ChainEngine::finish(ChainMatch match, std::size_t chain, std::vector<ChainMatch>& out) {
  const int key = chain_keys_[chain];
  if (match.defensive_context &&
      match.defensive_context->verdict == DefensiveVerdict::HARD_SUPPRESS) {
    return;
  }
  if (is_dedup_suppressed(match, key)) return;
  record_emit(match, key);
  out.push_back(std::move(match));
}

bool ChainEngine::is_dedup_suppressed(const ChainMatch& match, int chain_key) const {
  auto it = emitted_.find(DedupKey{chain_key, match.root_pid});
  if (it == emitted_.end()) return false;
  return match.completed_at - it->second < dedup_window_;
}

void ChainEngine::record_emit(const ChainMatch& match, int chain_key) {
  const DedupKey key{chain_key, match.root_pid};
  auto [it, inserted] = emitted_.try_emplace(key, match.completed_at);
  if (!inserted) {
    emitted_by_time_.erase({it->second, key.first, key.second});
    it->second = match.completed_at;
  }
  emitted_by_time_.emplace(match.completed_at, key.first, key.second);
}

void ChainEngine::prune_dedup(double now) {
  if (emitted_.size() < DEDUP_PRUNE_THRESHOLD) return;
  const double cutoff = now - dedup_window_;
  while (!emitted_by_time_.empty()) {
    const auto& [t, chain_key, pid] = *emitted_by_time_.begin();
    if (!(t < cutoff)) break;
    emitted_.erase(DedupKey{chain_key, pid});
    emitted_by_time_.erase(emitted_by_time_.begin());
  }
}

// ---- ingest ------------------------------------------------------------------

std::vector<ChainMatch> ChainEngine::ingest(OSEvent event) {
  return ingest(std::make_shared<const OSEvent>(std::move(event)));
}

std::vector<ChainMatch> ChainEngine::ingest(OSEventPtr event_ptr) {
  if (!event_ptr) return {};
  const OSEvent& event = *event_ptr;
  const double now = event.timestamp;
  buffer_.append(event_ptr);

  if (++epoch_ == 0) {
    // The epoch wrapped: forget every stamp so none is mistaken for this event.
    std::fill(step_epoch_.begin(), step_epoch_.end(), 0);
    for (Partial& p : slab_) p.visit_epoch = 0;
    epoch_ = 1;
  }
  if (text_cache_.size() > kMaxCachedTexts) text_cache_.clear();
  EventView view;
  view.event = &event;
  auto step_holds = [&](std::uint32_t step_id) {
    if (step_epoch_[step_id] != epoch_) {
      step_epoch_[step_id] = epoch_;
      step_result_[step_id] = static_predicates_hold(steps_[step_id], view) ? 1 : 0;
    }
    return step_result_[step_id] != 0;
  };

  std::vector<ChainMatch> out;

  // Existing partials: drop the expired ones, then test the event against
  // those waiting for a step of its kind.
  if (live_partials_ > 0) {
    expire_partials(now);
    advancing_.clear();
    for (std::uint32_t step_id : buckets_by_type_[static_cast<std::size_t>(event.event_type)]) {
      Bucket& bucket = buckets_[step_id];
      if (bucket.count == 0 || !step_holds(step_id)) continue;
      collect_candidates(bucket, steps_[step_id], event);
    }
    // Oldest partial first, as the order of completions depends on it.
    std::sort(advancing_.begin(), advancing_.end());
    for (const auto& [seq, id] : advancing_) {
      Partial& p = slab_[id];
      const CompiledStep& step =
          steps_[chain_steps_[p.chain][static_cast<std::size_t>(p.next_step)]];
      unindex_partial(id);
      p.matched.push_back(event_ptr);
      if (step.repeat > 1) {
        ++p.repeat_count;
        if (p.repeat_count < step.repeat) {
          index_partial(id);
          continue;
        }
        p.repeat_count = 0;
      }
      ++p.next_step;
      if (static_cast<std::size_t>(p.next_step) < chain_steps_[p.chain].size()) {
        index_partial(id);
        continue;
      }
      const std::size_t chain = p.chain;
      ChainMatch m = build_match(p, now);
      m.completed_at_is_int = event.timestamp_is_int;
      kill_partial(id);
      finish(std::move(m), chain, out);
    }
  }

  // New partials, in library order.
  for (std::uint32_t c : first_steps_by_type_[static_cast<std::size_t>(event.event_type)]) {
    const std::uint32_t first = chain_steps_[c][0];
    if (!step_holds(first)) continue;
    const CompiledStep& step = steps_[first];
    if (step.repeat > 1) {
      new_partial(c, event_ptr, 0, 1);
      enforce_limit(c, now);
      continue;
    }
    if (chain_steps_[c].size() == 1) {
      Partial single;
      single.chain = c;
      single.started_at = now;
      single.matched.push_back(event_ptr);
      ChainMatch m = build_match(single, now);
      m.completed_at_is_int = event.timestamp_is_int;
      finish(std::move(m), c, out);
      continue;
    }
    new_partial(c, event_ptr, 1, 0);
    enforce_limit(c, now);
  }

  prune_dedup(now);
  return out;
}

std::vector<PartialMatch> ChainEngine::partials() const {
  std::vector<const Partial*> live;
  for (const Partial& p : slab_) {
    if (p.alive) live.push_back(&p);
  }
  std::sort(live.begin(), live.end(),
            [](const Partial* a, const Partial* b) { return a->seq < b->seq; });
  std::vector<PartialMatch> out;
  out.reserve(live.size());
  for (const Partial* p : live) {
    out.push_back(
        PartialMatch{&chains_[p->chain], p->matched, p->next_step, p->started_at, p->repeat_count});
  }
  return out;
}

}  // namespace bastrel::detector
