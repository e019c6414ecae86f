#pragma once
// The agent object: builds the pattern matcher and the event transport, then
// runs the agent's life (start-up sequence, then a heartbeat every 300 s, an
// arm-state poll after each heartbeat, and an hourly registry refresh and
// process sweep) until a stop is requested.
//
// A stop request (request_stop(), or the stop token of the options) ends the
// loop at once, whatever it sleeps for: the token cuts every sleep short. On
// the way out run() stops the chain detector's sources, so that no audit rule,
// kernel-side program or file mark outlives the agent.
//
// Threads: run() and the members it calls run on the main thread. The
// detector threads read the enforcement level (level()) and report through
// the transport, which is thread-safe. request_stop() is async-signal-safe.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/level.h"
#include "agent/registry.h"
#include "agent/transport.h"
#include "base/clock.h"
#include "base/version.h"

namespace bastrel::detector {
class OSEventCollector;
}  // namespace bastrel::detector

namespace bastrel::agent {

class Enforcer;

inline constexpr std::string_view VERSION = base::VERSION;
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{300};
inline constexpr std::chrono::seconds SWEEP_INTERVAL{3600};
inline constexpr std::chrono::seconds LOOP_ERROR_PAUSE{60};
inline constexpr std::chrono::seconds ARM_STATE_TIMEOUT{10};

struct KorvaneOptions {
  std::optional<std::string> aggregator;
  // Where config.json, events.log and registry/ lie; empty means the
  // directory of the running executable.
  std::filesystem::path program_dir;
  // Drives the loop's sleeps, uptime and envelope times; null means the system clock.
  base::Clock* clock = nullptr;
  // Whether run() starts the chain detector; without it the agent runs as a
  // build without one. Once started, the detector's thread is never joined
  // (run() stops its sources and waits a little for it, no more) and may
  // call back into the agent, so such an agent must never be destroyed: the
  // program's agent (built from the aggregator alone) starts it and lives
  // until the process exits.
  bool chain_detector = false;
  // Whether the detector takes live kernel events beside its poll.
  bool live_events = true;
  // Chain files and directories loaded after the built-in chains.
  std::vector<std::filesystem::path> chain_paths;
  // Once requested, the loop ends as request_stop() ends it, and every sleep
  // of the loop is cut short; the program requests it on SIGINT and SIGTERM.
  // None: only request_stop() ends the loop, when the current sleep ends.
  std::stop_token stop;
};

class Korvane {
 public:
  explicit Korvane(std::optional<std::string> aggregator = std::nullopt);
  explicit Korvane(const KorvaneOptions& options);
  Korvane(const Korvane&) = delete;
  Korvane& operator=(const Korvane&) = delete;

  // The start-up sequence and the main loop; returns after a stop request.
  void run();
  // Sends one "heartbeat" event. Throws LocalLogError like send().
  void send_heartbeat();
  // Asks the reporting server for this host's level; failures keep the level.
  void poll_arm_state();
  // Scans the process table against the matcher and reports the findings.
  void run_sweep();

  // Ends the loop: it notices when its current sleep ends, or at once when
  // the stop token is requested too (the program's signal handling does
  // both).
  void request_stop() noexcept { running_.store(false, std::memory_order_relaxed); }
  // For a quick process exit after run(): drops queued posts and closes the
  // aggregator socket (EventTransport::close).
  void close_transport() { transport_.close(); }

  Level level() const { return level_.load(); }
  const std::string& host_id() const { return host_id_; }
  const std::filesystem::path& program_dir() const { return program_dir_; }

 private:
  // Pulls the registry from the reporting server and reloads the matcher
  // when a new file was stored.
  void refresh_patterns();
  // Starts the chain detector on a background thread when the agent runs
  // with one; its matches go to the enforcer (agent/enforcement.h) on
  // detector threads.
  void start_detector();
  // Stops the chain detector's sources, if it was started.
  void stop_detector();
  // Runs one start-up step that reports through the transport; a failed local
  // append is logged and the start-up goes on.
  template <typename Step>
  void startup_step(Step&& step);
  // Whether the loop is to end: request_stop() was called or the stop token
  // was requested.
  bool stopping() const { return !running_.load() || stop_.stop_requested(); }

  std::filesystem::path program_dir_;
  base::Clock& clock_;
  PatternMatcher matcher_;
  EventTransport transport_;
  std::atomic<bool> running_{false};
  const std::string host_id_;
  std::atomic<Level> level_{Level::kMonitor};
  double start_time_ = 0;
  bool with_detector_ = true;
  bool live_events_ = true;
  std::vector<std::filesystem::path> chain_paths_;
  std::stop_token stop_;
  std::shared_ptr<Enforcer> enforcer_;
  // The running detector's collector, once started; lives until the process
  // ends.
  detector::OSEventCollector* collector_ = nullptr;
};

}  // namespace bastrel::agent
