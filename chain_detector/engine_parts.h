#pragma once
// Inside the chain engine, shared by its parts: engine.cc (construction,
// ingest and matches), engine_steps.cc (whether an event meets a step) and
// engine_partials.cc (the partial matches: their index, expiry and limits).
// Not for use outside engine*.cc.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chain_detector/engine.h"

namespace bastrel::detector {
namespace engine_detail {

inline constexpr std::uint32_t kNone = 0xffffffffu;
// Texts longer than this are searched directly rather than cached.
inline constexpr std::size_t kMaxCachedTextLength = 256;
// The regex result cache is emptied when it grows beyond this many texts.
inline constexpr std::size_t kMaxCachedTexts = 50000;
inline constexpr int kCachedPatterns = 64;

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
inline bool heap_after(const HeapEntry& a, const HeapEntry& b) {
  return a.started_at > b.started_at;
}

}  // namespace engine_detail

struct ChainEngine::CompiledStep {
  EventType type = EventType::PROCESS_SPAWN;
  std::vector<engine_detail::Predicate> predicates;
  std::optional<std::vector<std::int64_t>> ports;
  std::optional<int> path_pivot;
  std::optional<int> lineage_pivot;
  double min_delay = 0.0;
  double max_delay = 600.0;
  bool same_lineage = true;
  int repeat = 1;
  engine_detail::IndexKind kind = engine_detail::IndexKind::UNKEYED;
};

struct ChainEngine::Bucket {
  std::size_t count = 0;  // partials indexed here
  std::vector<engine_detail::Entry> unkeyed;
  std::unordered_map<std::string, std::vector<engine_detail::Entry>, StringHash, std::equal_to<>>
      by_path;
  std::unordered_map<std::int64_t, std::vector<engine_detail::Entry>> by_pid;
};

// Members ordered widest first: the engine may hold tens of thousands.
struct ChainEngine::Partial {
  std::uint64_t seq = 0;
  double started_at = 0.0;
  std::vector<OSEventPtr> matched;
  // Where it is indexed: the pid keys, and per slot its position in its list.
  std::vector<std::int64_t> pid_keys;
  std::vector<std::uint32_t> positions;
  std::uint32_t chain = 0;
  int next_step = 0;
  int repeat_count = 0;
  std::uint32_t visit_epoch = 0;
  std::uint32_t bucket = engine_detail::kNone;
  engine_detail::IndexKind kind = engine_detail::IndexKind::NONE;
  bool alive = false;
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
  std::vector<engine_detail::HeapEntry> heap;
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

}  // namespace bastrel::detector
