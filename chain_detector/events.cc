/*
 * Converts events to and from their JSON record form and keeps the sliding window of recent
 * events. event_from_dict() checks one field after another and stops at the first that fails, so a
 * record with several faults reports one. ExtraMap never edits its stored entries, which may be
 * shared: it builds a complete list and interns that. EventBuffer counts the backward steps in
 * time as events enter and leave, and that count decides whether events_between() may bisect or
 * must scan.
 */
#include "chain_detector/events.h"

#include <cmath>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace bastrel::detector {

namespace {

// The order must match both the enumerator values and ALL_EVENT_TYPES: to_string() indexes this
// table by the enumerator, and event_type_from_string() uses the position found here to index
// ALL_EVENT_TYPES. A surplus name fails to compile, but a missing one compiles and leaves an empty
// last entry.
constexpr std::array<std::string_view, ALL_EVENT_TYPES.size()> kEventTypeNames = {
    "PROCESS_SPAWN", "FILE_WRITE",      "FILE_EXECUTE", "NETWORK_CONNECT", "NETWORK_DNS",
    "FILE_READ",     "FILE_CHMOD_EXEC", "PROCESS_EXIT", "REQUEST_ANOMALY", "PROCESS_SIGNAL",
};

bool contains_pid(const std::vector<std::int64_t>& pids, std::int64_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

base::Json optional_string(const base::OptionalText& value) {
  return value ? base::Json(*value) : base::Json(nullptr);
}

// Returns false so that a reader can record its message and fail in one statement. A null error
// drops the message.
bool set_error(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

// is_number_integer() also holds for unsigned values, so the first branch leaves those to the
// range check below. A float reaches the last return, so 1.0 is refused although it is whole. On
// failure *out is left untouched.
bool read_int(const base::Json& v, std::int64_t* out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Refuses 9223372036854775808 and above, which the cast would otherwise turn into negative
    // numbers.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    *out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;
}

// Reads an optional string field: missing or null leaves `out` untouched.
bool read_string(const base::Json& record, const char* key, base::SharedText* out,
                 std::string* error) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_string()) return set_error(error, std::string("\"") + key + "\" must be a string");
  *out = base::SharedText(it->get_ref<const std::string&>());
  return true;
}

bool read_optional_string(const base::Json& record, const char* key, base::OptionalText* out,
                          std::string* error) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_string()) {
    return set_error(error, std::string("\"") + key + "\" must be a string or null");
  }
  *out = base::OptionalText(it->get_ref<const std::string&>());
  return true;
}

// Missing or null is a success that leaves *out alone, which in a fresh event means absent. A
// number that read_int() refuses is an error, not an absent value.
bool read_optional_int(const base::Json& record, const char* key, std::optional<std::int64_t>* out,
                       std::string* error) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  std::int64_t v = 0;
  if (!read_int(*it, &v)) {
    return set_error(error, std::string("\"") + key + "\" must be an integer or null");
  }
  *out = v;
  return true;
}

}  // namespace

std::string_view to_string(EventType type) {
  // A negative value becomes a huge index in this cast, so the single comparison below covers both
  // ends of the range.
  auto index = static_cast<std::size_t>(type);
  return index < kEventTypeNames.size() ? kEventTypeNames[index] : std::string_view("UNKNOWN");
}

std::optional<EventType> event_type_from_string(std::string_view text) {
  for (std::size_t i = 0; i < kEventTypeNames.size(); ++i) {
    if (kEventTypeNames[i] == text) return ALL_EVENT_TYPES[i];
  }
  return std::nullopt;
}

// The elements of an initializer list are const and cannot be moved from, so they are copied into
// a vector that the other constructor may consume.
ExtraMap::ExtraMap(std::initializer_list<Entry> entries)
    : ExtraMap(std::vector<Entry>(entries.begin(), entries.end())) {}

ExtraMap::ExtraMap(std::vector<Entry> entries) {
  // A later entry of a key replaces the earlier one's value in its place.
  // The few entries an event carries are compared directly; many go through
  // an index, so that a large map from outside costs no quadratic time.
  constexpr std::size_t kCompareDirectly = 16;
  base::interned_detail::TextPairs pairs;
  // The index below holds views of the key strings inside pairs, and a short string may keep its
  // characters in the object itself, so a reallocation could leave those views dangling. pairs
  // never outgrows entries, so one reservation is enough.
  pairs.reserve(entries.size());
  std::unordered_map<std::string_view, std::size_t> index;
  for (Entry& e : entries) {
    // One past the end stands for "not found"; either search below replaces it with the position
    // of an equal key.
    std::size_t at = pairs.size();
    if (pairs.size() < kCompareDirectly) {
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].first == e.first) at = i;
      }
    } else if (auto it = index.find(e.first); it != index.end()) {
      at = it->second;
    }
    if (at < pairs.size()) {
      // Only the value changes, so the key keeps its place and any view of it in the index stays
      // valid. Entries a=1, b=2, a=3 end as a=3, b=2.
      pairs[at].second = std::move(e.second);
      continue;
    }
    pairs.push_back(std::move(e));  // reserved: the keys in `index` stay put
    // The sixteenth distinct key fills the index with all sixteen, and later keys join one by one.
    // The lookup above switches to the index at the same size, so it never misses a key already
    // stored.
    if (pairs.size() == kCompareDirectly) {
      for (std::size_t i = 0; i < pairs.size(); ++i) index.emplace(pairs[i].first, i);
    } else if (pairs.size() > kCompareDirectly) {
      index.emplace(pairs.back().first, pairs.size() - 1);
    }
  }
  entries_ = decltype(entries_)(pairs);
}

// Works on a full copy because other maps may share the stored list. Each call thus costs a copy,
// and for a changed or new entry another interning, so many keys are better passed to the vector
// constructor.
void ExtraMap::set(std::string_view key, std::string_view value) {
  base::interned_detail::TextPairs pairs = entries_.value();
  auto it =
      std::find_if(pairs.begin(), pairs.end(), [&](const Entry& p) { return p.first == key; });
  if (it != pairs.end()) {
    if (it->second == value) return;
    it->second = std::string(value);
  } else {
    pairs.emplace_back(std::string(key), std::string(value));
  }
  entries_ = decltype(entries_)(pairs);
}

const std::string* ExtraMap::find(std::string_view key) const {
  for (const Entry& e : entries_.value()) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

// A missing key and a key with an empty value look the same here; find() or contains() tells them
// apart.
std::string_view ExtraMap::get(std::string_view key) const {
  const std::string* v = find(key);
  return v != nullptr ? std::string_view(*v) : std::string_view();
}

base::Json timestamp_json(double t, bool as_int) {
  // The cast is undefined for a double outside the int64 range, and 9.0e18 lies just below 2^63,
  // about 9.22e18. With as_int set, 1765799585.0 becomes an integer, while 1765799585.5 fails the
  // trunc test and 1e300 the limit. NaN and infinity fail as well and stay floats.
  if (as_int && std::trunc(t) == t && std::fabs(t) < 9.0e18) {
    return base::Json(static_cast<std::int64_t>(t));
  }
  return base::Json(t);
}

base::Json OSEvent::to_dict() const {
  base::Json d = base::Json::object();
  d["event_type"] = std::string(to_string(event_type));
  d["timestamp"] = timestamp_json(timestamp, timestamp_is_int);
  d["pid"] = pid;
  d["ppid"] = ppid ? base::Json(*ppid) : base::Json(nullptr);
  d["process_name"] = process_name;
  d["process_cmdline"] = process_cmdline;
  // Set to an array before the loop so that an event without ancestors writes [] and not null; the
  // empty object made for extra below serves the same end.
  d["lineage"] = base::Json::array();
  for (std::int64_t p : lineage) d["lineage"].push_back(p);
  d["file_path"] = optional_string(file_path);
  d["remote_ip"] = optional_string(remote_ip);
  d["remote_port"] = remote_port ? base::Json(*remote_port) : base::Json(nullptr);
  d["dns_host"] = optional_string(dns_host);
  base::Json ex = base::Json::object();
  for (const auto& [key, value] : extra) ex[key] = value;
  d["extra"] = std::move(ex);
  return d;
}

bool OSEvent::shares_lineage(const OSEvent& other) const {
  if (pid == other.pid) return true;
  if (contains_pid(lineage, other.pid)) return true;
  if (contains_pid(other.lineage, pid)) return true;
  // The emptiness test only saves work, since an empty list can share nothing. The scan compares
  // every pair: lineages {1020, 520} and {800, 520} meet at 520, so the events are related.
  if (!lineage.empty() && !other.lineage.empty()) {
    for (std::int64_t p : lineage) {
      if (contains_pid(other.lineage, p)) return true;
    }
  }
  return false;
}

// Required fields come first, so an empty object reports the missing event_type although timestamp
// and pid are missing too. Keys that are not looked up here are ignored. The event is returned
// only after the last check, so a caller never receives a partly filled one.
std::optional<OSEvent> event_from_dict(const base::Json& record, std::string* error) {
  if (!record.is_object()) {
    set_error(error, "an event must be a JSON object");
    return std::nullopt;
  }
  OSEvent e;

  auto type_it = record.find("event_type");
  if (type_it == record.end() || type_it->is_null()) {
    set_error(error, "missing \"event_type\"");
    return std::nullopt;
  }
  if (!type_it->is_string()) {
    set_error(error, "\"event_type\" must be a string");
    return std::nullopt;
  }
  auto type = event_type_from_string(type_it->get_ref<const std::string&>());
  if (!type) {
    set_error(error, "unknown event_type \"" + type_it->get<std::string>() + "\"");
    return std::nullopt;
  }
  e.event_type = *type;

  auto ts_it = record.find("timestamp");
  if (ts_it == record.end() || ts_it->is_null()) {
    set_error(error, "missing \"timestamp\"");
    return std::nullopt;
  }
  if (!ts_it->is_number()) {
    set_error(error, "\"timestamp\" must be a number");
    return std::nullopt;
  }
  e.timestamp = ts_it->get<double>();
  // True for signed and unsigned integers but not for floats, so 1765799585 is written back as an
  // integer and 1765799585.0 as a float.
  e.timestamp_is_int = ts_it->is_number_integer();

  auto pid_it = record.find("pid");
  if (pid_it == record.end() || pid_it->is_null()) {
    set_error(error, "missing \"pid\"");
    return std::nullopt;
  }
  if (!read_int(*pid_it, &e.pid)) {
    set_error(error, "\"pid\" must be an integer");
    return std::nullopt;
  }

  if (!read_optional_int(record, "ppid", &e.ppid, error)) return std::nullopt;
  if (!read_string(record, "process_name", &e.process_name, error)) return std::nullopt;
  if (!read_string(record, "process_cmdline", &e.process_cmdline, error)) return std::nullopt;

  auto lin_it = record.find("lineage");
  if (lin_it != record.end() && !lin_it->is_null()) {
    if (!lin_it->is_array()) {
      set_error(error, "\"lineage\" must be a list of integers");
      return std::nullopt;
    }
    // Collected apart and assigned once every element has passed, as a single bad element refuses
    // the whole record.
    std::vector<std::int64_t> lineage;
    for (const auto& v : *lin_it) {
      std::int64_t p = 0;
      if (!read_int(v, &p)) {
        set_error(error, "\"lineage\" must be a list of integers");
        return std::nullopt;
      }
      lineage.push_back(p);
    }
    e.lineage = lineage;
  }

  if (!read_optional_string(record, "file_path", &e.file_path, error)) return std::nullopt;
  if (!read_optional_string(record, "remote_ip", &e.remote_ip, error)) return std::nullopt;
  if (!read_optional_int(record, "remote_port", &e.remote_port, error)) return std::nullopt;
  if (!read_optional_string(record, "dns_host", &e.dns_host, error)) return std::nullopt;

  auto extra_it = record.find("extra");
  if (extra_it != record.end() && !extra_it->is_null()) {
    if (!extra_it->is_object()) {
      set_error(error, "\"extra\" must be an object of strings");
      return std::nullopt;
    }
    // Gathered first so that the map is built and interned once; calling set() for each key would
    // copy the growing list every time.
    std::vector<ExtraMap::Entry> entries;
    for (const auto& [key, value] : extra_it->items()) {
      if (!value.is_string()) {
        set_error(error, "\"extra\" value under \"" + key + "\" must be a string");
        return std::nullopt;
      }
      entries.emplace_back(key, value.get<std::string>());
    }
    e.extra = ExtraMap(std::move(entries));
  }
  return e;
}

EventBuffer::EventBuffer(double max_age_seconds, std::size_t max_events)
    : max_age_seconds_(max_age_seconds), max_events_(max_events) {}

void EventBuffer::append(OSEventPtr event) {
  // Read before the move below, which leaves event null. The pointer must not be null on entry.
  const double now = event->timestamp;
  // Compared before the push, while back() is still the previous event. Equal timestamps are no
  // descent.
  if (!events_.empty() && events_.back()->timestamp > now) ++descents_;
  events_.push_back(std::move(event));
  // The cutoff follows the appended event, even one that arrives late. With a maximum age of 600
  // and a time of 1000, an event at 400 stays and one at 399 goes. Pruning stops at the first
  // event young enough, so an older one behind it remains until it reaches the front.
  const double cutoff = now - max_age_seconds_;
  while (!events_.empty() && events_.front()->timestamp < cutoff) pop_front();
  while (events_.size() > max_events_) pop_front();
}

void EventBuffer::pop_front() {
  // Removing the front also removes its pair with the second event, so this test must mirror the
  // one in append(). For times 5, 3, 4 the count is 1; dropping the 5 brings it to 0, and the rest
  // is sorted.
  if (events_.size() >= 2 && events_[0]->timestamp > events_[1]->timestamp) --descents_;
  events_.pop_front();
}

void EventBuffer::clear() {
  events_.clear();
  // A count left over from the dropped events would never return to zero and would keep
  // events_between() on the linear path.
  descents_ = 0;
}

std::vector<OSEventPtr> EventBuffer::events_since(double timestamp) const {
  std::vector<OSEventPtr> out;
  for (const OSEventPtr& e : events_) {
    // Tests every event and never stops early, because one that arrived out of order may lie
    // anywhere in the buffer.
    if (e->timestamp >= timestamp) out.push_back(e);
  }
  return out;
}

std::vector<OSEventPtr> EventBuffer::events_between(double from, double until) const {
  std::vector<OSEventPtr> out;
  if (descents_ == 0) {
    // Sorted by time: the range is one contiguous run.
    auto lo = std::partition_point(events_.begin(), events_.end(),
                                   [from](const OSEventPtr& e) { return !(e->timestamp >= from); });
    // In sorted order the first time at or past until ends the run. For times 1, 2, 4, 7 with from
    // 2 and until 7, this takes 2 and 4.
    for (auto it = lo; it != events_.end() && (*it)->timestamp < until; ++it) {
      if ((*it)->timestamp >= from) out.push_back(*it);
    }
    return out;
  }
  // Out of order, matches may be scattered, so every event is tested: times 5, 3, 4 with from 4
  // and until 6 give 5, then 4.
  for (const OSEventPtr& e : events_) {
    if (e->timestamp >= from && e->timestamp < until) out.push_back(e);
  }
  return out;
}

}  // namespace bastrel::detector
