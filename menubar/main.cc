// lumbrel: the menu-bar status client of the agent and the reporting server.
// "lumbrel --version" prints the version and exits; other arguments are
// ignored.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/version.h"
#include "menubar/bastrel_bar.h"
#include "menubar/terminal_toolkit.h"

int main(int argc, char** argv) {
  using namespace bastrel::menubar;
  if (argc >= 2 && std::string_view(argv[1]) == "--version") {
    std::printf("lumbrel %.*s\n", static_cast<int>(bastrel::base::VERSION.size()),
                bastrel::base::VERSION.data());
    return 0;
  }
  const char* choice = std::getenv("LUMBREL_TOOLKIT");
  const std::string_view which = choice ? choice : "";
  std::unique_ptr<MenuBarToolkit> toolkit;
  if (which != "terminal") toolkit = make_native_toolkit();
  if (!toolkit) toolkit = std::make_unique<TerminalToolkit>(STDIN_FILENO, STDOUT_FILENO);

  const std::string base = base_url();
  BastrelBar::Options options;
  options.health_url = base + "/health";
  options.dashboard_url = base + "/dashboard";
  // Never destroyed: check and timer threads may still run when the loop
  // ends, and the program leaves without waiting for them.
  auto* bar = new BastrelBar(*toolkit, make_service_manager(), options);
  (void)bar;
  toolkit->run();
  std::fflush(stdout);
  std::_Exit(0);
}
