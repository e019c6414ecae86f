#pragma once
// Logging for the programs and the detector's modules.
//
// agent_logger() is the agent's own log: INFO and WARNING lines on standard
// output, ERROR and CRITICAL on standard error, each stamped with the local
// time to the millisecond and the level in brackets; DEBUG is dropped.
//
// detector_logger(module) serves one module of the chain detector, under the
// name "varnel.bastrel.chain_detector.<module>". Only its warnings and worse
// are shown, on standard error and without stamp or level, so a detector
// problem stands out in the agent's output without the detector's chatter.
//
// Levels are written DEBUG, INFO, WARNING, ERROR and CRITICAL. Each line is
// flushed at once, and any thread may log.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "base/text.h"

namespace bastrel::base {

// A logger whose text arguments are written with their control characters
// escaped (escape_controls): process names, paths, command lines and host
// names come from other users, and a line break or a terminal escape in one
// of them must not forge a log line or reach the reader's terminal. The
// format string itself is written as it is. Numbers and other arguments are
// formatted as usual.
class Logger {
 public:
  explicit Logger(spdlog::logger& inner) : inner_(&inner) {}

  template <typename... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) {
    write(spdlog::level::debug, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    write(spdlog::level::info, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    write(spdlog::level::warn, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) {
    write(spdlog::level::err, format, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void critical(fmt::format_string<Args...> format, Args&&... args) {
    write(spdlog::level::critical, format, std::forward<Args>(args)...);
  }

  // The underlying logger, for its sinks and level.
  spdlog::logger& inner() { return *inner_; }

 private:
  template <typename T>
  static decltype(auto) shown(T&& arg) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                  std::is_same_v<U, const char*> || std::is_same_v<U, char*> ||
                  (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>)) {
      return escape_controls(std::string_view(arg));
    } else {
      return std::forward<T>(arg);
    }
  }

  template <typename... Args>
  void write(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    if (!inner_->should_log(level)) return;
    // The arguments were checked against the format at compile time.
    inner_->log(level, fmt::runtime(fmt::string_view(format)), shown(std::forward<Args>(args))...);
  }

  spdlog::logger* inner_;
};

Logger& agent_logger();
Logger& detector_logger(std::string_view module);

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
