/*
 * Converts between enforcement levels and the server's words. A recognised "level" text decides
 * alone, so {"level": "monitor", "armed": true} yields kMonitor; a missing or unrecognised one
 * leaves the choice to "armed", which can never yield kAll.
 */
#include "agent/level.h"

#include <string>

namespace bastrel::agent {

std::string_view level_text(Level level) {
  switch (level) {
    case Level::kAnnihilation:
      return "annihilation";
    case Level::kAll:
      return "all";
    case Level::kMonitor:
      break;
  }
  return "monitor";
}

Level level_from_reply(const base::Json& reply) {
  if (auto it = reply.find("level"); it != reply.end() && it->is_string()) {
    const auto& word = it->get_ref<const std::string&>();
    if (word == "monitor") return Level::kMonitor;
    if (word == "annihilation") return Level::kAnnihilation;
    if (word == "all") return Level::kAll;
  }
  auto armed = reply.find("armed");
  return armed != reply.end() && base::py_truthy(*armed) ? Level::kAnnihilation : Level::kMonitor;
}

}  // namespace bastrel::agent
