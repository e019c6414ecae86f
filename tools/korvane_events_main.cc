// korvane-events: runs the collector with every source available on this host
// and prints, as it happens, every OS event it ingests as one JSON line (the
// event's record form) and every match as {"match": <the match's record>}.
// Log lines go to standard error. SIGINT or SIGTERM stop the collector (its
// sources stop and the audit rules it installed are removed) and end the
// program.
//
//   korvane-events [--interval SECONDS] [--dns-log PATH] [--guard-mode MODE]
//                  [--allowlist PATH] [--poll-only] [--live-source KIND]
//                  [--chains PATH]...
//
// Chain files load as the agent loads them (a refused file is reported on
// standard error and the rest runs), under the agent's rule that a file
// other users could change is refused.
//   korvane-events --version

#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <CLI/CLI.hpp>

#include "base/log.h"
#include "base/pyjson.h"
#include "base/text.h"
#include "base/version.h"
#include "chain_detector/chain_file.h"
#include "chain_detector/chains.h"
#include "chain_detector/collector.h"
#include "chain_detector/engine.h"
#include "chain_detector/events.h"

namespace {

namespace detector = bastrel::detector;
using bastrel::base::Json;

// Set by the signal handler, read by the watcher thread: a lock-free atomic,
// safe in a handler and between threads.
std::atomic<int> stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void write_line(const Json& record) {
  std::string out;
  bastrel::base::py_dump_to(out, record);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The detector's loggers show only WARNING and above; here their INFO lines
// go to standard error too, so the user sees which sources engaged.
void show_info_lines() {
  for (const char* module : {"collector", "fs_watcher", "inotify_watcher", "auditd_watcher",
                             "dns_log_tailer", "credential_guard", "engine"}) {
    auto& logger = bastrel::base::detector_logger(module).inner();
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_level(spdlog::level::info);
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v"));
    // Below WARNING only: the logger's own sink already writes the rest.
    struct InfoOnly : spdlog::sinks::sink {
      explicit InfoOnly(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner)) {}
      void log(const spdlog::details::log_msg& msg) override {
        if (msg.level == spdlog::level::info) inner_->log(msg);
      }
      void flush() override { inner_->flush(); }
      void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
      void set_formatter(std::unique_ptr<spdlog::formatter> f) override {
        inner_->set_formatter(std::move(f));
      }
      std::shared_ptr<spdlog::sinks::sink> inner_;
    };
    logger.sinks().push_back(std::make_shared<InfoOnly>(sink));
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Runs the collector with every source available on this host and prints every OS event "
      "and every chain match as JSON lines."};
  double interval = 2.0;
  std::string dns_log = std::string(detector::DEFAULT_DNS_LOG_PATH);
  std::string guard_mode = "detect";
  std::optional<std::string> allowlist;
  bool poll_only = false;
  std::string live_source = "auto";
  std::vector<std::string> chain_paths;
  app.add_option("--interval", interval, "seconds between process-table polls")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--dns-log", dns_log, "the DNS resolver's query log")->capture_default_str();
  app.add_option("--guard-mode", guard_mode, "credential guard mode")
      ->capture_default_str()
      ->check(CLI::IsMember({"detect", "shadow", "enforce"}));
  app.add_option("--allowlist", allowlist, "custom credential allowlist (JSON)");
  app.add_flag("--poll-only", poll_only, "poll the process table only, without live kernel events");
  app.add_option("--live-source", live_source,
                 "which live kernel source to use: auto (eBPF, else the process connector), "
                 "ebpf or proc-connector")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "ebpf", "proc-connector"}));
  app.add_option("--chains", chain_paths,
                 "a chain file, or a directory of *.yaml chain files, loaded after the built-in "
                 "chains (repeatable)")
      ->expected(1)
      ->take_all();
  app.set_version_flag("--version", "korvane-events " + std::string(bastrel::base::VERSION));
  CLI11_PARSE(app, argc, argv);

  // A stop signal only sets a flag (whichever thread it reaches, threads that
  // libraries started before main included); a watcher thread turns it into
  // the collector's stop from ordinary code.
  struct sigaction action {};
  action.sa_handler = [](int signo) { stop_signal.store(signo); };
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // other threads' system calls go on
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  show_info_lines();

  std::unique_ptr<detector::ChainEngine> engine;
  std::unique_ptr<detector::OSEventCollector> collector;
  try {
    detector::ChainSet set = detector::load_chain_set(
        std::vector<std::filesystem::path>(chain_paths.begin(), chain_paths.end()),
        {.require_trusted_files = true});
    for (const detector::ChainSetMessage& m : detector::describe_chain_set(set)) {
      std::fprintf(stderr, "korvane-events: %s: %s\n", std::string(to_string(m.level)).c_str(),
                   bastrel::base::escape_controls(m.text).c_str());
    }
    std::fprintf(stderr, "korvane-events: Chain detector running (%zu chains)\n",
                 set.chains.size());
    engine = std::make_unique<detector::ChainEngine>(std::move(set.chains));
    detector::CollectorOptions options;
    options.poll_interval_seconds = interval;
    options.dns_log_path = dns_log;
    options.credential_guard_mode = guard_mode;
    options.custom_allowlist_path = allowlist;
    options.enable_live_events = !poll_only;
    options.enable_file_events = !poll_only;
    options.live_source = live_source == "ebpf" ? bastrel::platform::LiveSourceChoice::kEbpf
                          : live_source == "proc-connector"
                              ? bastrel::platform::LiveSourceChoice::kProcConnector
                              : bastrel::platform::LiveSourceChoice::kAuto;
    options.event_observer = [](const detector::OSEvent& event) { write_line(event.to_dict()); };
    options.match_callback = [](const detector::ChainMatch& match) {
      Json line = Json::object();
      line["match"] = match.to_dict();
      write_line(line);
    };
    collector = std::make_unique<detector::OSEventCollector>(*engine, std::move(options));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-events: %s\n", e.what());
    return 2;
  }

  std::jthread signal_thread([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (stop_signal.load() != 0) {
        collector->stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  int status = 0;
  try {
    collector->run_forever();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-events: collector stopped: %s\n", e.what());
    collector->stop();
    status = 1;
  }
  signal_thread.request_stop();
  signal_thread.join();
  collector.reset();
  return status;
}
