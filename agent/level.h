#pragma once
// The enforcement levels the reporting server sets for a host, in the words
// the server uses, and how a reply of its arm-state endpoint names one.

#include <string_view>

#include "base/pyjson.h"

namespace bastrel::agent {

enum class Level { kMonitor, kAnnihilation, kAll };
std::string_view level_text(Level level);  // "monitor", "annihilation", "all"

// The level a reply of the arm-state endpoint asks for: "level" when it is
// exactly one of the three words, else "annihilation" when "armed" holds a
// true value (true, a non-zero number, a non-empty text, list or object) and
// "monitor" otherwise. `reply` must be a JSON object.
Level level_from_reply(const base::Json& reply);

}  // namespace bastrel::agent
