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

#include "agent/registry.h"
#include "agent/transport.h"
#include "base/clock.h"
#include "base/version.h"

namespace bastrel::detector {
class OSEventCollector;
struct ChainMatch;
}  // namespace bastrel::detector

namespace bastrel::agent {

class Enforcer;

inline constexpr std::string_view VERSION = base::VERSION;
inline constexpr std::chrono::seconds HEARTBEAT_INTERVAL{300};
inline constexpr std::chrono::seconds SWEEP_INTERVAL{3600};
inline constexpr std::chrono::seconds LOOP_ERROR_PAUSE{60};
inline constexpr std::chrono::seconds ARM_STATE_TIMEOUT{10};

// The enforcement levels, in the words the reporting server uses.
enum class Level { kMonitor, kAnnihilation, kAll };
std::string_view level_text(Level level);  // "monitor", "annihilation", "all"

// The level a reply of the arm-state endpoint asks for: "level" when it is
// exactly one of the three words, else "annihilation" when "armed" holds a
// true value (true, a non-zero number, a non-empty text, list or object) and
// "monitor" otherwise. `reply` must be a JSON object.
Level level_from_reply(const base::Json& reply);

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
  // Pulls the registry from the reporting server and reloads the matcher
  // when a new file was stored.
  void _refresh_registry();
  // Starts the chain detector on a background thread when the build has one.
  void _start_chain_detector();
  // The detector's match callback: reports the chain and enforces the level
  // (agent/enforcement.h). Runs on detector threads; never throws.
  void _on_chain_match(const detector::ChainMatch& match);
  // Kills a match's root process unless a refusal applies.
  void _kill_root(const base::Json& root_pid, std::string_view chain_id,
                  const base::Json& match_detail);

  // Sets running = false; the loop notices when its current sleep ends, or at
  // once when the stop token is requested too (the program's signal handling
  // does both).
  void request_stop() noexcept { running.store(false, std::memory_order_relaxed); }
  // Stops the chain detector's sources, if it was started (main thread; run()
  // does it on its way out).
  void _stop_chain_detector();

  Level level() const { return level_.load(); }
  const std::filesystem::path& program_dir() const { return program_dir_; }

 private:
  std::filesystem::path program_dir_;
  base::Clock& clock_;

 public:
  PatternMatcher matcher;
  EventTransport transport;
  std::atomic<bool> running{false};
  const std::string host_id;
  // The running detector's collector, once started; lives until the process ends.
  detector::OSEventCollector* _collector = nullptr;

 private:
  // Runs one start-up step that reports through the transport; a failed local
  // append is logged and the start-up goes on.
  template <typename Step>
  void startup_step(Step&& step);
  // Whether the loop is to end: request_stop() was called or the stop token
  // was requested.
  bool stopping() const { return !running.load() || stop_.stop_requested(); }

  std::atomic<Level> level_{Level::kMonitor};
  double start_time_ = 0;
  bool with_detector_ = true;
  bool live_events_ = true;
  std::stop_token stop_;
  std::shared_ptr<Enforcer> enforcer_;
};

}  // namespace bastrel::agent
