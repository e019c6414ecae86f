#pragma once
// How the status client sees and controls the agent's service: is its job
// running, stop it, start it. Thread-safe.

#include <memory>
#include <string>
#include <string_view>

namespace bastrel::menubar {

inline constexpr std::string_view AGENT_LABEL = "io.varnel.bastrel.beta";
inline constexpr std::string_view AGENT_SYSTEMD_UNIT = "korvane.service";

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual bool is_running() = 0;
  // Each waits for the tool to end; exit statuses are not looked at. Returns
  // false when the tool could not be run at all.
  virtual bool stop() = 0;
  virtual bool start() = 0;
};

// launchd, through the launchctl program and the agent's job label.
class LaunchdServiceManager final : public ServiceManager {
 public:
  bool is_running() override;
  bool stop() override;
  bool start() override;
};

// systemd, through systemctl and the agent's unit.
class SystemdServiceManager final : public ServiceManager {
 public:
  bool is_running() override;
  bool stop() override;
  bool start() override;
};

// Whether `launchctl list <label>` output shows a running job: a line holding
// "PID" in double quotes, or a line whose first word is all digits, or else
// "pid" in any case anywhere.
bool launchctl_list_shows_running(std::string_view output);

// The platform's own manager, unless LUMBREL_SERVICE_MANAGER names one
// ("launchd" or "systemd").
std::unique_ptr<ServiceManager> make_service_manager();

}  // namespace bastrel::menubar
