/*
 * Asks about and controls the agent's job by running launchctl or systemctl as a child process.
 * For launchd the running test needs both a zero exit status and a look at the printed text; for
 * systemd the exit status is enough. The managers hold no state, so the check thread and the UI
 * thread can call them without a lock.
 */
#include "menubar/service_manager.h"

#include <cstdlib>

#include "base/regex.h"
#include "base/text.h"
#include "platform/child_process.h"

namespace bastrel::menubar {
namespace {

// launchctl and systemctl answer at once; the limit only keeps a wedged tool
// from holding a check (or the UI thread, during a restart) forever.
constexpr std::chrono::seconds kToolTimeout{30};

platform::ChildResult run_tool(std::initializer_list<std::string_view> args) {
  std::vector<std::string> argv(args.begin(), args.end());
  platform::ChildOptions options;
  options.timeout = kToolTimeout;
  return platform::run_child(argv, options);
}

}  // namespace

bool launchctl_list_shows_running(std::string_view raw) {
  // Replaces invalid bytes first, so the pattern and word search below work on valid UTF-8.
  const std::string output = base::utf8_replace_invalid(raw);
  static const auto digits = base::Regex::compile("^\\d+\\Z", base::kNoFlags);
  std::string_view rest = output;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a line feed; npos + 1 would wrap to 0 and repeat the same line
    // forever.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.find("\"PID\"") != std::string_view::npos) return true;
    const std::string_view word = base::py_first_word(line);
    // "4242\t0\tlabel" yields the word "4242" and counts as running; "-\t0\tlabel" yields "-" and
    // does not.
    if (!word.empty() && digits->search(word)) return true;
  }
  return base::ascii_lower(output).find("pid") != std::string::npos;
}

bool LaunchdServiceManager::is_running() {
  const auto r = run_tool({"launchctl", "list", AGENT_LABEL});
  // A failed `list` means not running, whatever was printed.
  if (!r.succeeded()) return false;
  return launchctl_list_shows_running(r.out);
}

bool LaunchdServiceManager::stop() { return run_tool({"launchctl", "stop", AGENT_LABEL}).started; }

bool LaunchdServiceManager::start() {
  return run_tool({"launchctl", "start", AGENT_LABEL}).started;
}

bool SystemdServiceManager::is_running() {
  return run_tool({"systemctl", "is-active", "--quiet", AGENT_SYSTEMD_UNIT}).succeeded();
}

bool SystemdServiceManager::stop() {
  return run_tool({"systemctl", "stop", AGENT_SYSTEMD_UNIT}).started;
}

bool SystemdServiceManager::start() {
  return run_tool({"systemctl", "start", AGENT_SYSTEMD_UNIT}).started;
}

std::unique_ptr<ServiceManager> make_service_manager() {
  const char* choice = std::getenv("LUMBREL_SERVICE_MANAGER");
  const std::string_view name = choice ? choice : "";
  if (name == "launchd") return std::make_unique<LaunchdServiceManager>();
  if (name == "systemd") return std::make_unique<SystemdServiceManager>();
  // The build names the platform's own manager.
  if (std::string_view(BASTREL_DEFAULT_SERVICE_MANAGER) == "launchd") {
    return std::make_unique<LaunchdServiceManager>();
  }
  // Reached for any default other than "launchd"; an unknown or empty LUMBREL_SERVICE_MANAGER also
  // falls through to the build's choice.
  return std::make_unique<SystemdServiceManager>();
}

}  // namespace bastrel::menubar
