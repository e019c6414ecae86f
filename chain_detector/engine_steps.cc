/*
 * Decides whether an event satisfies one step of a chain. The work is split by what a test reads:
 * static_predicates_hold looks at the event's own fields and port, while dynamic_predicates_hold
 * compares the event with those a partial has already matched. The static half sends its pattern
 * tests through search, which remembers answers as bits, in the EventView for the current event
 * and in text_cache_ across events. A slot in the view therefore has to stand for one text and be
 * null when a new event begins.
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

// The engine's own types, shared by its files (engine_parts.h).
using namespace engine_detail;  // NOLINT(google-build-using-namespace)

}  // namespace

// ---- Step tests --------------------------------------------------------------

// Results are kept per event in *slot; a text is admitted to the cache kept
// across events only when it is seen a second time, so texts that never
// repeat (the addresses of a connection flood) do not churn it.
bool ChainEngine::search(int pattern_id, std::string_view text, TextResults** slot,
                         TextResults* local) {
  const base::Regex& re = *patterns_[static_cast<std::size_t>(pattern_id)];
  // The answers are bits of a 64-bit word, so the shift below needs a pattern_id under 64. Ids
  // past the bound and overlong texts are searched afresh.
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
      // One hash is kept per bucket, so two texts that alternate in a bucket displace each other
      // and neither is admitted. A chance hash match merely admits a text early, because the cache
      // is keyed by the text itself.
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
  // The known bit tells an untested pattern from one tested without a match; value holds 0 for
  // both.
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
        // The first five locals serve the fixed fields, so the first extra key takes local[5].
        // Once the slots are used up, the answer stays in scratch and is gone after this
        // predicate.
        if (slot == &scratch && view.extra_used < EventView::kExtraSlots) {
          view.extra_keys[view.extra_used] = p.extra_key;
          local = &view.local[5 + view.extra_used];
          slot = &view.extra[view.extra_used++];
        }
        break;
      }
    }
    // A missing optional field was read as empty text, so a negated pattern holds on it unless the
    // pattern matches the empty string.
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
  // The partial must already hold an event, since back() is taken before any test.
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
  // The delay runs from the last matched event, not from the partial's start. A late event gives a
  // negative delta: -3 passes a min_delay of -5 but not one of 0.
  const double delta = event.timestamp - prev.timestamp;
  if (delta < step.min_delay || delta > step.max_delay) return false;
  return true;
}

}  // namespace bastrel::detector
