/*
 * Turns the ways a chain file can write a pattern into one regular-expression text. pattern() does
 * the composing: it takes a plain text or a one-key map and calls itself for the parts of an "any"
 * list. read_patterns fills local_patterns_ with the file's own named patterns, which later "ref"
 * lookups read, so it has to run before any chain is read. pattern_map applies pattern() to each
 * value of a map. An empty result from pattern() or pattern_map means that the error has already
 * been recorded, so callers need not report it again.
 */
#include "chain_detector/chain_file_reader.h"

#include <algorithm>
#include <cerrno>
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

// The composed text passes two gates before it is returned: the length limit, then, when `check`
// is set, a trial compile. The limit comes first so that an oversized text never reaches the regex
// compiler.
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
    // A key that is not a scalar gives an empty form, which matches no branch and so ends in the
    // "must be" error below.
    const std::string form = key.IsScalar() ? key.Scalar() : std::string();
    const std::string where = field + "." + form;
    if (form == "ref") {
      auto name = text(value, line, where);
      if (!name) return std::nullopt;
      for (const NamedPattern& p : NAMED_PATTERNS) {
        if (p.name == *name) result = std::string(p.pattern);
      }
      // Local names are looked up only when no built-in name matched. read_patterns refuses
      // built-in names, so the two sets cannot overlap.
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
      // The group makes the anchors hold for every alternative. Names sh and a.b give ^(sh|a\.b)$,
      // which matches whole values only; as prefixes they give ^(sh|a\.b), which also matches
      // "shell".
      result = "^(" + join(escaped, "|") + (form == "prefixes" ? ")" : ")$");
    } else if (form == "any") {
      if (!value.IsSequence() || value.size() == 0) {
        error_at(value, line, where, "must be a list of at least one pattern");
        return std::nullopt;
      }
      std::vector<std::string> parts;
      bool ok = true;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Parts are not compiled one by one: the outermost call compiles the joined text once. The
        // length limit still applies to each part. A bad part does not stop the loop, so the
        // others are checked too.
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
  // One bad entry makes the whole map fail, but the loop goes on so that every entry's problem is
  // reported in one pass.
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

// Entries are stored one at a time in the order they are read, so a pattern can refer only to
// names above it. With a: {ref: b} placed before b, the name b is still unknown when a is read.
// This also rules out cycles between named patterns.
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
    // A pattern that fails is not stored, so a later "ref" to it is reported as an unknown name as
    // well.
    if (auto p = pattern(it->second, line, where)) local_patterns_.emplace(*name, *p);
  }
}

}  // namespace bastrel::detector::chain_file_detail
