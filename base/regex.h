#pragma once
// Regular expressions with Perl/Python semantics over RE2.
//
// Patterns are written in the Python style. When a pattern is compiled its
// text is translated once to what RE2 understands:
//   \Z            -> end of text
//   $             -> end of text or before a final line feed (no multi-line flag)
//   \s \S         -> Unicode white space as str.isspace() accepts it
//   \d \D         -> Unicode decimal digits
//   \w \W         -> Unicode letters, digits and underscore
//   \uXXXX \UXXXXXXXX, {,n}
// Matching is a search (unanchored unless the pattern anchors itself), case
// folding is Unicode's, and text that is not valid UTF-8 never makes matching
// fail or crash: each invalid byte is matched as U+FFFD.
//
// Thread-safe: compiled patterns are immutable and shared; the cache has its
// own lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}  // namespace re2

namespace bastrel::base {

enum RegexFlags : unsigned {
  kNoFlags = 0,
  kIgnoreCase = 1u << 0,  // re.IGNORECASE
  kMultiLine = 1u << 1,   // re.MULTILINE
  kDotAll = 1u << 2,      // re.DOTALL
};

// One capture group of a successful search: absent when the group did not take part.
using RegexGroup = std::optional<std::string>;

struct RegexMatch {
  std::size_t begin = 0;  // byte offsets into the searched text
  std::size_t end = 0;
  std::vector<RegexGroup> groups;  // groups[0] is the whole match
};

class Regex {
 public:
  // Returns the compiled form of `pattern` under `flags`, compiling it once per
  // distinct (text, flags) pair for the life of the process. Never null; check ok().
  static std::shared_ptr<const Regex> compile(std::string_view pattern,
                                              unsigned flags = kIgnoreCase);

  // Uncached compile, for patterns that come and go (registry entries).
  Regex(std::string_view pattern, unsigned flags);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& pattern() const { return pattern_; }
  unsigned flags() const { return flags_; }

  // True when the pattern matches anywhere in `text`. False when !ok().
  bool search(std::string_view text) const;
  // search() over a piece cut from a longer text. Unless `starts_text`, the
  // piece's first character is context only: ^, \A and word boundaries do
  // not take the piece's start for the text's. Likewise the last character
  // unless `ends_text`. A match that takes in one of those two characters is
  // not found, so a caller that cuts a text into pieces overlaps them.
  bool search_piece(std::string_view piece, bool starts_text, bool ends_text) const;
  // The leftmost match with its groups, or nullopt. Offsets refer to `text`
  // (even when invalid bytes had to be replaced for matching).
  std::optional<RegexMatch> search_match(std::string_view text) const;
  // Number of capture groups and the name of each (empty when unnamed), 1-based.
  int group_count() const;
  std::vector<std::string> group_names() const;

 private:
  std::string pattern_;
  unsigned flags_;
  std::string error_;
  std::unique_ptr<re2::RE2> re_;
};

// The RE2 text for a Python-style pattern, flags folded in as an inline
// prefix such as "(?i)". Returns nullopt and sets *error on text RE2 cannot take.
std::optional<std::string> translate_pattern(std::string_view pattern, unsigned flags,
                                             std::string* error = nullptr);

// RE2's \b knows only ASCII word characters; Python's knows Unicode ones
// ("\u00f1nc" has no boundary before "n"). For a pattern that is only ever
// searched (search(), never search_match()), rewrites the \b that stand at an
// edge of a branch next to a literal word character, where the rewrite is
// exact: "\bword" opening a branch becomes "(?:\A|\W)word" and "word\b"
// closing one becomes "word(?:\W|\Z)", \W being Unicode's. Every other \b
// is left as it is.
std::string search_word_boundaries(std::string_view pattern);

// Many patterns tested against a text in one pass. Each pattern keeps its own
// flags. match() returns the indexes (in add order) of the patterns that may
// match; confirm with the individual Regex when exactness matters.
class RegexSet {
 public:
  RegexSet();
  ~RegexSet();
  RegexSet(const RegexSet&) = delete;
  RegexSet& operator=(const RegexSet&) = delete;

  // Returns false (and sets *error) when the pattern cannot be compiled.
  bool add(std::string_view pattern, unsigned flags, std::string* error = nullptr);
  // Builds the automaton; call once after the last add. `max_mem` bytes for the DFA.
  bool compile(std::int64_t max_mem = 256 << 20);
  // Indexes of the patterns that match somewhere in `text`.
  std::vector<int> match(std::string_view text) const;

 private:
  std::vector<std::string> patterns_;  // translated, in add order
  struct Impl;
  std::unique_ptr<Impl> set_;
  bool compiled_ = false;
};

// The alternation of many patterns as one automaton, for finding fast where
// in a long text any of them matches, so that the rest of the text can be
// passed over. Each pattern keeps its own flags.
//
// Thread-safe once compiled.
class RegexFinder {
 public:
  RegexFinder();
  ~RegexFinder();
  RegexFinder(const RegexFinder&) = delete;
  RegexFinder& operator=(const RegexFinder&) = delete;

  // Returns false (and sets *error) when the pattern cannot be compiled.
  bool add(std::string_view pattern, unsigned flags, std::string* error = nullptr);
  // Builds the automaton; call once after the last add. `max_mem` bytes for it.
  bool compile(std::int64_t max_mem = 256 << 20);
  // The leftmost match of any pattern that starts at or after `from` in
  // `text`, as [begin, end) byte offsets; the text before `from` is context
  // (for ^ and word boundaries). `text` must be valid UTF-8.
  std::optional<std::pair<std::size_t, std::size_t>> find(std::string_view text,
                                                          std::size_t from) const;

 private:
  std::string alternation_;  // translated patterns, each in its own group
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace bastrel::base
