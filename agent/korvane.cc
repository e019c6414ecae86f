#include "agent/korvane.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "agent/detector_runner.h"
#include "agent/enforcement.h"
#include "agent/sweep.h"
#include "base/log.h"
#include "base/text.h"
#include "chain_detector/self_identity.h"
#include "platform/host.h"

namespace bastrel::agent {

namespace {

std::filesystem::path resolve_program_dir(const std::filesystem::path& dir) {
  return dir.empty() ? platform::program_directory() : dir;
}

TransportOptions transport_options(const std::filesystem::path& dir, base::Clock& clock,
                                   std::stop_token stop) {
  TransportOptions options;
  options.program_dir = dir;
  options.clock = &clock;
  options.stop = std::move(stop);
  return options;
}

// The dotted version of the toolchain the agent is built with.
std::string runtime_version() {
#if defined(__clang__)
  return fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "0";
#endif
}

// Python's round(x, 1): the decimal rounding of the exact binary value,
// ties to even.
double round1(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", x);
  return std::strtod(buf, nullptr);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Korvane::Korvane(std::optional<std::string> aggregator)
    : Korvane(KorvaneOptions{std::move(aggregator), {}, nullptr, true}) {}

Korvane::Korvane(const KorvaneOptions& options)
    : program_dir_(resolve_program_dir(options.program_dir)),
      clock_(options.clock ? *options.clock : base::system_clock()),
      matcher_(program_dir_),
      transport_(options.aggregator, std::nullopt, std::nullopt,
                 transport_options(program_dir_, clock_, options.stop)),
      host_id_(transport_.host_id()),
      with_detector_(options.chain_detector),
      live_events_(options.live_events),
      chain_paths_(options.chain_paths),
      stop_(options.stop),
      enforcer_(std::make_shared<Enforcer>(
          transport_, [this] { return level(); },
          EnforcerOptions{.self_identity = &detector::SelfIdentity::of_this_program()})) {}

template <typename Step>
void Korvane::startup_step(Step&& step) {
  // A failed append to events.log during start-up is not allowed to end the
  // agent: it is logged, and the start-up and then the loop go on (the loop
  // reports each further failure as a loop error).
  try {
    step();
  } catch (const std::exception& e) {
    base::agent_logger().error("Start-up error: {}", e.what());
  } catch (...) {
    base::agent_logger().error("Start-up error: unknown error");
  }
}

void Korvane::run() {
  auto& log = base::agent_logger();
  running_.store(true);
  start_time_ = clock_.now();

  log.info("Varnel Bastrel Beta Agent v{}", VERSION);
  log.info("Host: {}", host_id_);
  const auto& aggregator = transport_.aggregator();
  log.info("Aggregator: {}",
           aggregator && !aggregator->empty() ? std::string_view(*aggregator) : "local-only");

  // A stop during the start-up is kept at once: the steps still to come are
  // skipped, and a request to the server under way is cut short.
  if (!stopping()) refresh_patterns();
  if (!stopping()) poll_arm_state();
  Level level = level_.load();
  log.info("Mode: {} ({})", level_text(level),
           level == Level::kMonitor ? "monitor-only, no blocking" : "enforcing");
  if (!stopping()) start_detector();
  if (!stopping()) startup_step([&] { send_heartbeat(); });
  if (!stopping()) startup_step([&] { run_sweep(); });
  double last_sweep = clock_.now();

  // Every sleep below waits on the stop token as well, so a stop ends it at
  // once; the loop then leaves at its next look at the flag.
  while (!stopping()) {
    try {
      clock_.sleep_for(HEARTBEAT_INTERVAL, stop_);
      if (stopping()) break;
      send_heartbeat();
      poll_arm_state();
      // What a burst of events took and gave back stays with the allocator
      // until handed back.
      platform::return_free_memory();
      if (clock_.now() - last_sweep >= static_cast<double>(SWEEP_INTERVAL.count())) {
        refresh_patterns();
        run_sweep();
        last_sweep = clock_.now();
      }
    } catch (const std::exception& e) {
      log.error("Loop error: {}", e.what());
      clock_.sleep_for(LOOP_ERROR_PAUSE, stop_);
    } catch (...) {
      log.error("Loop error: unknown error");
      clock_.sleep_for(LOOP_ERROR_PAUSE, stop_);
    }
  }
  stop_detector();
  log.info("Beta agent stopped");
}

void Korvane::send_heartbeat() {
  base::Json data = base::Json::object();
  data["version"] = std::string(VERSION);
  data["platform"] = platform::os_name();
  data["platform_version"] = platform::os_version();
  data["python"] = runtime_version();
  data["hostname"] = platform::host_name();
  data["patterns_loaded"] = matcher_.pattern_count();
  data["mode"] = std::string(level_text(level_.load()));
  data["uptime_hours"] = round1((clock_.now() - start_time_) / 3600.0);
  transport_.send("heartbeat", "info", std::move(data));
}

void Korvane::poll_arm_state() {
  const ServerClient& server = transport_.server();
  if (!server.has_url()) return;
  try {
    // The host id goes into the query as it is, unescaped.
    auto response = server.get("/api/arm-state?host_id=" + host_id_, ARM_STATE_TIMEOUT);
    if (response.cancelled) {
      base::agent_logger().debug("Arm-state poll {}", response.error);
      return;
    }
    if (!response.transport_ok()) throw std::runtime_error(response.error);
    if (!response.ok()) throw std::runtime_error(fmt::format("HTTP Error {}", response.status));
    if (!base::is_valid_utf8(response.body)) throw std::runtime_error("reply is not UTF-8 text");
    auto reply = base::parse_json(response.body);
    if (!reply.is_object()) throw std::runtime_error("reply is not a JSON object");
    Level next = level_from_reply(reply);
    if (next != level_.load()) {
      level_.store(next);
      base::agent_logger().warn("ARM LEVEL CHANGED \u2192 {}", upper(level_text(next)));
    }
  } catch (const std::exception& e) {
    base::agent_logger().debug("Arm-state poll skipped: {}", e.what());
  }
}

void Korvane::refresh_patterns() { refresh_registry(matcher_, transport_.server()); }

void Korvane::run_sweep() {
  run_process_sweep(matcher_,
                    [this](std::string_view type, std::string_view severity, base::Json data) {
                      transport_.send(type, severity, std::move(data));
                    });
}

void Korvane::start_detector() {
  if (!with_detector_) {
    base::agent_logger().warn(
        "Chain detector unavailable (chain detector left out of this agent) \u2014 running "
        "detection-only, no enforcement");
    return;
  }
  detector::CollectorOptions options;
  options.enable_live_events = live_events_;
  options.enable_file_events = live_events_;
  options.self_identity = &detector::SelfIdentity::of_this_program();
  collector_ = start_chain_detector(
      [this](const detector::ChainMatch& match) { enforcer_->on_chain_match(match); },
      std::move(options), chain_paths_);
}

void Korvane::stop_detector() {
  if (collector_ == nullptr) return;
  stop_chain_detector(collector_);
}

}  // namespace bastrel::agent
