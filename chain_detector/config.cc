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
      suppress_if_process_matches(std::move(options.suppress_if_process_matches)) {
  if (steps.empty()) {
    throw std::invalid_argument("ChainDefinition " + chain_id + " has no steps");
  }
}

}  // namespace bastrel::detector
