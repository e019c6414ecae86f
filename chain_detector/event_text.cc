/*
 * Writes events and chain matches as JSON text and reads an event back from such text. Reading
 * first tries a single pass that fills an event directly from the characters; if that gives up,
 * its partial result is dropped and the whole text goes through the general JSON parser and
 * event_from_dict, which supply the error messages. Writing appends piece by piece to the caller's
 * string, and a match writes its event lists with the same function that writes a single event.
 */
#include "chain_detector/event_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>

#include "base/pyjson.h"

namespace bastrel::detector {

namespace {

// The record keys, one bit each in the set of keys seen.
enum Key : unsigned {
  // Each value is both an index into kKeyNames and a bit position in the set of keys seen, so a
  // new key must take the same place in both lists.
  kEventType,
  kTimestamp,
  kPid,
  kPpid,
  kProcessName,
  kProcessCmdline,
  kLineage,
  kFilePath,
  kRemoteIp,
  kRemotePort,
  kDnsHost,
  kExtra,
  // Stays last: it is the number of keys, and in read() it also stands for a name that was not
  // found.
  kKeyCount,
};

constexpr std::string_view kKeyNames[kKeyCount] = {
    "event_type", "timestamp", "pid",       "ppid",        "process_name", "process_cmdline",
    "lineage",    "file_path", "remote_ip", "remote_port", "dns_host",     "extra",
};

// Reads the record's common shape. Every method returns false where the text
// leaves that shape: the caller then takes the general path, which decides
// whether the text is an event and, if not, what to say. Nothing here ever
// refuses a record on its own.
class DirectReader {
 public:
  // The reader keeps pointers into the text, which must outlive it.
  explicit DirectReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // True only if the whole text is one object with the required keys. On false the event may be
  // partly filled, so the caller must throw it away.
  bool read(OSEvent& e) {
    skip_blanks();
    if (!take('{')) return false;
    unsigned seen = 0;
    skip_blanks();
    if (peek() == '}') return false;  // no event_type: the general path says so
    for (;;) {
      skip_blanks();
      if (!read_plain_string(key_)) return false;
      unsigned key = kKeyCount;
      for (unsigned k = 0; k < kKeyCount; ++k) {
        if (kKeyNames[k] == key_) {
          key = k;
          break;
        }
      }
      // An unknown or repeated key leaves the shape. "pid" is key 2, bit 4: a second "pid" finds
      // that bit already set.
      if (key == kKeyCount || (seen & (1u << key)) != 0) return false;
      seen |= 1u << key;
      skip_blanks();
      if (!take(':')) return false;
      skip_blanks();
      if (!read_value(static_cast<Key>(key), e)) return false;
      skip_blanks();
      // After a comma the loop demands another quoted key, so a trailing comma as in {"pid": 1,}
      // ends in false.
      if (take(',')) continue;
      if (take('}')) break;
      return false;
    }
    skip_blanks();
    // Bits 0, 1 and 2, together 7. The other keys may be missing, and their fields then keep what
    // a new OSEvent holds.
    constexpr unsigned required = (1u << kEventType) | (1u << kTimestamp) | (1u << kPid);
    // Text left over after the closing brace also counts as leaving the shape.
    return p_ == end_ && (seen & required) == required;
  }

 private:
  bool read_value(Key key, OSEvent& e) {
    switch (key) {
      case kEventType: {
        if (!read_plain_string(text_)) return false;
        auto type = event_type_from_string(text_);
        if (!type) return false;
        e.event_type = *type;
        return true;
      }
      case kTimestamp: {
        std::int64_t i = 0;
        bool is_int = false;
        if (!read_number(&i, &e.timestamp, &is_int)) return false;
        // read_number fills either the integer or the double, so an integer has to be converted
        // here.
        if (is_int) e.timestamp = static_cast<double>(i);
        // Remembered so that writing the event can give 5 back as 5 and not as a float.
        e.timestamp_is_int = is_int;
        return true;
      }
      case kPid:
        return read_int(&e.pid);
      case kPpid:
        return read_optional_int(&e.ppid);
      // A null leaves the field as it was. read_null consumes nothing when it fails, so the string
      // can still be read from the same place.
      case kProcessName:
        return read_null() || read_shared_string(&e.process_name);
      case kProcessCmdline:
        return read_null() || read_shared_string(&e.process_cmdline);
      case kLineage:
        return read_null() || read_lineage(&e.lineage);
      case kFilePath:
        return read_optional_string(&e.file_path);
      case kRemoteIp:
        return read_optional_string(&e.remote_ip);
      case kRemotePort:
        return read_optional_int(&e.remote_port);
      case kDnsHost:
        return read_optional_string(&e.dns_host);
      case kExtra:
        return read_null() || read_extra(e.extra);
      case kKeyCount:
        break;
    }
    return false;
  }

  bool read_lineage(base::SharedPids* out) {
    if (!take('[')) return false;
    // The buffer is a member, reused between calls, and may hold older values.
    pids_.clear();
    skip_blanks();
    // Handles the empty list. Inside the loop a number must come first, so [1,] is not accepted.
    if (!take(']')) {
      for (;;) {
        skip_blanks();
        std::int64_t pid = 0;
        if (!read_int(&pid)) return false;
        pids_.push_back(pid);
        skip_blanks();
        if (take(',')) continue;
        if (!take(']')) return false;
        break;
      }
    }
    *out = base::SharedPids(pids_);
    return true;
  }

  bool read_extra(ExtraMap& out) {
    if (!take('{')) return false;
    entries_.clear();
    skip_blanks();
    if (!take('}')) {
      for (;;) {
        skip_blanks();
        // Many keys: the general path, whose check of repeats is not quadratic.
        if (entries_.size() >= 32 || !read_plain_string(key_)) return false;
        // With at most 32 entries, this costs no more than 0 + 1 + ... + 31 = 496 comparisons.
        for (const ExtraMap::Entry& e : entries_) {
          if (e.first == key_) return false;  // a repeated key: the general path's rule
        }
        skip_blanks();
        if (!take(':')) return false;
        skip_blanks();
        // Only string values are read here; a number, null or nested value goes to the general
        // path.
        if (!read_plain_string(text_)) return false;
        entries_.emplace_back(key_, text_);
        skip_blanks();
        if (take(',')) continue;
        if (!take('}')) return false;
        break;
      }
    }
    out = ExtraMap(std::move(entries_));
    // A moved-from vector has unspecified contents, so it is brought back to a known empty state.
    entries_.clear();
    return true;
  }

  bool read_shared_string(base::SharedText* out) {
    if (!read_plain_string(text_)) return false;
    *out = base::SharedText(text_);
    return true;
  }

  bool read_optional_string(base::OptionalText* out) {
    if (read_null()) return true;
    if (!read_plain_string(text_)) return false;
    *out = base::OptionalText(text_);
    return true;
  }

  bool read_optional_int(std::optional<std::int64_t>* out) {
    if (read_null()) return true;
    std::int64_t v = 0;
    if (!read_int(&v)) return false;
    *out = v;
    return true;
  }

  bool read_int(std::int64_t* out) {
    double unused = 0;
    bool is_int = false;
    // A number such as 5.0 or 5e0 is refused even though its value is whole, because it was not
    // written as an integer.
    return read_number(out, &unused, &is_int) && is_int;
  }

  // A JSON number. Integers of up to 18 digits are read as integers; longer
  // ones (which may not fit) are left to the general path. A number with a
  // fraction or an exponent is read as the nearest double, as strtod does.
  bool read_number(std::int64_t* i, double* d, bool* is_int) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    // Taken after the sign, so that -123 counts as three digits.
    const char* digits = p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    // A leading zero stands alone. For 01 the scan stops after the 0, and the check for a further
    // digit below rejects it.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    const std::size_t int_digits = static_cast<std::size_t>(p_ - digits);
    bool fraction = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      fraction = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      fraction = true;
    }
    if (p_ != end_ && is_digit(*p_)) return false;  // a leading zero followed by digits
    if (fraction) {
      auto r = std::from_chars(start, p_, *d, std::chars_format::general);
      // A value out of a double's range, such as 1e999, makes from_chars report an error and is
      // left to the general path.
      if (r.ec != std::errc() || r.ptr != p_) return false;
      *is_int = false;
      return true;
    }
    // Eighteen nines are below the 64-bit limit of about 9.22e18, so any integer that passes fits.
    if (int_digits > 18) return false;
    auto r = std::from_chars(start, p_, *i);
    if (r.ec != std::errc() || r.ptr != p_) return false;
    *is_int = true;
    return true;
  }

  // A string of printable ASCII and the two-character escapes. A \u escape,
  // a byte outside printable ASCII (which the general path checks as UTF-8)
  // or a control character leaves the shape.
  bool read_plain_string(std::string& out) {
    // Copies runs of ordinary characters in one go and stops only at a quote, a backslash or a
    // byte outside the shape. For "a\tb" it appends a, then the tab, then b.
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) break;
        ++p_;
      }
      out.append(run, p_);
      if (p_ == end_) return false;
      const char c = *p_++;
      if (c == '"') return true;
      // A stop at anything but a backslash is a control character or a byte from 0x7f up. A
      // backslash at the very end has nothing to escape.
      if (c != '\\' || p_ == end_) return false;
      const std::optional<char> escaped = base::json_short_escape(*p_++);
      if (!escaped) return false;
      out += *escaped;
    }
  }

  bool read_null() {
    // The length is checked first so that the view never reaches past the end. Letters after the
    // word, as in nullx, fail at the next separator.
    if (end_ - p_ >= 4 && std::string_view(p_, 4) == "null") {
      p_ += 4;
      return true;
    }
    return false;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  char peek() const { return p_ != end_ ? *p_ : '\0'; }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  const char* p_;
  const char* end_;
  // Kept apart from text_ because read_extra needs the key after its value has been read. It may
  // overwrite the record's own key, which read() has by then turned into a number.
  std::string key_;
  std::string text_;
  std::vector<std::int64_t> pids_;
  std::vector<ExtraMap::Entry> entries_;
};

void append_int(std::string& out, std::int64_t v) {
  // The longest value, -9223372036854775808, has 20 characters, so the conversion cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // to_chars writes no terminating zero; r.ptr marks the end.
  out.append(buf, r.ptr);
}

void append_timestamp(std::string& out, double t, bool as_int) {
  // The choice timestamp_json() makes.
  if (as_int && std::trunc(t) == t && std::fabs(t) < 9.0e18) {
    // The bound lies below 2^63, so the cast is defined. NaN fails the trunc comparison and
    // infinity fails the bound; both are written by py_float_repr.
    append_int(out, static_cast<std::int64_t>(t));
  } else {
    out += base::py_float_repr(t);
  }
}

void append_optional_string(std::string& out, const base::OptionalText& v) {
  if (v) {
    base::py_dump_string(out, *v);
  } else {
    out += "null";
  }
}

void append_optional_int(std::string& out, const std::optional<std::int64_t>& v) {
  if (v) {
    append_int(out, *v);
  } else {
    out += "null";
  }
}

// The pointers are dereferenced unchecked, so the list must hold no null. An empty list gives [].
void append_event_list(std::string& out, const std::vector<OSEventPtr>& events) {
  out += '[';
  bool first = true;
  for (const OSEventPtr& e : events) {
    if (!first) out += ", ";
    first = false;
    append_event_json(out, *e);
  }
  out += ']';
}

}  // namespace

void append_event_json(std::string& out, const OSEvent& e) {
  out += "{\"event_type\": \"";
  // The type name goes between the quotes without escaping, so it must hold no character that JSON
  // would escape.
  out += to_string(e.event_type);
  out += "\", \"timestamp\": ";
  append_timestamp(out, e.timestamp, e.timestamp_is_int);
  out += ", \"pid\": ";
  append_int(out, e.pid);
  out += ", \"ppid\": ";
  // Absent optional fields are written as null, not left out, so each record has the same keys in
  // the order of kKeyNames.
  append_optional_int(out, e.ppid);
  out += ", \"process_name\": ";
  base::py_dump_string(out, e.process_name);
  out += ", \"process_cmdline\": ";
  base::py_dump_string(out, e.process_cmdline);
  out += ", \"lineage\": [";
  for (std::size_t i = 0; i < e.lineage.size(); ++i) {
    if (i > 0) out += ", ";
    append_int(out, e.lineage[i]);
  }
  out += "], \"file_path\": ";
  append_optional_string(out, e.file_path);
  out += ", \"remote_ip\": ";
  append_optional_string(out, e.remote_ip);
  out += ", \"remote_port\": ";
  append_optional_int(out, e.remote_port);
  out += ", \"dns_host\": ";
  append_optional_string(out, e.dns_host);
  out += ", \"extra\": {";
  bool first = true;
  // Entries come out in the order in which the map iterates.
  for (const auto& [key, value] : e.extra) {
    if (!first) out += ", ";
    first = false;
    base::py_dump_string(out, key);
    out += ": ";
    base::py_dump_string(out, value);
  }
  out += "}}";
}

void append_match_json(std::string& out, const ChainMatch& m) {
  out += "{\"chain_id\": ";
  base::py_dump_string(out, m.chain_id);
  out += ", \"chain_name\": ";
  base::py_dump_string(out, m.chain_name);
  out += ", \"description\": ";
  base::py_dump_string(out, m.description);
  out += ", \"physics_violation\": ";
  base::py_dump_string(out, m.physics_violation);
  out += ", \"severity\": ";
  base::py_dump_string(out, m.severity);
  out += ", \"completed_at\": ";
  // Follows the same integer-or-float rule as an event's timestamp.
  append_timestamp(out, m.completed_at, m.completed_at_is_int);
  out += ", \"root_pid\": ";
  append_int(out, m.root_pid);
  out += ", \"matched_events\": ";
  append_event_list(out, m.matched_events);
  out += ", \"defensive_context\": ";
  if (m.defensive_context) {
    // Unlike the other fields, the context is first built as a JSON value and then dumped.
    base::py_dump_to(out, m.defensive_context->to_dict());
  } else {
    out += "null";
  }
  out += ", \"precursor_events\": ";
  append_event_list(out, m.precursor_events);
  out += '}';
}

std::optional<OSEvent> event_from_json_text(std::string_view text, EventTextError* kind,
                                            std::string* error) {
  // Both kind and error may be null. On success the kind stays kNone, and after a direct read the
  // error text is left untouched.
  if (kind != nullptr) *kind = EventTextError::kNone;
  {
    // Its own scope keeps a half-filled event from reaching the general path.
    OSEvent e;
    if (DirectReader(text).read(e)) return e;
  }
  base::Json record;
  try {
    record = base::parse_json(text);
  } catch (const std::exception& ex) {
    if (kind != nullptr) *kind = EventTextError::kNotJson;
    if (error != nullptr) *error = ex.what();
    return std::nullopt;
  }
  std::optional<OSEvent> e = event_from_dict(record, error);
  // The text was valid JSON but not an event; event_from_dict was given error for the reason.
  if (!e && kind != nullptr) *kind = EventTextError::kNotEvent;
  return e;
}

}  // namespace bastrel::detector
