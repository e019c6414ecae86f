#pragma once
// The streaming chain matcher.
//
// ChainEngine takes the chain library once and then one OSEvent at a time, in
// delivery order, and answers each event with the matches that this very event
// completed: graded by the defensive-context classifier, HARD_SUPPRESS matches
// dropped, and repeats of one chain for one root process within the
// de-duplication window held back. It keeps the recent events in an
// EventBuffer, from which matches of critical chains take their precursors.
//
// Not thread-safe: one caller at a time (the collector serialises ingest()
// under its engine lock). Time comes only from the events.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/pyjson.h"
#include "chain_detector/config.h"
#include "chain_detector/defensive_context.h"
#include "chain_detector/events.h"

namespace bastrel::base {
class Regex;
}

namespace bastrel::detector {

// A chain in progress, as the engine reports it (a snapshot).
struct PartialMatch {
  const ChainDefinition* chain = nullptr;  // owned by the engine
  std::vector<OSEventPtr> matched_events;  // never empty
  int next_step_index = 0;
  double started_at = 0.0;
  int repeat_count = 0;  // counted only while the current step repeats
};

// A completed chain.
struct ChainMatch {
  std::string chain_id;
  std::string chain_name;
  std::string description;
  std::string physics_violation;
  std::string severity;
  std::vector<OSEventPtr> matched_events;
  double completed_at = 0.0;
  bool completed_at_is_int = false;  // the completing event's timestamp was a JSON integer
  std::int64_t root_pid = 0;         // pid of the first matched event
  std::optional<DefensiveContext> defensive_context;
  // For critical chains: buffered events of the 30 s before the first matched event.
  std::vector<OSEventPtr> precursor_events;
  // The chain's enforcement class; not part of the record form.
  std::optional<EnforcementClass> enforcement;

  // {"chain_id", "chain_name", "description", "physics_violation", "severity",
  //  "completed_at", "root_pid", "matched_events", "defensive_context",
  //  "precursor_events"}, in that order.
  base::Json to_dict() const;
};

// Grades the matched events of a completed match. May throw; the engine then
// logs a warning and grades the match PASS.
using Classifier = std::function<DefensiveContext(std::span<const OSEventPtr>)>;

// A step pattern compiled as the engine searches it: case-insensitive, with
// word boundaries made Unicode's where that is exact. Never null; check ok().
std::shared_ptr<const base::Regex> compile_step_pattern(std::string_view pattern);

inline constexpr double PRECURSOR_WINDOW_SECONDS = 30.0;
inline constexpr std::size_t DEFAULT_MAX_PARTIALS_PER_CHAIN = 10000;
inline constexpr std::size_t DEDUP_PRUNE_THRESHOLD = 1000;
// The limit warning is logged at most once per this much event time.
inline constexpr double PARTIAL_LIMIT_WARNING_INTERVAL_SECONDS = 60.0;

struct EngineOptions {
  double buffer_max_age_seconds = DEFAULT_BUFFER_MAX_AGE_SECONDS;
  double dedup_window_seconds = EMIT_DEDUP_WINDOW_SECONDS;
  // Live partial matches kept per chain; beyond it the chain's oldest partial
  // is given up (counted, and a warning logged at most once a minute of event
  // time). At least 1.
  std::size_t max_partials_per_chain = DEFAULT_MAX_PARTIALS_PER_CHAIN;
  // Null means the defensive-context classify(), with each chain's own
  // known_good entries for that chain's matches. A classifier given here
  // grades every match alone.
  Classifier classifier;
};

class ChainEngine {
 public:
  // Compiles every pattern of every step once. Throws std::invalid_argument
  // naming the chain, the step and the field when a pattern is not valid.
  explicit ChainEngine(std::vector<ChainDefinition> chains,
                       double buffer_max_age_seconds = DEFAULT_BUFFER_MAX_AGE_SECONDS,
                       double dedup_window_seconds = EMIT_DEDUP_WINDOW_SECONDS);
  ChainEngine(std::vector<ChainDefinition> chains, EngineOptions options);
  ~ChainEngine();
  ChainEngine(const ChainEngine&) = delete;
  ChainEngine& operator=(const ChainEngine&) = delete;

  // Processes one event; returns the matches it completed that survive
  // grading and de-duplication: first those of existing partials, oldest
  // partial first, then those of one-step chains in library order.
  std::vector<ChainMatch> ingest(OSEventPtr event);
  std::vector<ChainMatch> ingest(OSEvent event);

  const std::vector<ChainDefinition>& chains() const { return chains_; }
  const EventBuffer& buffer() const { return buffer_; }
  // The live partial matches, oldest first.
  std::vector<PartialMatch> partials() const;
  std::size_t partial_count() const { return live_partials_; }
  // Partials given up at the per-chain limit since the engine was built.
  std::uint64_t dropped_partials() const { return dropped_partials_; }
  // Entries of the record of returned matches (chain, root process).
  std::size_t emit_record_size() const { return emitted_.size(); }

 private:
  struct CompiledStep;
  struct Bucket;
  struct Partial;
  struct EventView;
  struct TextResults {
    std::uint64_t known = 0;  // bit per pattern id: result cached
    std::uint64_t value = 0;  // bit per pattern id: the pattern is found
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using DedupKey = std::pair<int, std::int64_t>;  // interned chain_id, root pid

  void compile_chains();
  int intern_pattern(const std::string& pattern, std::size_t chain, std::size_t step,
                     const char* field);

  bool search(int pattern_id, std::string_view text, TextResults** slot, TextResults* local);
  bool static_predicates_hold(const CompiledStep& step, EventView& view);
  bool dynamic_predicates_hold(const CompiledStep& step, const OSEvent& event,
                               const Partial& partial) const;

  void expire_partials(double now);
  void collect_candidates(Bucket& bucket, const CompiledStep& step, const OSEvent& event);
  std::uint32_t new_partial(std::size_t chain, OSEventPtr event, int next_step, int repeat);
  void index_partial(std::uint32_t id);
  void unindex_partial(std::uint32_t id);
  void kill_partial(std::uint32_t id);
  void enforce_limit(std::size_t chain, double now);

  ChainMatch build_match(const Partial& partial, double completed_at);
  void finish(ChainMatch match, std::size_t chain, std::vector<ChainMatch>& out);
  bool is_dedup_suppressed(const ChainMatch& match, int chain_key) const;
  void record_emit(const ChainMatch& match, int chain_key);
  void prune_dedup(double now);

  std::vector<ChainDefinition> chains_;
  EventBuffer buffer_;
  double dedup_window_;
  std::size_t max_partials_per_chain_;
  Classifier classifier_;
  bool custom_classifier_ = true;

  // Compiled form of the library.
  std::vector<std::shared_ptr<const base::Regex>> patterns_;
  std::unordered_map<std::string, int> pattern_ids_;
  std::vector<CompiledStep> steps_;                              // all steps of all chains
  std::vector<std::vector<std::uint32_t>> chain_steps_;          // chain -> step ids
  std::vector<int> chain_keys_;                                  // chain -> interned chain_id
  std::vector<std::vector<std::uint32_t>> buckets_by_type_;      // event type -> bucket ids
  std::vector<std::vector<std::uint32_t>> first_steps_by_type_;  // event type -> chains
  std::vector<Bucket> buckets_;                                  // one per step id

  // Live partial matches: a slab with a free list, ordered by seq. A deque
  // grows in small blocks, without the spare half a doubling vector keeps.
  std::deque<Partial> slab_;
  std::vector<std::uint32_t> free_slots_;
  std::uint64_t next_seq_ = 0;
  std::size_t live_partials_ = 0;
  std::uint64_t dropped_partials_ = 0;
  std::optional<double> last_limit_warning_;
  // Per chain: live count, creation order (for the limit) and a min-heap on
  // started_at (for expiry). Both hold stale entries that are skipped.
  struct ChainState;
  std::vector<ChainState> chain_state_;

  // Per-event scratch.
  std::uint32_t epoch_ = 0;
  std::vector<std::uint32_t> step_epoch_;
  std::vector<std::uint8_t> step_result_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> advancing_;

  // Regex results per distinct field text, for the first 64 patterns, and the
  // hashes of texts seen once (a text enters the cache on its second sighting).
  std::unordered_map<std::string, TextResults, StringHash, std::equal_to<>> text_cache_;
  std::vector<std::size_t> seen_texts_ = std::vector<std::size_t>(8192, 0);

  // chain_id + root pid -> completed_at of the last returned match, and the
  // same entries ordered by time for pruning.
  std::map<DedupKey, double> emitted_;
  std::set<std::tuple<double, int, std::int64_t>> emitted_by_time_;
};

}  // namespace bastrel::detector
