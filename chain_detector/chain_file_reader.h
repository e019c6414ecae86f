#pragma once
// Inside the chain-file reader, shared by its parts: chain_file_reader.cc
// (the YAML document: its fields, steps and chains, each checked) and
// chain_file_patterns.cc (the pattern forms composed into regular
// expressions). Not for use outside chain_file*.cc.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "chain_detector/chain_file.h"

namespace bastrel::detector::chain_file_detail {

inline constexpr std::size_t kMaxPatternLength = 65536;

inline constexpr std::string_view kPatternForms =
    "a regular expression, or a map with one of ref, names, paths, prefixes, any";

bool is_id_char(char c);
bool is_pattern_name_char(char c);
// ^T\d{4}(\.\d{3})?$
bool is_attack_id(std::string_view s);
// The text with every character that a regular expression gives a meaning
// escaped, so that it matches itself.
std::string regex_escape(std::string_view text);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string in_quotes(std::string_view s);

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

}  // namespace bastrel::detector::chain_file_detail
