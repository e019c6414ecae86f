#pragma once
// The system's loggers.
//
// agent_logger(): "varnel_beta", level INFO. Records INFO..WARNING go to
// standard output and ERROR and above to standard error, each as
// "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] message" in local time.
//
// detector_logger("engine"): "varnel.bastrel.chain_detector.engine". Its
// WARNING-and-above records reach standard error as the bare message; INFO and
// DEBUG are not shown.
//
// Level names are DEBUG, INFO, WARNING, ERROR, CRITICAL (spdlog's warn, err,
// critical). Every record is flushed as it is written. Thread-safe.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace bastrel::base {

spdlog::logger& agent_logger();
spdlog::logger& detector_logger(std::string_view module);

// The level name as the system writes it ("WARNING" for spdlog's warn).
std::string_view level_name(spdlog::level::level_enum level);

// Test support: while alive, every record of every logger above (whatever
// its level filter on the streams, but at or above the logger's own level)
// is also recorded here as "LEVEL logger-name: message". Nested captures are
// not supported.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  struct Record {
    std::string logger;
    std::string level;  // "INFO", "WARNING", ...
    std::string message;
  };
  std::vector<Record> records() const;
  // Messages only, in order, optionally of one level.
  std::vector<std::string> messages(std::string_view level = {}) const;
  bool contains(std::string_view message_part) const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace bastrel::base
