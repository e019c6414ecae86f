#include "chain_detector/chain_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "chain_detector/chains.h"
#include "chain_detector/engine.h"
#include "chain_detector/events.h"

namespace bastrel::detector {
namespace {

constexpr std::size_t kMaxPatternLength = 65536;

constexpr std::string_view kPatternForms =
    "a regular expression, or a map with one of ref, names, paths, prefixes, any";

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool is_pattern_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// ^T\d{4}(\.\d{3})?$
bool is_attack_id(std::string_view s) {
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (s.size() != 5 && s.size() != 9) return false;
  if (s[0] != 'T' || !digits(s.substr(1, 4))) return false;
  return s.size() == 5 || (s[5] == '.' && digits(s.substr(6, 3)));
}

// The text with every character that a regular expression gives a meaning
// escaped, so that it matches itself.
std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (std::strchr("\\.^$*+?()[]{}|", c) != nullptr && c != '\0') out += '\\';
    out += c;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string in_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += base::escape_controls(std::string(s));
  out += '"';
  return out;
}

// Reads one document, collecting problems with the file, line and field.
class Reader {
 public:
  Reader(std::string file, bool builtin) : file_(std::move(file)), builtin_(builtin) {}

  ParsedChainFile read(std::string_view text);

 private:
  int line_of(const YAML::Node& node, int fallback) const {
    const YAML::Mark mark = node.Mark();
    return mark.is_null() ? fallback : mark.line + 1;
  }
  void error(int line, const std::string& field, const std::string& problem) {
    std::string where = file_ + ":" + std::to_string(line) + ": ";
    if (!field.empty()) where += field + ": ";
    out_.errors.push_back(where + problem);
  }
  void error_at(const YAML::Node& node, int fallback, const std::string& field,
                const std::string& problem) {
    error(line_of(node, fallback), field, problem);
  }

  // Checks that `map` is a mapping whose keys are all in `allowed`, each
  // once. Returns false (with the error) when it is not a mapping at all.
  bool check_map(const YAML::Node& map, int fallback, const std::string& field,
                 std::initializer_list<std::string_view> allowed);

  std::optional<std::string> text(const YAML::Node& node, int fallback, const std::string& field,
                                  bool allow_empty = false);
  std::optional<long long> integer(const YAML::Node& node, int fallback, const std::string& field);
  std::optional<double> number(const YAML::Node& node, int fallback, const std::string& field);
  std::optional<bool> boolean(const YAML::Node& node, int fallback, const std::string& field);
  std::optional<std::vector<std::string>> text_list(const YAML::Node& node, int fallback,
                                                    const std::string& field);

  // A pattern in any of its forms, as regular-expression text; `check`
  // compiles it with the engine's regex.
  std::optional<std::string> pattern(const YAML::Node& node, int fallback, const std::string& field,
                                     bool check = true);
  std::optional<std::map<std::string, std::string>> pattern_map(const YAML::Node& node,
                                                                int fallback,
                                                                const std::string& field);

  void read_patterns(const YAML::Node& node, int fallback);
  std::optional<ChainStep> read_step(const YAML::Node& node, int fallback, const std::string& field,
                                     int matched_before);
  std::optional<KnownGood> read_known_good(const YAML::Node& node, int fallback,
                                           const std::string& field);
  void read_chain(const YAML::Node& node, int fallback, const std::string& field);

  std::string file_;
  bool builtin_;
  ParsedChainFile out_;
  std::map<std::string, std::string, std::less<>> local_patterns_;
  std::set<std::string, std::less<>> ids_;
};

bool Reader::check_map(const YAML::Node& map, int fallback, const std::string& field,
                       std::initializer_list<std::string_view> allowed) {
  if (!map.IsMap()) {
    error_at(map, fallback, field, map.IsNull() ? "missing a value" : "must be a map");
    return false;
  }
  std::set<std::string, std::less<>> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const YAML::Node key = it->first;  // a copy: the iterator hands out a temporary
    const std::string name = key.IsScalar() ? key.Scalar() : std::string();
    const std::string where = field.empty() ? name : field + "." + name;
    if (!key.IsScalar()) {
      error_at(key, fallback, field, "keys must be plain words");
      continue;
    }
    if (!seen.insert(name).second) {
      error_at(key, fallback, where, "repeated key");
      continue;
    }
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      if (name == "uid_in") {
        error_at(key, fallback, where, "not supported: events carry no user id to compare it with");
      } else {
        std::string known;
        for (std::string_view a : allowed) known += (known.empty() ? "" : ", ") + std::string(a);
        error_at(key, fallback, where, "unknown key (expected one of: " + known + ")");
      }
    }
  }
  return true;
}

std::optional<std::string> Reader::text(const YAML::Node& node, int fallback,
                                        const std::string& field, bool allow_empty) {
  if (!node.IsScalar()) {
    error_at(node, fallback, field, node.IsNull() ? "missing a value" : "must be a text");
    return std::nullopt;
  }
  if (!allow_empty && node.Scalar().empty()) {
    error_at(node, fallback, field, "must not be empty");
    return std::nullopt;
  }
  return node.Scalar();
}

std::optional<long long> Reader::integer(const YAML::Node& node, int fallback,
                                         const std::string& field) {
  if (!node.IsScalar()) {
    error_at(node, fallback, field, node.IsNull() ? "missing a value" : "must be a whole number");
    return std::nullopt;
  }
  const std::string& s = node.Scalar();
  long long value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    error_at(node, fallback, field, "must be a whole number, not " + in_quotes(s));
    return std::nullopt;
  }
  return value;
}

std::optional<double> Reader::number(const YAML::Node& node, int fallback,
                                     const std::string& field) {
  if (!node.IsScalar()) {
    error_at(node, fallback, field, node.IsNull() ? "missing a value" : "must be a number");
    return std::nullopt;
  }
  const std::string& s = node.Scalar();
  double value = 0;
  auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(value)) {
    error_at(node, fallback, field, "must be a number, not " + in_quotes(s));
    return std::nullopt;
  }
  return value;
}

std::optional<bool> Reader::boolean(const YAML::Node& node, int fallback,
                                    const std::string& field) {
  if (node.IsScalar() && (node.Scalar() == "true" || node.Scalar() == "false")) {
    return node.Scalar() == "true";
  }
  error_at(node, fallback, field, "must be true or false");
  return std::nullopt;
}

std::optional<std::vector<std::string>> Reader::text_list(const YAML::Node& node, int fallback,
                                                          const std::string& field) {
  if (!node.IsSequence()) {
    error_at(node, fallback, field, node.IsNull() ? "missing a value" : "must be a list");
    return std::nullopt;
  }
  std::vector<std::string> out;
  bool ok = true;
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto t = text(node[i], line_of(node, fallback), field + "[" + std::to_string(i) + "]");
    if (t) {
      out.push_back(*t);
    } else {
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> Reader::pattern(const YAML::Node& node, int fallback,
                                           const std::string& field, bool check) {
  const int line = line_of(node, fallback);
  std::optional<std::string> result;
  if (node.IsScalar()) {
    result = text(node, fallback, field);
  } else if (node.IsMap()) {
    if (node.size() != 1) {
      error(line, field, std::string("must be ") + std::string(kPatternForms));
      return std::nullopt;
    }
    const YAML::Node key = node.begin()->first;
    const YAML::Node value = node.begin()->second;
    const std::string form = key.IsScalar() ? key.Scalar() : std::string();
    const std::string where = field + "." + form;
    if (form == "ref") {
      auto name = text(value, line, where);
      if (!name) return std::nullopt;
      for (const NamedPattern& p : NAMED_PATTERNS) {
        if (p.name == *name) result = std::string(p.pattern);
      }
      if (auto it = local_patterns_.find(*name); !result && it != local_patterns_.end()) {
        result = it->second;
      }
      if (!result) {
        error_at(value, line, where, "unknown pattern name " + in_quotes(*name));
        return std::nullopt;
      }
    } else if (form == "names" || form == "paths" || form == "prefixes") {
      auto items = text_list(value, line, where);
      if (!items) return std::nullopt;
      if (items->empty()) {
        error_at(value, line, where, "must name at least one entry");
        return std::nullopt;
      }
      std::vector<std::string> escaped;
      for (const std::string& item : *items) escaped.push_back(regex_escape(item));
      result = "^(" + join(escaped, "|") + (form == "prefixes" ? ")" : ")$");
    } else if (form == "any") {
      if (!value.IsSequence() || value.size() == 0) {
        error_at(value, line, where, "must be a list of at least one pattern");
        return std::nullopt;
      }
      std::vector<std::string> parts;
      bool ok = true;
      for (std::size_t i = 0; i < value.size(); ++i) {
        auto part = pattern(value[i], line, where + "[" + std::to_string(i) + "]", false);
        if (part) {
          parts.push_back(*part);
        } else {
          ok = false;
        }
      }
      if (!ok) return std::nullopt;
      result = join(parts, "|");
    } else {
      error_at(key, line, field, std::string("must be ") + std::string(kPatternForms));
      return std::nullopt;
    }
  } else {
    error(line, field,
          node.IsNull() ? "missing a value" : std::string("must be ") + std::string(kPatternForms));
    return std::nullopt;
  }
  // YAML aliases let a few lines repeat a pattern without end; a text this
  // long is no one's intent.
  if (result && result->size() > kMaxPatternLength) {
    error(line, field,
          "longer than " + std::to_string(kMaxPatternLength) + " characters once composed");
    return std::nullopt;
  }
  if (result && check) {
    auto re = compile_step_pattern(*result);
    if (!re->ok()) {
      // The engine compiles case-insensitively; the flag it adds is not the
      // author's text and is left out of the message.
      std::string why = re->error();
      if (auto at = why.find("(?i)"); at != std::string::npos) why.erase(at, 4);
      error(line, field, "invalid regular expression: " + why);
      return std::nullopt;
    }
  }
  return result;
}

std::optional<std::map<std::string, std::string>> Reader::pattern_map(const YAML::Node& node,
                                                                      int fallback,
                                                                      const std::string& field) {
  if (!node.IsMap() || node.size() == 0) {
    error_at(node, fallback, field, "must be a map of extra keys to patterns");
    return std::nullopt;
  }
  std::map<std::string, std::string> out;
  bool ok = true;
  for (auto it = node.begin(); it != node.end(); ++it) {
    auto key = text(it->first, line_of(node, fallback), field);
    if (!key) {
      ok = false;
      continue;
    }
    const std::string where = field + "." + *key;
    if (out.contains(*key)) {
      error_at(it->first, fallback, where, "repeated key");
      ok = false;
      continue;
    }
    auto p = pattern(it->second, line_of(it->first, fallback), where);
    if (!p) {
      ok = false;
      continue;
    }
    out.emplace(*key, *p);
  }
  if (!ok) return std::nullopt;
  return out;
}

void Reader::read_patterns(const YAML::Node& node, int fallback) {
  if (!node.IsMap()) {
    error_at(node, fallback, "patterns", "must be a map of names to patterns");
    return;
  }
  for (auto it = node.begin(); it != node.end(); ++it) {
    const int line = line_of(it->first, fallback);
    auto name = text(it->first, line, "patterns");
    if (!name) continue;
    const std::string where = "patterns." + *name;
    if (!std::all_of(name->begin(), name->end(), is_pattern_name_char)) {
      error(line, where, "a pattern name is made of letters, digits and _");
      continue;
    }
    bool builtin_name = false;
    for (const NamedPattern& p : NAMED_PATTERNS) builtin_name = builtin_name || p.name == *name;
    if (builtin_name) {
      error(line, where, "is the name of a built-in pattern and may not be redefined");
      continue;
    }
    if (local_patterns_.contains(*name)) {
      error(line, where, "repeated key");
      continue;
    }
    if (auto p = pattern(it->second, line, where)) local_patterns_.emplace(*name, *p);
  }
}

std::optional<ChainStep> Reader::read_step(const YAML::Node& node, int fallback,
                                           const std::string& field, int matched_before) {
  const std::size_t errors_before = out_.errors.size();
  if (!check_map(node, fallback, field,
                 {"event_type",
                  "label",
                  "process_match",
                  "process_not_match",
                  "cmdline_match",
                  "cmdline_not_match",
                  "path_match",
                  "path_not_match",
                  "remote_port_in",
                  "remote_ip_match",
                  "remote_ip_not_match",
                  "dns_host_match",
                  "dns_host_not_match",
                  "parent_name_match",
                  "parent_name_not_match",
                  "extra_match",
                  "extra_not_match",
                  "path_must_match_step",
                  "lineage_must_match_step",
                  "min_delay_seconds",
                  "max_delay_seconds",
                  "must_be_same_lineage",
                  "min_repeat_count"})) {
    return std::nullopt;
  }
  const int line = line_of(node, fallback);
  auto sub = [&](std::string_view key) { return field + "." + std::string(key); };
  ChainStep step;
  if (const YAML::Node t = node["event_type"]; !t) {
    error(line, sub("event_type"), "required");
  } else if (auto name = text(t, line, sub("event_type"))) {
    if (auto type = event_type_from_string(*name)) {
      step.event_type = *type;
    } else {
      std::string known;
      for (EventType e : ALL_EVENT_TYPES) {
        known += (known.empty() ? "" : ", ") + std::string(to_string(e));
      }
      error_at(t, line, sub("event_type"),
               "unknown event type " + in_quotes(*name) + " (expected one of: " + known + ")");
    }
  }
  if (const YAML::Node l = node["label"]) {
    if (auto v = text(l, line, sub("label"), true)) step.label = *v;
  }
  struct PatternField {
    std::string_view key;
    std::optional<std::string> ChainStep::*member;
  };
  const PatternField pattern_fields[] = {
      {"process_match", &ChainStep::process_match},
      {"process_not_match", &ChainStep::process_not_match},
      {"cmdline_match", &ChainStep::cmdline_match},
      {"cmdline_not_match", &ChainStep::cmdline_not_match},
      {"path_match", &ChainStep::path_match},
      {"path_not_match", &ChainStep::path_not_match},
      {"remote_ip_match", &ChainStep::remote_ip_match},
      {"remote_ip_not_match", &ChainStep::remote_ip_not_match},
      {"dns_host_match", &ChainStep::dns_host_match},
      {"dns_host_not_match", &ChainStep::dns_host_not_match},
      {"parent_name_match", &ChainStep::parent_name_match},
      {"parent_name_not_match", &ChainStep::parent_name_not_match},
  };
  for (const PatternField& f : pattern_fields) {
    if (const YAML::Node p = node[std::string(f.key)])
      step.*f.member = pattern(p, line, sub(f.key));
  }
  if (const YAML::Node m = node["extra_match"]) {
    step.extra_match = pattern_map(m, line, sub("extra_match"));
  }
  if (const YAML::Node m = node["extra_not_match"]) {
    step.extra_not_match = pattern_map(m, line, sub("extra_not_match"));
  }
  if (const YAML::Node ports = node["remote_port_in"]) {
    if (!ports.IsSequence() || ports.size() == 0) {
      error_at(ports, line, sub("remote_port_in"), "must be a list of at least one port");
    } else {
      std::vector<int> list;
      for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string where = sub("remote_port_in") + "[" + std::to_string(i) + "]";
        auto port = integer(ports[i], line, where);
        if (!port) continue;
        if (*port < 0 || *port > 65535) {
          error_at(ports[i], line, where, "a port is from 0 to 65535");
          continue;
        }
        list.push_back(static_cast<int>(*port));
      }
      step.remote_port_in = std::move(list);
    }
  }
  for (auto [key, member] :
       {std::pair{"path_must_match_step", &ChainStep::path_must_match_step},
        std::pair{"lineage_must_match_step", &ChainStep::lineage_must_match_step}}) {
    const YAML::Node n = node[key];
    if (!n) continue;
    auto index = integer(n, line, sub(key));
    if (!index) continue;
    if (*index < 0 || *index >= matched_before) {
      error_at(n, line, sub(key),
               matched_before == 0 ? std::string("the first step has no earlier event to refer to")
                                   : "must refer to an event matched before this step (0 to " +
                                         std::to_string(matched_before - 1) + ")");
      continue;
    }
    step.*member = static_cast<int>(*index);
  }
  if (const YAML::Node n = node["min_delay_seconds"]) {
    if (auto v = number(n, line, sub("min_delay_seconds"))) {
      if (*v < 0) {
        error_at(n, line, sub("min_delay_seconds"), "must not be negative");
      } else {
        step.min_delay_seconds = *v;
      }
    }
  }
  if (const YAML::Node n = node["max_delay_seconds"]) {
    if (auto v = number(n, line, sub("max_delay_seconds"))) {
      if (*v < step.min_delay_seconds) {
        error_at(n, line, sub("max_delay_seconds"),
                 "must not be less than min_delay_seconds (or 0)");
      } else {
        step.max_delay_seconds = *v;
      }
    }
  }
  if (const YAML::Node n = node["must_be_same_lineage"]) {
    if (auto v = boolean(n, line, sub("must_be_same_lineage"))) step.must_be_same_lineage = *v;
  }
  if (const YAML::Node n = node["min_repeat_count"]) {
    if (auto v = integer(n, line, sub("min_repeat_count"))) {
      if (*v < 1 || *v > 1000000) {
        error_at(n, line, sub("min_repeat_count"), "must be from 1 to 1000000");
      } else {
        step.min_repeat_count = static_cast<int>(*v);
      }
    }
  }
  if (out_.errors.size() != errors_before) return std::nullopt;
  return step;
}

std::optional<KnownGood> Reader::read_known_good(const YAML::Node& node, int fallback,
                                                 const std::string& field) {
  if (!check_map(node, fallback, field, {"ancestors", "strong_ancestors", "paths", "hosts"})) {
    return std::nullopt;
  }
  const int line = line_of(node, fallback);
  KnownGood good;
  for (auto [key, member] :
       {std::pair{"ancestors", &KnownGood::ancestors},
        std::pair{"strong_ancestors", &KnownGood::strong_ancestors},
        std::pair{"paths", &KnownGood::paths}, std::pair{"hosts", &KnownGood::hosts}}) {
    if (const YAML::Node n = node[key]) {
      if (auto list = text_list(n, line, field + "." + key)) good.*member = std::move(*list);
    }
  }
  return good;
}

void Reader::read_chain(const YAML::Node& node, int fallback, const std::string& field) {
  const std::size_t errors_before = out_.errors.size();
  if (!check_map(node, fallback, field,
                 {"id", "name", "description", "severity", "physics_violation", "window", "phase",
                  "severity_weight", "enforcement", "attack", "known_good", "steps"})) {
    return;
  }
  const int line = line_of(node, fallback);
  auto sub = [&](std::string_view key) { return field + "." + std::string(key); };
  auto required_text = [&](std::string_view key) -> std::optional<std::string> {
    const YAML::Node n = node[std::string(key)];
    if (!n) {
      error(line, sub(key), "required");
      return std::nullopt;
    }
    return text(n, line, sub(key));
  };

  auto id = required_text("id");
  int id_line = line;
  if (id) {
    id_line = line_of(node["id"], line);
    if (!std::all_of(id->begin(), id->end(), is_id_char)) {
      error(id_line, sub("id"), in_quotes(*id) + " is not made of a-z, 0-9 and _ only");
      id.reset();
    } else if (!ids_.insert(*id).second) {
      error(id_line, sub("id"), in_quotes(*id) + " is used by another chain of this file");
      id.reset();
    }
  }
  auto name = required_text("name");
  auto description = required_text("description");
  std::string severity;
  if (auto s = required_text("severity")) {
    if (*s == SEVERITY_INFO || *s == SEVERITY_MEDIUM || *s == SEVERITY_HIGH ||
        *s == SEVERITY_CRITICAL) {
      severity = *s;
    } else {
      error_at(node["severity"], line, sub("severity"),
               "unknown severity " + in_quotes(*s) + " (expected info, medium, high or critical)");
    }
  }
  ChainOptions options;
  std::string physics_violation;
  if (const YAML::Node n = node["physics_violation"]) {
    if (auto v = text(n, line, sub("physics_violation"), true)) physics_violation = *v;
  }
  if (const YAML::Node n = node["window"]) {
    if (auto v = number(n, line, sub("window"))) {
      if (*v <= 0) {
        error_at(n, line, sub("window"), "must be more than 0 seconds");
      } else {
        options.time_window_seconds = *v;
      }
    }
  }
  if (const YAML::Node n = node["phase"]) {
    if (auto v = integer(n, line, sub("phase"))) {
      if (*v < -1000000 || *v > 1000000) {
        error_at(n, line, sub("phase"), "out of range");
      } else {
        options.phase = static_cast<int>(*v);
      }
    }
  }
  if (const YAML::Node n = node["severity_weight"]) {
    if (auto v = number(n, line, sub("severity_weight"))) options.severity_weight = *v;
  }
  if (const YAML::Node n = node["enforcement"]) {
    if (auto v = text(n, line, sub("enforcement"))) {
      options.enforcement = enforcement_class_from_string(*v);
      if (!options.enforcement) {
        error_at(n, line, sub("enforcement"),
                 "unknown enforcement class " + in_quotes(*v) +
                     " (expected annihilation, all or never)");
      }
    }
  } else if (builtin_) {
    error(line, sub("enforcement"), "required in the built-in library");
  } else {
    options.enforcement = EnforcementClass::NEVER;
  }
  if (const YAML::Node n = node["attack"]) {
    if (auto list = text_list(n, line, sub("attack"))) {
      for (std::size_t i = 0; i < list->size(); ++i) {
        if (!is_attack_id((*list)[i])) {
          error_at(n[i], line, sub("attack") + "[" + std::to_string(i) + "]",
                   in_quotes((*list)[i]) + " is not an ATT&CK technique id (T1234 or T1234.001)");
        }
      }
      if (list->empty() && !builtin_) {
        error_at(n, line, sub("attack"), "must name at least one ATT&CK technique id");
      }
      options.attack = std::move(*list);
    }
  } else if (!builtin_) {
    error(line, sub("attack"), "required: the ATT&CK technique ids the chain covers");
  }
  if (const YAML::Node n = node["known_good"]) {
    options.known_good = read_known_good(n, line, sub("known_good"));
  }

  std::vector<ChainStep> steps;
  if (const YAML::Node n = node["steps"]; !n) {
    error(line, sub("steps"), "required");
  } else if (!n.IsSequence() || n.size() == 0) {
    error_at(n, line, sub("steps"), "must be a list of at least one step");
  } else {
    int matched_before = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
      auto step = read_step(n[i], line_of(n, line), sub("steps") + "[" + std::to_string(i) + "]",
                            matched_before);
      if (step) {
        matched_before += std::max(1, step->min_repeat_count);
        steps.push_back(std::move(*step));
      } else {
        ++matched_before;
      }
    }
  }
  if (out_.errors.size() != errors_before) return;
  options.source = file_;
  out_.chains.emplace_back(*id, *name, *description, physics_violation, severity, std::move(steps),
                           std::move(options));
  out_.chain_lines.push_back(id_line);
}

ParsedChainFile Reader::read(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::ParserException& e) {
    error(e.mark.is_null() ? 1 : e.mark.line + 1, "", "not valid YAML: " + e.msg);
    return std::move(out_);
  } catch (const std::exception& e) {
    error(1, "", std::string("not valid YAML: ") + e.what());
    return std::move(out_);
  }
  if (docs.empty() || docs[0].IsNull()) {
    error(1, "version", "required (the file is empty)");
    return std::move(out_);
  }
  if (docs.size() > 1) {
    error(line_of(docs[1], 1), "", "a chain file holds one YAML document only");
    return std::move(out_);
  }
  try {
    const YAML::Node& root = docs[0];
    if (!check_map(root, 1, "", {"version", "include", "disable", "patterns", "chains"})) {
      return std::move(out_);
    }
    if (const YAML::Node v = root["version"]; !v) {
      error(1, "version", "required");
    } else if (!v.IsScalar() || v.Scalar() != "1") {
      error_at(v, 1, "version", "must be 1");
    }
    if (const YAML::Node inc = root["include"]) {
      if (auto list = text_list(inc, 1, "include")) {
        for (std::size_t i = 0; i < list->size(); ++i) {
          const std::string where = "include[" + std::to_string(i) + "]";
          const int line = line_of(inc[i], 1);
          if (builtin_) {
            error(line, where, "the built-in library includes nothing");
          } else if (!std::filesystem::path((*list)[i]).is_absolute()) {
            error(line, where, in_quotes((*list)[i]) + " is not an absolute path");
          } else {
            out_.includes.push_back({(*list)[i], line, where});
          }
        }
      }
    }
    if (const YAML::Node dis = root["disable"]) {
      if (auto list = text_list(dis, 1, "disable")) {
        for (std::size_t i = 0; i < list->size(); ++i) {
          out_.disables.push_back(
              {(*list)[i], file_, line_of(dis[i], 1), "disable[" + std::to_string(i) + "]"});
        }
      }
    }
    if (const YAML::Node pats = root["patterns"]) read_patterns(pats, 1);
    if (const YAML::Node chains = root["chains"]) {
      if (!chains.IsSequence() && !chains.IsNull()) {
        error_at(chains, 1, "chains", "must be a list of chains");
      } else if (chains.IsSequence()) {
        for (std::size_t i = 0; i < chains.size(); ++i) {
          read_chain(chains[i], line_of(chains, 1), "chains[" + std::to_string(i) + "]");
        }
      }
    }
  } catch (const std::exception& e) {
    // yaml-cpp throws on nodes it cannot convert; every such case is an
    // error of this file, never of the program.
    error(1, "", std::string("cannot be read: ") + e.what());
  }
  if (!out_.errors.empty()) {
    out_.chains.clear();
    out_.chain_lines.clear();
  }
  return std::move(out_);
}

// Why `path` (a file or a chains directory) may not be trusted, or nullopt.
std::optional<std::string> untrusted_reason(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // reading it reports the failure
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "owned by uid " + std::to_string(st.st_uid) +
           ", not by root or the agent's user; a chain file can switch detections off";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("writable by group or others (mode ") + mode +
           "); a chain file can switch detections off";
  }
  return std::nullopt;
}

class SetLoader {
 public:
  explicit SetLoader(const ChainLoadOptions& options) : options_(options) {}

  ChainSet load(const std::vector<std::filesystem::path>& paths);

 private:
  void load_file(const std::filesystem::path& path, bool top_level);
  // Records `path` as refused for `problem`.
  void refuse(const std::string& path, const std::string& problem) {
    ChainFileReport report;
    report.path = path;
    report.refused = true;
    report.errors.push_back(path + ": " + problem);
    set_.files.push_back(std::move(report));
  }

  ChainLoadOptions options_;
  ChainSet set_;
  std::map<std::string, std::string, std::less<>> file_by_id_;  // where each loaded id came from
  std::set<std::string> loaded_files_;                          // canonical paths
  std::vector<std::pair<std::size_t, ChainDisable>> disables_;  // with the report index
};

void SetLoader::load_file(const std::filesystem::path& path, bool top_level) {
  ChainFileReport report;
  report.path = path.string();
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (!ec && loaded_files_.contains(canonical.string())) {
    report.warnings.push_back(report.path + ": already loaded; read once only");
    set_.files.push_back(std::move(report));
    return;
  }
  if (std::filesystem::is_directory(path, ec)) {
    return refuse(report.path, "is a directory (an include names files only)");
  }
  if (options_.require_trusted_files) {
    if (auto why = untrusted_reason(path)) {
      return refuse(report.path, "refused: " + *why);
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return refuse(report.path, std::string("cannot read: ") + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return refuse(report.path, std::string("cannot read: ") + std::strerror(errno));
  }
  if (!ec) loaded_files_.insert(canonical.string());

  ParsedChainFile parsed = parse_chain_file(text.str(), report.path);
  if (!top_level && !parsed.includes.empty()) {
    const auto& inc = parsed.includes.front();
    parsed.errors.push_back(report.path + ":" + std::to_string(inc.line) + ": " + inc.field +
                            ": an included file may not include further files");
  }
  if (top_level) {
    for (const auto& inc : parsed.includes) {
      std::error_code exists_ec;
      if (!std::filesystem::exists(inc.path, exists_ec)) {
        parsed.errors.push_back(report.path + ":" + std::to_string(inc.line) + ": " + inc.field +
                                ": " + in_quotes(inc.path) + " does not exist");
      } else if (std::filesystem::is_directory(inc.path, exists_ec)) {
        parsed.errors.push_back(report.path + ":" + std::to_string(inc.line) + ": " + inc.field +
                                ": " + in_quotes(inc.path) +
                                " is a directory; include names files");
      }
    }
  }
  for (std::size_t i = 0; i < parsed.chains.size(); ++i) {
    const std::string& id = parsed.chains[i].chain_id;
    if (auto it = file_by_id_.find(id); it != file_by_id_.end()) {
      parsed.errors.push_back(report.path + ":" + std::to_string(parsed.chain_lines[i]) +
                              ": chains[" + std::to_string(i) + "].id: " + in_quotes(id) +
                              " is already loaded from " + it->second +
                              "; a chain is changed by disabling it and adding one under a new id");
    }
  }
  if (!parsed.errors.empty()) {
    report.refused = true;
    report.errors = std::move(parsed.errors);
    set_.files.push_back(std::move(report));
    return;
  }
  report.chains = parsed.chains.size();
  const std::size_t index = set_.files.size();
  for (ChainDefinition& chain : parsed.chains) {
    file_by_id_.emplace(chain.chain_id, report.path);
    set_.chains.push_back(std::move(chain));
  }
  for (ChainDisable& d : parsed.disables) disables_.emplace_back(index, std::move(d));
  set_.files.push_back(std::move(report));
  for (const auto& inc : parsed.includes) load_file(inc.path, false);
}

ChainSet SetLoader::load(const std::vector<std::filesystem::path>& paths) {
  set_.chains = chain_library();
  set_.builtin_chains = set_.chains.size();
  for (const ChainDefinition& c : set_.chains) {
    file_by_id_.emplace(c.chain_id, std::string(BUILTIN_CHAIN_FILE) + " (built in)");
  }
  for (const std::filesystem::path& path : paths) {
    std::error_code ec;
    if (!std::filesystem::is_directory(path, ec)) {
      load_file(path, true);
      continue;
    }
    if (options_.require_trusted_files) {
      if (auto why = untrusted_reason(path)) {
        refuse(path.string(), "refused: " + *why);
        continue;
      }
    }
    std::vector<std::filesystem::path> files;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") || !name.ends_with(".yaml")) continue;
      std::error_code kind_ec;
      if (std::filesystem::is_directory(it->path(), kind_ec)) continue;
      files.push_back(it->path());
    }
    if (ec) {
      refuse(path.string(), "cannot list: " + ec.message());
      continue;
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) load_file(f, true);
  }

  std::set<std::string, std::less<>> disabled;
  for (auto& [index, d] : disables_) {
    if (disabled.contains(d.chain_id)) continue;
    const std::string& id = d.chain_id;
    auto it = std::find_if(set_.chains.begin(), set_.chains.end(),
                           [&](const ChainDefinition& c) { return c.chain_id == id; });
    if (it == set_.chains.end()) {
      set_.files[index].warnings.push_back(d.file + ":" + std::to_string(d.line) + ": " + d.field +
                                           ": no chain " + in_quotes(d.chain_id) +
                                           " is loaded; nothing disabled");
      continue;
    }
    set_.chains.erase(it);
    disabled.insert(d.chain_id);
    set_.disabled.push_back({d.chain_id, d.file});
  }
  return std::move(set_);
}

}  // namespace

ParsedChainFile parse_chain_file(std::string_view text, const std::string& file, bool builtin) {
  return Reader(file, builtin).read(text);
}

bool ChainSet::all_loaded() const {
  return std::none_of(files.begin(), files.end(),
                      [](const ChainFileReport& f) { return f.refused; });
}

ChainSet load_chain_set(const std::vector<std::filesystem::path>& paths,
                        const ChainLoadOptions& options) {
  return SetLoader(options).load(paths);
}

std::vector<ChainSetMessage> describe_chain_set(const ChainSet& set) {
  using Level = ChainSetMessage::Level;
  std::vector<ChainSetMessage> out;
  for (const ChainFileReport& f : set.files) {
    if (f.refused) {
      std::string text = "Chain file refused: " + (f.errors.empty() ? f.path : f.errors.front());
      if (f.errors.size() > 1) {
        text += " (and " + std::to_string(f.errors.size() - 1) + " more errors)";
      }
      out.push_back({Level::ERROR, std::move(text)});
    } else if (f.warnings.empty() || f.chains > 0) {
      out.push_back({Level::INFO, "Chain file loaded: " + f.path + " (" + std::to_string(f.chains) +
                                      " chains)"});
    }
    for (const std::string& w : f.warnings) out.push_back({Level::WARNING, "Chain file: " + w});
  }
  for (const DisabledChain& d : set.disabled) {
    out.push_back({Level::WARNING, "Chain disabled: " + d.chain_id + " (by " + d.file + ")"});
  }
  return out;
}

std::string_view to_string(ChainSetMessage::Level level) {
  switch (level) {
    case ChainSetMessage::Level::INFO:
      return "INFO";
    case ChainSetMessage::Level::WARNING:
      return "WARNING";
    case ChainSetMessage::Level::ERROR:
      return "ERROR";
  }
  return "INFO";
}

void log_chain_set(const ChainSet& set, base::Logger& log) {
  for (const ChainSetMessage& m : describe_chain_set(set)) {
    switch (m.level) {
      case ChainSetMessage::Level::INFO:
        log.info("{}", m.text);
        break;
      case ChainSetMessage::Level::WARNING:
        log.warn("{}", m.text);
        break;
      case ChainSetMessage::Level::ERROR:
        log.error("{}", m.text);
        break;
    }
  }
}

}  // namespace bastrel::detector
