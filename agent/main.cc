// korvane: the monitoring agent. Parses the command line, builds the agent,
// installs the stop handlers and runs the agent until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "agent/check_config.h"
#include "agent/cli.h"
#include "agent/korvane.h"
#include "platform/host.h"
#include "platform/signals.h"

namespace {

bastrel::agent::Korvane* g_agent = nullptr;

// Runs in the signal handler: only clears the running flag (an atomic store).
// The handler then wakes the stop watcher, which cuts the loop's sleep short.
void clear_running_flag(int) noexcept {
  if (g_agent) g_agent->request_stop();
}

}  // namespace

int main(int argc, char** argv) {
  using bastrel::agent::CommandLine;
  std::vector<std::string> args(argv + 1, argv + argc);
  CommandLine cl = bastrel::agent::parse_command_line(args);
  if (cl.outcome == CommandLine::Outcome::kHelp) {
    std::cout << bastrel::agent::help_text() << std::flush;
    return 0;
  }
  if (cl.outcome == CommandLine::Outcome::kUsageError) {
    std::cerr << bastrel::agent::usage_line() << "\nkorvane: error: " << cl.message << std::endl;
    return 2;
  }
  if (cl.outcome == CommandLine::Outcome::kVersion) {
    std::cout << "korvane " << bastrel::agent::VERSION << std::endl;
    return 0;
  }
  if (cl.outcome == CommandLine::Outcome::kCheckConfig) {
    return bastrel::agent::check_config(bastrel::platform::program_directory(), cl.aggregator,
                                        std::cout, std::cerr,
                                        {cl.chain_paths.begin(), cl.chain_paths.end()});
  }

  // Built before the handlers are installed: a signal during construction
  // has the system's default effect. Never destroyed (the process ends with
  // _Exit), so the stop watcher's thread needs no joining.
  static std::stop_source stop;
  static bastrel::agent::Korvane agent(
      bastrel::agent::KorvaneOptions{.aggregator = cl.aggregator,
                                     .chain_detector = true,
                                     .live_events = !cl.poll_only,
                                     .chain_paths = {cl.chain_paths.begin(), cl.chain_paths.end()},
                                     .stop = stop.get_token()});
  g_agent = &agent;
  try {
    static bastrel::platform::StopSignals stop_signals(stop, clear_running_flag);
  } catch (const std::exception& e) {
    std::cerr << "korvane: error: cannot handle stop signals: " << e.what() << std::endl;
    return 1;
  }
  // A reporting server that drops a connection mid-post must not end the agent.
  signal(SIGPIPE, SIG_IGN);

  agent.run();

  // The process ends without waiting for report posts still in flight and
  // without running static destructors that could race their threads: queued
  // pushes get the linger period, the output is flushed, and the process exits.
  agent.close_transport();
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
