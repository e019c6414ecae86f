#pragma once
// The status client's logic: the title and menu, the periodic status check
// of the agent's service and the reporting server's health, and the two
// actions (open the dashboard, restart the agent).
//
// Checks run on short-lived background threads and hand their texts to the
// UI thread through the toolkit. Each finished check arms one timer for the
// next; a newer timer replaces a pending one, so a restart's check takes the
// place of the pending periodic check instead of starting a second chain.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "menubar/service_manager.h"
#include "menubar/toolkit.h"

namespace bastrel::menubar {

inline constexpr std::chrono::seconds POLL_SECONDS{15};
inline constexpr std::string_view USER_AGENT = "varnel-bastrel-menubar";

inline constexpr std::string_view TITLE_STARTING = "\xF0\x9F\x94\xB5 Bastrel";  // 🔵
inline constexpr std::string_view AGENT_CHECKING = "Agent: checking\xE2\x80\xA6";
inline constexpr std::string_view SERVER_CHECKING = "Server: checking\xE2\x80\xA6";
inline constexpr std::string_view OPEN_DASHBOARD = "Open dashboard";
inline constexpr std::string_view RESTART_AGENT = "Restart agent";

struct Display {
  std::string title;
  std::string agent_line;
  std::string server_line;
  bool operator==(const Display&) const = default;
};

// The title and status lines after a check.
Display display_for(bool agent_running, bool server_healthy);

// The health test on its own: GET with the client's User-Agent, 5 s limit;
// healthy only on status 200 with a JSON object whose "status" is "ok".
bool server_healthy(const std::string& health_url);

// Whether a health reply's body says healthy: a JSON object whose "status"
// is the text "ok". Any other body, or one that is not JSON, is not.
bool health_reply_ok(std::string_view body);

// The base URL: LUMBREL_BASE_URL when set, else the build's setting.
std::string base_url();

class BastrelBar {
 public:
  struct Options {
    std::string health_url;
    std::string dashboard_url;
    std::chrono::milliseconds poll_interval = POLL_SECONDS;
  };

  // Sets the title and menu, then starts the first check.
  BastrelBar(MenuBarToolkit& toolkit, std::shared_ptr<ServiceManager> services, Options options);
  // Stops pending timers and waits for checks in flight.
  ~BastrelBar();
  BastrelBar(const BastrelBar&) = delete;
  BastrelBar& operator=(const BastrelBar&) = delete;

  // Starts one check on a new background thread and returns at once.
  void poll();
  // One status check: both tests, the texts to the UI thread, the next timer.
  void check();
  bool agent_running();
  bool server_ok();

  // The menu actions; they run on the UI thread.
  void open_dashboard();
  void restart_agent();

  // Menu positions of the two status lines.
  static constexpr std::size_t kAgentItem = 0;
  static constexpr std::size_t kServerItem = 1;

 private:
  struct Shared;
  void launch_check();
  void arm_timer();

  MenuBarToolkit& toolkit_;
  std::shared_ptr<ServiceManager> services_;
  Options options_;
  std::unique_ptr<Shared> shared_;
};

}  // namespace bastrel::menubar
