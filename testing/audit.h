#pragma once
// Whether this host can run tests against the real audit subsystem, and if
// not, why. Header-only: the tests that include it link the platform layer.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "chain_detector/auditd_watcher.h"
#include "platform/child_process.h"

namespace bastrel::testing {

inline std::optional<std::string> audit_unusable() {
  if (::geteuid() != 0) return "needs root";
  if (!detector::AUDITD_AVAILABLE) return "auditctl is not on the search path";
  platform::ChildResult status = platform::run_child({"auditctl", "-s"});
  if (!status.succeeded()) {
    return "the kernel's audit interface does not answer (auditctl -s: " + status.err +
           status.error + ")";
  }
  if (status.out.find("enabled 0") != std::string::npos) return "kernel auditing is disabled";
  if (status.out.find("\npid 0\n") != std::string::npos) {
    return "no audit daemon is running (start auditd)";
  }
  if (!std::filesystem::exists(detector::AUDIT_LOG)) {
    return std::string(detector::AUDIT_LOG) + " does not exist";
  }
  return std::nullopt;
}

}  // namespace bastrel::testing
