/*
 * Matches a stream of OS events, one at a time, against chains of steps and returns the chains
 * each event completes. Construction compiles the chain definitions into flat step tables with
 * shared patterns, and the tables must exist before the first event. ingest() buffers an event,
 * advances the partial matches waiting for it, then starts new ones. A finished partial goes
 * through build_match(), which attaches context and a verdict, and finish(), which drops
 * suppressed and repeated matches. Expiry, limits and deduplication are given the event's own
 * timestamp, never the wall clock.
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

// Dereferences every pointer, so the list must hold no null; ingest() turns null events away
// before they can reach a match.
base::Json events_to_list(const std::vector<OSEventPtr>& events) {
  base::Json list = base::Json::array();
  for (const OSEventPtr& e : events) list.push_back(e->to_dict());
  return list;
}

// The engine's own types, shared by its files (engine_parts.h).
using namespace engine_detail;  // NOLINT(google-build-using-namespace)

}  // namespace

// ---- ChainMatch --------------------------------------------------------------

base::Json ChainMatch::to_dict() const {
  base::Json d = base::Json::object();
  d["chain_id"] = chain_id;
  d["chain_name"] = chain_name;
  d["description"] = description;
  d["physics_violation"] = physics_violation;
  d["severity"] = severity;
  // The flag is copied from the completing event by ingest(), after build_match() has returned.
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

// The partial limit is raised to at least 1, so a configured 0 still leaves room for one partial
// per chain. A bad chain or pattern throws from compile_chains(), so no half-compiled engine can
// be used.
ChainEngine::ChainEngine(std::vector<ChainDefinition> chains, EngineOptions options)
    : chains_(std::move(chains)),
      buffer_(options.buffer_max_age_seconds),
      dedup_window_(options.dedup_window_seconds),
      max_partials_per_chain_(std::max<std::size_t>(1, options.max_partials_per_chain)),
      classifier_(std::move(options.classifier)) {
  // The flag records that the built-in classifier is in use; build_match() needs it to decide
  // whether a chain's own known_good list applies.
  if (!classifier_) {
    custom_classifier_ = false;
    classifier_ = [](std::span<const OSEventPtr> events) { return classify(events); };
  }
  compile_chains();
}

ChainEngine::~ChainEngine() = default;

// Matching ignores case. A pattern that does not compile is reported through ok() on the result,
// which intern_pattern() checks.
std::shared_ptr<const base::Regex> compile_step_pattern(std::string_view pattern) {
  // Step patterns are only searched, so their word boundaries can be made
  // Unicode's where that is exact.
  return base::Regex::compile(base::search_word_boundaries(pattern), base::kIgnoreCase);
}

// Returns the index of the pattern in patterns_, compiling each distinct text once however many
// steps use it. The chain, step and field serve the error message alone, so a shared pattern is
// not tied to the step that first named it.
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

// Flattens all chains into steps_ and builds the lookup tables that ingest() uses. Order matters:
// ids follow library order, and the per-step arrays can be sized only once every step has been
// added.
void ChainEngine::compile_chains() {
  // Both tables are indexed by the event type's numeric value, so those values must stay below the
  // size of ALL_EVENT_TYPES.
  buckets_by_type_.assign(ALL_EVENT_TYPES.size(), {});
  first_steps_by_type_.assign(ALL_EVENT_TYPES.size(), {});
  chain_state_.resize(chains_.size());
  std::map<std::string, int, std::less<>> chain_keys;

  for (std::size_t c = 0; c < chains_.size(); ++c) {
    const ChainDefinition& chain = chains_[c];
    if (chain.steps.empty()) {
      throw std::invalid_argument("ChainDefinition " + chain.chain_id + " has no steps");
    }
    // Chains that share a chain_id share one key, and so one deduplication window per root pid.
    // Ids A, B, A give keys 0, 1, 0, because emplace keeps the first entry.
    auto [key_it, inserted] =
        chain_keys.emplace(chain.chain_id, static_cast<int>(chain_keys.size()));
    (void)inserted;
    chain_keys_.push_back(key_it->second);

    std::vector<std::uint32_t> ids;
    for (std::size_t s = 0; s < chain.steps.size(); ++s) {
      const ChainStep& src = chain.steps[s];
      CompiledStep step;
      step.type = src.event_type;
      // An empty pattern counts as absent and adds no predicate, so it neither matches everything
      // nor, when negated, rejects everything.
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
      // A step is indexed one way only, and a path pivot wins: a step with both a path pivot and
      // same_lineage is filed BY_PATH.
      if (step.path_pivot) {
        step.kind = IndexKind::BY_PATH;
      } else if (step.lineage_pivot || step.same_lineage) {
        step.kind = IndexKind::BY_PID;
      } else {
        step.kind = IndexKind::UNKEYED;
      }
      // Step ids run on across chains: a chain of two steps followed by one of three gives ids 0-1
      // and 2-4. chain_steps_ maps a chain and a position in it back to the id.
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
  // Epoch 0 means "not evaluated yet"; ingest() never runs an event under epoch 0.
  step_epoch_.assign(steps_.size(), 0);
  step_result_.assign(steps_.size(), 0);
}

// ---- Matches -----------------------------------------------------------------

ChainMatch ChainEngine::build_match(const Partial& partial, double completed_at) {
  // Needs at least one matched event, because the root pid is that of the first one.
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
  // Precursors are read from the buffer when the chain completes, not when it starts, and for
  // critical chains alone.
  if (chain.severity == SEVERITY_CRITICAL) {
    m.precursor_events =
        buffer_.events_between(partial.started_at - PRECURSOR_WINDOW_SECONDS, partial.started_at);
  }
  m.enforcement = chain.enforcement;
  try {
    const std::span<const OSEventPtr> events(m.matched_events);
    // A classifier supplied by the caller takes precedence over the chain's known_good list, which
    // is used only with the built-in one.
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
    // A failing classifier must not lose the match: with a PASS verdict it still goes on to
    // finish(), where deduplication alone can drop it.
    log().warn("defensive_context.classify failed: {}", e.what());
    m.defensive_context = DefensiveContext{DefensiveVerdict::PASS, {}, true};
  } catch (...) {
    log().warn("defensive_context.classify failed: {}", "unknown error");
    m.defensive_context = DefensiveContext{DefensiveVerdict::PASS, {}, true};
  }
  return m;
}

// The HARD_SUPPRESS test comes before the deduplication record, so a suppressed match does not
// open a window that would hide a later real one. A SOFT_SUPPRESS match is still returned.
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

// The window runs from the last match that was emitted; suppressed repeats do not extend it. With
// a window of 300 and an emit at 1000, a match at 1299 is dropped and one at 1300 passes.
bool ChainEngine::is_dedup_suppressed(const ChainMatch& match, int chain_key) const {
  auto it = emitted_.find(DedupKey{chain_key, match.root_pid});
  if (it == emitted_.end()) return false;
  return match.completed_at - it->second < dedup_window_;
}

void ChainEngine::record_emit(const ChainMatch& match, int chain_key) {
  const DedupKey key{chain_key, match.root_pid};
  auto [it, inserted] = emitted_.try_emplace(key, match.completed_at);
  // emitted_ and emitted_by_time_ must describe the same entries. If the old time stayed in the
  // ordered set, prune_dedup() would later meet it and erase the newer record for this key.
  if (!inserted) {
    emitted_by_time_.erase({it->second, key.first, key.second});
    it->second = match.completed_at;
  }
  emitted_by_time_.emplace(match.completed_at, key.first, key.second);
}

// Does nothing until the table reaches the threshold, then removes entries from the oldest on and
// stops at the first still inside the window. Entries older than the cutoff could no longer
// suppress a match at this time.
void ChainEngine::prune_dedup(double now) {
  if (emitted_.size() < DEDUP_PRUNE_THRESHOLD) return;
  const double cutoff = now - dedup_window_;
  while (!emitted_by_time_.empty()) {
    const auto& [t, chain_key, pid] = *emitted_by_time_.begin();
    if (!(t < cutoff)) break;
    // The key parts are references into the set's first element, so the map entry has to go before
    // that element is erased.
    emitted_.erase(DedupKey{chain_key, pid});
    emitted_by_time_.erase(emitted_by_time_.begin());
  }
}

// ---- ingest ------------------------------------------------------------------

std::vector<ChainMatch> ChainEngine::ingest(OSEvent event) {
  return ingest(std::make_shared<const OSEvent>(std::move(event)));
}

// A null event returns an empty result and changes no state.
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
  // The limit is checked between events only, so a single event may take the cache above it.
  if (text_cache_.size() > kMaxCachedTexts) text_cache_.clear();
  EventView view;
  view.event = &event;
  // Tests a step's static predicates at most once per event and remembers the result under the
  // current epoch. A step met both as a waiting step and as a chain's first step is not evaluated
  // twice.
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
      // The empty-bucket test comes first, so patterns are not run for a step that no partial is
      // waiting for.
      if (bucket.count == 0 || !step_holds(step_id)) continue;
      collect_candidates(bucket, steps_[step_id], event);
    }
    // Oldest partial first, as the order of completions depends on it.
    std::sort(advancing_.begin(), advancing_.end());
    // Candidates were all gathered before any partial moves, so a partial put back in an index
    // here is not advanced again by the same event.
    for (const auto& [seq, id] : advancing_) {
      Partial& p = slab_[id];
      const CompiledStep& step =
          steps_[chain_steps_[p.chain][static_cast<std::size_t>(p.next_step)]];
      // Buckets are kept per step, so the partial leaves its present one before next_step changes
      // and is indexed again afterwards.
      unindex_partial(id);
      p.matched.push_back(event_ptr);
      // With repeat 3, the first two hits leave the count at 1 and 2 and the partial waits on the
      // same step. The third resets the count to 0, ready for a later repeating step, and moves
      // on.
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
      // The chain index and the match are taken from the partial before kill_partial() gives up
      // its slot.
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
    // The partial stays on step 0 with one hit counted, and later events complete the repeat in
    // the loop above. This must precede the one-step case, or a single repeating step would
    // complete on its first event.
    if (step.repeat > 1) {
      new_partial(c, event_ptr, 0, 1);
      enforce_limit(c, now);
      continue;
    }
    // A one-step chain completes at once from a local partial and never takes a slot or counts
    // towards the limit.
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

// Lists live partials in order of their sequence numbers, since slab position does not give that
// order. Each result is built with a pointer into chains_, so it must not be used after the engine
// is gone.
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
