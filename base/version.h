#pragma once
// The release of the whole system: every program reports it (--version), and
// the agent also in its start-up banner and its heartbeats.

#include <string_view>

namespace bastrel::base {

inline constexpr std::string_view VERSION = "0.1.0-beta";

}  // namespace bastrel::base
