/*
 * Builds the spdlog loggers behind agent_logger() and detector_logger() and routes each record by
 * level to standard output or standard error. A record that passes its logger's level reaches that
 * logger's sinks; one sink per logger also copies it into the installed LogCapture, before
 * applying its own level range. Two locks divide the capture work: capture_mu() guards which
 * capture is installed, and State::mu guards that capture's records. Loggers and shared globals
 * are allocated once and never freed.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace bastrel::base {

// Shared by the LogCapture and any sink that is recording at the moment, so it stays alive if the
// capture is destroyed during a log call.
struct LogCapture::State {
  mutable std::mutex mu;  // guards records
  std::vector<Record> records;
};

namespace {

constexpr std::string_view kDetectorPrefix = "varnel.bastrel.chain_detector.";

std::mutex& capture_mu() {
  static auto* mu = new std::mutex();
  return *mu;
}
// The state of the installed LogCapture, or null when there is none. Read or change it only with
// capture_mu() held.
std::shared_ptr<LogCapture::State>& current_capture() {
  static auto* state = new std::shared_ptr<LogCapture::State>();
  return *state;
}

// "%(levelname)s" as the system names levels.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const std::string_view name = level_name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // The flag has no state, so a new one serves as the copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

// Writes records whose level lies in [min, max) to one stream, formatted, and
// flushed at once. Also feeds the test capture, once per record (the sink
// with `capture` set does it).
class StreamSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  StreamSink(std::FILE* stream, spdlog::level::level_enum min, spdlog::level::level_enum max,
             bool capture)
      : stream_(stream), min_(min), max_(max), capture_(capture) {}

 protected:
  // base_sink calls this with the sink's own mutex held, so lines of one sink do not mix. An ERROR
  // from the agent passes here twice: the standard output sink records it and then drops it, the
  // standard error sink prints it without recording.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (capture_) {
      std::shared_ptr<LogCapture::State> state;
      {
        // Only the pointer is copied under the global lock; the strings are built later under the
        // state's own lock.
        std::lock_guard lock(capture_mu());
        state = current_capture();
      }
      if (state) {
        std::lock_guard lock(state->mu);
        // The message only refers to its name and payload, so both are copied. The payload carries
        // no stamp or level.
        state->records.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()),
                                  std::string(level_name(msg.level)),
                                  std::string(msg.payload.data(), msg.payload.size())});
      }
    }
    // The upper bound is excluded: with [info, err) and [err, off), an err record is printed by
    // the second sink alone.
    if (msg.level < min_ || msg.level >= max_) return;
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::fwrite(formatted.data(), 1, formatted.size(), stream_);
    std::fflush(stream_);
  }
  void flush_() override { std::fflush(stream_); }

 private:
  std::FILE* stream_;
  spdlog::level::level_enum min_;
  spdlog::level::level_enum max_;
  bool capture_;
};

std::unique_ptr<spdlog::formatter> agent_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local,
                                                       std::string("\n"));
  // The flag must be added before set_pattern, which looks up custom flags as it parses "%*".
  f->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %v");
  return f;
}

std::unique_ptr<spdlog::formatter> bare_formatter() {
  return std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::local,
                                                     std::string("\n"));
}

spdlog::logger* make_agent_logger() {
  auto out = std::make_shared<StreamSink>(stdout, spdlog::level::info, spdlog::level::err, true);
  out->set_formatter(agent_formatter());
  auto err = std::make_shared<StreamSink>(stderr, spdlog::level::err, spdlog::level::off, false);
  err->set_formatter(agent_formatter());
  auto* logger = new spdlog::logger("varnel_beta", {out, err});
  // Debug records stop at the logger, before any sink, so a LogCapture does not see them either.
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

spdlog::logger* make_detector_logger(std::string name) {
  // The agent gives these loggers no handlers: WARNING and above reach
  // standard error as the bare message; INFO and DEBUG are recorded (for
  // tests) but not shown.
  auto err = std::make_shared<StreamSink>(stderr, spdlog::level::warn, spdlog::level::off, true);
  err->set_formatter(bare_formatter());
  auto* logger = new spdlog::logger(std::move(name), {err});
  // Lower than the sink's warn bound, so that INFO and DEBUG get as far as the capture.
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    case spdlog::level::off:
    case spdlog::level::n_levels:
      break;
  }
  // Reached for off and n_levels, which are bounds and not levels of a record.
  return "NOTSET";
}

Logger& agent_logger() {
  // Never destroyed: threads that outlive main may still log.
  static Logger* logger = new Logger(*make_agent_logger());
  return *logger;
}

// Creates a module's logger on first use and returns the same one from then on. The lock spans
// lookup and insertion, so two threads cannot both create it.
Logger& detector_logger(std::string_view module) {
  static std::mutex mu;  // guards loggers
  static auto* loggers = new std::unordered_map<std::string, Logger*>();
  std::string name(kDetectorPrefix);
  name += module;
  std::lock_guard lock(mu);
  auto it = loggers->find(name);
  if (it == loggers->end()) {
    it = loggers->emplace(name, new Logger(*make_detector_logger(name))).first;
  }
  return *it->second;
}

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  std::lock_guard lock(capture_mu());
  current_capture() = state_;
}

LogCapture::~LogCapture() {
  std::lock_guard lock(capture_mu());
  // Clears the slot only if it still holds this capture's state; one installed later stays in
  // place.
  if (current_capture() == state_) current_capture().reset();
}

std::vector<LogCapture::Record> LogCapture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<std::string> LogCapture::messages(std::string_view level) const {
  std::vector<std::string> out;
  std::lock_guard lock(state_->mu);
  for (const Record& r : state_->records) {
    // An empty level selects every record.
    if (level.empty() || r.level == level) out.push_back(r.message);
  }
  return out;
}

bool LogCapture::contains(std::string_view message_part) const {
  std::lock_guard lock(state_->mu);
  for (const Record& r : state_->records) {
    if (r.message.find(message_part) != std::string::npos) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

}  // namespace bastrel::base
