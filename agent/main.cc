// korvane: the monitoring agent. Parses the command line, builds the agent,
// installs the stop handlers and runs the agent until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "agent/cli.h"
#include "agent/korvane.h"

namespace {

bastrel::agent::Korvane* g_agent = nullptr;

// Only clears the running flag (an atomic store, safe in a handler); the loop
// sees it when its current sleep ends.
extern "C" void handle_signal(int) {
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

  // Built before the handlers are installed: a signal during construction
  // has the system's default effect.
  static bastrel::agent::Korvane agent(bastrel::agent::KorvaneOptions{
      .aggregator = cl.aggregator, .chain_detector = true, .live_events = !cl.poll_only});
  g_agent = &agent;
  struct sigaction action {};
  action.sa_handler = handle_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A reporting server that drops a connection mid-post must not end the agent.
  signal(SIGPIPE, SIG_IGN);

  agent.run();

  // The process ends without waiting for report posts still in flight and
  // without running static destructors that could race their threads: queued
  // pushes get the linger period, the output is flushed, and the process exits.
  agent.transport.close();
  std::cout.flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
