#include "agent/korvane.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "agent/enforcement.h"
#include "agent/sweep.h"
#include "base/log.h"
#include "base/pyjson.h"
#include "base/text.h"
#include "platform/host.h"
#include "platform/http.h"

namespace bastrel::agent {

namespace {

std::filesystem::path resolve_program_dir(const std::filesystem::path& dir) {
  return dir.empty() ? platform::program_directory() : dir;
}

TransportOptions transport_options(const std::filesystem::path& dir, base::Clock& clock) {
  TransportOptions options;
  options.program_dir = dir;
  options.clock = &clock;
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

std::string_view level_text(Level level) {
  switch (level) {
    case Level::kAnnihilation:
      return "annihilation";
    case Level::kAll:
      return "all";
    case Level::kMonitor:
      break;
  }
  return "monitor";
}

Level level_from_reply(const base::Json& reply) {
  if (auto it = reply.find("level"); it != reply.end() && it->is_string()) {
    const auto& word = it->get_ref<const std::string&>();
    if (word == "monitor") return Level::kMonitor;
    if (word == "annihilation") return Level::kAnnihilation;
    if (word == "all") return Level::kAll;
  }
  auto armed = reply.find("armed");
  return armed != reply.end() && base::py_truthy(*armed) ? Level::kAnnihilation : Level::kMonitor;
}

Korvane::Korvane(std::optional<std::string> aggregator)
    : Korvane(KorvaneOptions{std::move(aggregator), {}, nullptr, true}) {}

Korvane::Korvane(const KorvaneOptions& options)
    : program_dir_(resolve_program_dir(options.program_dir)),
      clock_(options.clock ? *options.clock : base::system_clock()),
      matcher(program_dir_),
      transport(options.aggregator, std::nullopt, std::nullopt,
                transport_options(program_dir_, clock_)),
      host_id(transport._host_id()),
      with_detector_(options.chain_detector),
      live_events_(options.live_events),
      stop_(options.stop),
      enforcer_(std::make_shared<Enforcer>(transport, [this] { return level(); })) {}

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
  running.store(true);
  start_time_ = clock_.now();

  log.info("Varnel Bastrel Beta Agent v{}", VERSION);
  log.info("Host: {}", host_id);
  const auto& aggregator = transport.aggregator();
  log.info("Aggregator: {}",
           aggregator && !aggregator->empty() ? std::string_view(*aggregator) : "local-only");

  _refresh_registry();
  poll_arm_state();
  Level level = level_.load();
  log.info("Mode: {} ({})", level_text(level),
           level == Level::kMonitor ? "monitor-only, no blocking" : "enforcing");
  _start_chain_detector();
  startup_step([&] { send_heartbeat(); });
  startup_step([&] { run_sweep(); });
  double last_sweep = clock_.now();

  // Every sleep below waits on the stop token as well, so a stop ends it at
  // once; the loop then leaves at its next look at the flag.
  while (!stopping()) {
    try {
      clock_.sleep_for(HEARTBEAT_INTERVAL, stop_);
      if (stopping()) break;
      send_heartbeat();
      poll_arm_state();
      if (clock_.now() - last_sweep >= static_cast<double>(SWEEP_INTERVAL.count())) {
        _refresh_registry();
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
  _stop_chain_detector();
  log.info("Beta agent stopped");
}

void Korvane::send_heartbeat() {
  base::Json data = base::Json::object();
  data["version"] = std::string(VERSION);
  data["platform"] = platform::os_name();
  data["platform_version"] = platform::os_version();
  data["python"] = runtime_version();
  data["hostname"] = platform::host_name();
  data["patterns_loaded"] = matcher.pattern_count();
  data["mode"] = std::string(level_text(level_.load()));
  data["uptime_hours"] = round1((clock_.now() - start_time_) / 3600.0);
  transport.send("heartbeat", "info", std::move(data));
}

void Korvane::poll_arm_state() {
  const auto& server_url = transport.server_url();
  if (!server_url || server_url->empty()) return;
  try {
    platform::HttpRequest request;
    request.url = server_endpoint(*server_url, "/api/arm-state?host_id=") + host_id;
    request.timeout = ARM_STATE_TIMEOUT;
    const auto& api_key = transport.api_key();
    if (api_key && !api_key->empty()) request.headers = {{"Authorization", "Bearer " + *api_key}};
    auto response = platform::http_request(request);
    if (!response.transport_ok()) throw std::runtime_error(response.error);
    if (!response.ok()) throw std::runtime_error(fmt::format("HTTP Error {}", response.status));
    if (!base::is_valid_utf8(response.body)) throw std::runtime_error("reply is not UTF-8 text");
    auto reply = base::Json::parse(response.body);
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

void Korvane::_refresh_registry() {
  refresh_registry(matcher, transport.server_url(), transport.api_key());
}

void Korvane::run_sweep() {
  run_process_sweep(matcher,
                    [this](std::string_view type, std::string_view severity, base::Json data) {
                      transport.send(type, severity, std::move(data));
                    });
}

void Korvane::_start_chain_detector() {
  if (!with_detector_) {
    base::agent_logger().warn(
        "Chain detector unavailable (chain detector left out of this agent) \u2014 running "
        "detection-only, no enforcement");
    return;
  }
  detector::CollectorOptions options;
  options.enable_live_events = live_events_;
  options.enable_file_events = live_events_;
  _collector = start_chain_detector(
      [this](const detector::ChainMatch& match) { _on_chain_match(match); }, std::move(options));
}

void Korvane::_stop_chain_detector() {
  if (_collector == nullptr) return;
  stop_chain_detector(_collector);
}

void Korvane::_on_chain_match(const detector::ChainMatch& match) {
  enforcer_->on_chain_match(match);
}

void Korvane::_kill_root(const base::Json& root_pid, std::string_view chain_id,
                         const base::Json& match_detail) {
  enforcer_->kill_root(root_pid, chain_id, match_detail);
}

}  // namespace bastrel::agent
