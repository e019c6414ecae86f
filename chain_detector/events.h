#pragma once
// The unit of observation of the chain detector, and the sliding window of
// recent observations that the engine keeps.
//
// An OSEvent is built once by its source and never changed afterwards; the
// engine's buffer, its partial matches and the completed matches share it as
// std::shared_ptr<const OSEvent>. Neither type takes a lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/interned.h"
#include "base/pyjson.h"

namespace bastrel::detector {

// The kinds of observation. The first four and PROCESS_SIGNAL are produced;
// the others are declared for later sources. The text form equals the name.
enum class EventType {
  PROCESS_SPAWN,
  FILE_WRITE,
  FILE_EXECUTE,
  NETWORK_CONNECT,
  NETWORK_DNS,
  FILE_READ,
  FILE_CHMOD_EXEC,
  PROCESS_EXIT,
  REQUEST_ANOMALY,
  // A signal sent to one of this agent's own processes; the event's process
  // is the sender.
  PROCESS_SIGNAL,
};

inline constexpr std::array<EventType, 10> ALL_EVENT_TYPES = {
    EventType::PROCESS_SPAWN,   EventType::FILE_WRITE,   EventType::FILE_EXECUTE,
    EventType::NETWORK_CONNECT, EventType::NETWORK_DNS,  EventType::FILE_READ,
    EventType::FILE_CHMOD_EXEC, EventType::PROCESS_EXIT, EventType::REQUEST_ANOMALY,
    EventType::PROCESS_SIGNAL,
};

// "PROCESS_SPAWN", "FILE_WRITE", ...
std::string_view to_string(EventType type);
// The kind whose text is `text` exactly (case-sensitive), or nullopt.
std::optional<EventType> event_type_from_string(std::string_view text);

// Source-specific string attributes of an event ("parent_name", "exe",
// "socket_kind", "source", "access"). Keeps the order in which keys were first
// set, which is the order in which they are written out. Equal maps share one
// copy (see base/interned.h); set() makes a new one.
class ExtraMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  ExtraMap() = default;
  ExtraMap(std::initializer_list<Entry> entries);
  // The entries in order; a repeated key keeps its first place and its last value.
  explicit ExtraMap(std::vector<Entry> entries);

  // Sets `key` to `value`, replacing an earlier value in place.
  void set(std::string_view key, std::string_view value);
  // The value under `key`, or null when the key is missing. Valid while this
  // map is neither changed nor gone.
  const std::string* find(std::string_view key) const;
  // The value under `key`, or the empty string when the key is missing.
  std::string_view get(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.value().size(); }
  auto begin() const { return entries_.value().begin(); }
  auto end() const { return entries_.value().end(); }

  bool operator==(const ExtraMap& other) const { return entries_ == other.entries_; }

 private:
  base::Interned<base::interned_detail::TextPairs> entries_;
};

// One observation. The first three fields are required; the others default
// to absent or empty.
// A timestamp in record form: an integer when it was read as one and is
// still whole, else a float.
base::Json timestamp_json(double t, bool as_int);

struct OSEvent {
  EventType event_type = EventType::PROCESS_SPAWN;
  // Not part of the record form: the timestamp was read as a JSON integer
  // (replayed input), so the record form writes it back as one, as the
  // recorded stream had it. (Kept beside the kind, where it takes no room.)
  bool timestamp_is_int = false;
  double timestamp = 0.0;  // seconds since the epoch, wall clock
  std::int64_t pid = 0;    // 0 when the source cannot identify the process
  std::optional<std::int64_t> ppid;
  // The texts are shared with every other event that holds the same text.
  base::SharedText process_name;
  base::SharedText process_cmdline;
  base::SharedPids lineage;  // ancestor pids, closest first
  base::OptionalText file_path;
  base::OptionalText remote_ip;
  std::optional<std::int64_t> remote_port;
  base::OptionalText dns_host;
  ExtraMap extra;

  // Not part of the record form: the process's start time in clock ticks
  // since boot (/proc/PID/stat field 22), 0 when unknown. Enforcement uses it
  // to refuse a kill when the pid has been reused by another process.
  std::uint64_t proc_start_ticks = 0;

  // The twelve record fields in field order, absent values as null. A deep copy.
  base::Json to_dict() const;

  // Whether the two events' processes belong to one process family: the same
  // pid, one an ancestor of the other, or a common ancestor. Symmetric.
  bool shares_lineage(const OSEvent& other) const;

  bool operator==(const OSEvent&) const = default;
};

using OSEventPtr = std::shared_ptr<const OSEvent>;

// Builds an event from its record form (the twelve keys of to_dict, the kind
// as text). Missing keys and nulls take the field's default; a value of the
// wrong type, an unknown kind or a missing required field is an error.
// Returns nullopt and sets *error (when given) on failure.
std::optional<OSEvent> event_from_dict(const base::Json& record, std::string* error = nullptr);

inline constexpr double EVENT_BUFFER_DEFAULT_MAX_AGE_SECONDS = 600.0;
inline constexpr std::size_t EVENT_BUFFER_DEFAULT_MAX_EVENTS = 50000;

// Sliding window of recent events in arrival order (not sorted by time).
// Each append prunes from the front: events older than the appended event's
// timestamp minus max_age_seconds, then the oldest beyond max_events.
class EventBuffer {
 public:
  using const_iterator = std::deque<OSEventPtr>::const_iterator;

  explicit EventBuffer(double max_age_seconds = EVENT_BUFFER_DEFAULT_MAX_AGE_SECONDS,
                       std::size_t max_events = EVENT_BUFFER_DEFAULT_MAX_EVENTS);

  void append(OSEventPtr event);
  // Every buffered event whose timestamp is >= `timestamp`, in buffer order.
  std::vector<OSEventPtr> events_since(double timestamp) const;
  // Every buffered event with from <= timestamp < until, in buffer order.
  // Logarithmic while the buffer happens to be in time order, else linear.
  std::vector<OSEventPtr> events_between(double from, double until) const;
  void clear();

  const_iterator begin() const { return events_.begin(); }
  const_iterator end() const { return events_.end(); }
  std::size_t size() const { return events_.size(); }
  bool empty() const { return events_.empty(); }

  double max_age_seconds() const { return max_age_seconds_; }
  std::size_t max_events() const { return max_events_; }

 private:
  void pop_front();

  double max_age_seconds_;
  std::size_t max_events_;
  std::deque<OSEventPtr> events_;
  // Adjacent pairs whose timestamps go backwards; zero means the buffer is
  // sorted by time and range queries can bisect.
  std::size_t descents_ = 0;
};

}  // namespace bastrel::detector
