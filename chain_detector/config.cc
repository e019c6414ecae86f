/*
 * Builds chain definitions and converts enforcement classes to and from their lower-case names.
 * The constructor takes its arguments by value, moves them into the members and refuses a chain
 * without steps. Parsing compares the text with what to_string yields, so each spelling is written
 * in one place.
 */
#include "chain_detector/config.h"

#include <stdexcept>
#include <utility>

namespace bastrel::detector {

ChainDefinition::ChainDefinition(std::string chain_id_, std::string name_, std::string description_,
                                 std::string physics_violation_, std::string severity_,
                                 std::vector<ChainStep> steps_, ChainOptions options)
    : chain_id(std::move(chain_id_)),
      name(std::move(name_)),
      description(std::move(description_)),
      physics_violation(std::move(physics_violation_)),
      severity(std::move(severity_)),
      steps(std::move(steps_)),
      time_window_seconds(options.time_window_seconds),
      phase(options.phase),
      severity_weight(options.severity_weight),
      suppress_if_process_matches(std::move(options.suppress_if_process_matches)),
      enforcement(options.enforcement),
      attack(std::move(options.attack)),
      known_good(std::move(options.known_good)),
      source(std::move(options.source)) {
  // Reads the members, not the parameters: steps_ is empty once moved from, so testing it would
  // reject every chain.
  if (steps.empty()) {
    throw std::invalid_argument("ChainDefinition " + chain_id + " has no steps");
  }
}

std::string_view to_string(EnforcementClass value) {
  switch (value) {
    case EnforcementClass::ANNIHILATION:
      return "annihilation";
    case EnforcementClass::ALL:
      return "all";
    case EnforcementClass::NEVER:
      return "never";
  }
  return "never";
}

std::optional<EnforcementClass> enforcement_class_from_string(std::string_view text) {
  // An enumerator left out of this list would print but not parse. The comparison is exact, so
  // "ALL" gives nullopt.
  for (EnforcementClass c :
       {EnforcementClass::ANNIHILATION, EnforcementClass::ALL, EnforcementClass::NEVER}) {
    if (to_string(c) == text) return c;
  }
  return std::nullopt;
}

}  // namespace bastrel::detector
