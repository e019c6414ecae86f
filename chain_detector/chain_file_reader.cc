/*
 * Reads the text of one chain file into a ParsedChainFile, checking every field on the way.
 * Reader::read loads the YAML, takes the top-level keys in a fixed order and hands each chain to
 * read_chain, which calls read_step for its steps; the small typed readers (text, integer, number
 * and so on) do the checks on single values. Problems are collected in out_.errors rather than
 * thrown, and the growth of that list is how read_step and read_chain know that something inside
 * them failed. A Reader serves for one document, since read moves its result out.
 */
#include "chain_detector/chain_file_reader.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include <yaml-cpp/yaml.h>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "chain_detector/chains.h"
#include "chain_detector/engine.h"
#include "chain_detector/events.h"

namespace bastrel::detector::chain_file_detail {

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool is_pattern_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The length is settled first, so the fixed positions used afterwards exist: T1234 has 5
// characters and T1234.001 has 9, with the dot at index 5 and three digits from index 6.
bool is_attack_id(std::string_view s) {
  auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (s.size() != 5 && s.size() != 9) return false;
  if (s[0] != 'T' || !digits(s.substr(1, 4))) return false;
  return s.size() == 5 || (s[5] == '.' && digits(s.substr(6, 3)));
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // strchr also finds the terminating NUL of its own list, so a NUL in the text would count as
    // special without the second test.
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

// The quoted value comes from the file, so it goes through escape_controls before it becomes part
// of a message.
std::string in_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += base::escape_controls(std::string(s));
  out += '"';
  return out;
}

// Only a node that is not a map gives false. Repeated or unknown keys are recorded but still give
// true, so the caller goes on to read the known fields and reports their problems too. A caller
// that must refuse the map for such keys has to compare the error count before and after.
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
    // The document root has an empty field path, so its keys are named "version" and not
    // ".version".
    const std::string where = field.empty() ? name : field + "." + name;
    if (!key.IsScalar()) {
      error_at(key, fallback, field, "keys must be plain words");
      continue;
    }
    // Looking a key up by name would yield just one of two equal keys and silently ignore the
    // other, so a repeat is an error.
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

// Returns the scalar as written, whatever type YAML would give it: a bare 12 becomes "12". An
// absent value is a null node and is told apart from "", which is a scalar and passes only with
// allow_empty.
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
  // The whole text must be consumed: for "80x" parsing stops at the x, so it is refused. A value
  // too large for long long sets ec and is refused as well, as are a leading + and spaces.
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
  // from_chars accepts "inf" and "nan", which would make the range comparisons in the callers
  // meaningless, so only finite values pass.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(value)) {
    error_at(node, fallback, field, "must be a number, not " + in_quotes(s));
    return std::nullopt;
  }
  return value;
}

std::optional<bool> Reader::boolean(const YAML::Node& node, int fallback,
                                    const std::string& field) {
  // Only these two spellings count. Other YAML forms such as yes or True are refused.
  if (node.IsScalar() && (node.Scalar() == "true" || node.Scalar() == "false")) {
    return node.Scalar() == "true";
  }
  error_at(node, fallback, field, "must be true or false");
  return std::nullopt;
}

// Gives either one entry for each node of the list, in order, or nothing at all. Callers rely on
// this when they use the same index for the result and for the node's line. An empty list is a
// valid result here, so callers that need an entry must check for it.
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

// `matched_before` is the number of events that the earlier steps take up, and so the upper bound
// for the step references below. Fields are read even after one has failed, and the error count
// taken here decides at the end whether the step is usable.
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
  // Looking up a key that is missing from a const node gives an undefined node that throws on most
  // uses, so each field is tested before it is read.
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
  // Ties each key to the member it fills, so that all plain pattern fields share one loop. A new
  // pattern field needs an entry here and in the list of allowed keys above.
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
        // The range is tested on the long long, before the cast to int could change the value.
        if (*port < 0 || *port > 65535) {
          error_at(ports[i], line, where, "a port is from 0 to 65535");
          continue;
        }
        list.push_back(static_cast<int>(*port));
      }
      step.remote_port_in = std::move(list);
    }
  }
  // These indexes count matched events, not steps. If the first step has min_repeat_count 3, the
  // second step may refer to events 0 to 2 and, when it matches once itself, the third step to
  // events 0 to 3.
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
  // The minimum has to be read before the maximum, which is compared with it. With a minimum of 5,
  // a maximum of 3 is refused and a maximum of 5 is accepted.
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
      // The bounds also make sure that the value fits the int it is stored in.
      if (*v < 1 || *v > 1000000) {
        error_at(n, line, sub("min_repeat_count"), "must be from 1 to 1000000");
      } else {
        step.min_repeat_count = static_cast<int>(*v);
      }
    }
  }
  // Catches every problem recorded since the start of this step, including unknown keys, for which
  // check_map still returns true.
  if (out_.errors.size() != errors_before) return std::nullopt;
  return step;
}

// A list that fails is left out and the rest is still returned. The error it recorded makes
// read_chain drop the whole chain, so a partial result is never used.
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

// Adds the chain to out_ only if nothing in it failed. Every field is read first, so one pass
// reports all the problems of the chain.
void Reader::read_chain(const YAML::Node& node, int fallback, const std::string& field) {
  const std::size_t errors_before = out_.errors.size();
  if (!check_map(node, fallback, field,
                 {"id", "name", "description", "severity", "physics_violation", "window", "phase",
                  "severity_weight", "enforcement", "attack", "known_good", "steps"})) {
    return;
  }
  const int line = line_of(node, fallback);
  auto sub = [&](std::string_view key) { return field + "." + std::string(key); };
  // Tells a missing key, reported at the chain's line, from a key with a bad value, reported at
  // that value. An empty result always comes with an error.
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
      // The id enters ids_ before the rest of the chain is checked, so a second use is reported
      // even when the first chain turns out to be faulty. The set belongs to this Reader and
      // covers one file only.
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
      // Zero is refused along with negative values, so a window always has some length.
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
      // An unknown word leaves the option empty, and the error below then stops the chain from
      // being added.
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
      // Has to run before the list is moved into the options. Each bad id is reported at its own
      // line, which works because entry i of the list comes from node i.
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
    // Counts events over the steps read so far. Steps with repeat counts 3, 1 and 2 start at 0, 3
    // and 4.
    int matched_before = 0;
    for (std::size_t i = 0; i < n.size(); ++i) {
      auto step = read_step(n[i], line_of(n, line), sub("steps") + "[" + std::to_string(i) + "]",
                            matched_before);
      if (step) {
        matched_before += std::max(1, step->min_repeat_count);
        steps.push_back(std::move(*step));
      } else {
        // A step that failed has no known repeat count and is counted as one event. The chain is
        // already refused; this only lets the references of later steps be checked against
        // something plausible.
        ++matched_before;
      }
    }
  }
  // This test is what makes the dereferences below valid: id, name and description are empty only
  // if an error was recorded.
  if (out_.errors.size() != errors_before) return;
  options.source = file_;
  out_.chains.emplace_back(*id, *name, *description, physics_violation, severity, std::move(steps),
                           std::move(options));
  // Pushed together with the chain, so that chain_lines[i] is always the line of chains[i].
  out_.chain_lines.push_back(id_line);
}

// Returns the collected result on every path, also on failure, so the caller has to look at
// errors. out_ is a member and is not moved implicitly on return, hence the explicit moves; they
// leave the Reader used up.
ParsedChainFile Reader::read(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::ParserException& e) {
    // YAML marks count lines from 0 and messages count from 1.
    error(e.mark.is_null() ? 1 : e.mark.line + 1, "", "not valid YAML: " + e.msg);
    return std::move(out_);
  } catch (const std::exception& e) {
    error(1, "", std::string("not valid YAML: ") + e.what());
    return std::move(out_);
  }
  // A text holding nothing but comments or blank lines ends up here too.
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
      // A missing version does not end the reading, so the other problems of the file are reported
      // along with it.
      error(1, "version", "required");
    } else if (!v.IsScalar() || v.Scalar() != "1") {
      // Compared as text, not as a number: 1 and "1" pass, while 1.0 and 01 do not.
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
            // A relative path would depend on the working directory of the process that loads the
            // file.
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
          // Whether a chain of this id exists is not checked here, since it may come from another
          // file. The file, line and field are kept so that a later message can point back to this
          // entry.
          out_.disables.push_back(
              {(*list)[i], file_, line_of(dis[i], 1), "disable[" + std::to_string(i) + "]"});
        }
      }
    }
    // Read before the chains whatever their order in the file, so a chain can use a pattern that
    // is defined below it.
    if (const YAML::Node pats = root["patterns"]) read_patterns(pats, 1);
    if (const YAML::Node chains = root["chains"]) {
      // A bare "chains:" with no value is accepted and means no chains, which suits a file that
      // only disables or includes.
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
  // One error anywhere drops all chains of the file, including those that were read without a
  // problem. Both lists are cleared together to stay in step. Disables and includes gathered so
  // far remain in the result.
  if (!out_.errors.empty()) {
    out_.chains.clear();
    out_.chain_lines.clear();
  }
  return std::move(out_);
}

}  // namespace bastrel::detector::chain_file_detail
