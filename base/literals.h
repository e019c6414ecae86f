#pragma once
// Many short ASCII literals found in one pass over a text, compared the way a
// case-insensitive Regex (base/regex.h) compares them: an ASCII letter also
// matches its other case and each non-ASCII character that folds to it there
// (the Kelvin sign for k, the long s for s, the dotless i and the dotted
// capital I for i). Every other byte matches only itself.
//
// Meant as a prefilter: a text in which none of a pattern's required literals
// occurs cannot match the pattern, so the automaton need not look at it.
//
// Thread-safe once compiled: find_all() only reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bastrel::base {

class LiteralSet {
 public:
  struct Hit {
    std::size_t end = 0;  // one past the literal's last byte in the text
    int literal = 0;      // index in add order

    bool operator==(const Hit&) const = default;
  };

  // Adds a literal of printable ASCII and returns its index, or -1 for an
  // empty literal or one with another byte. Call before compile().
  int add(std::string_view literal);
  // Builds the automaton; call once after the last add.
  void compile();

  // Appends to `hits` every occurrence of every literal in `text`, ordered by
  // end (literals that end at one place in add order). Occurrences overlap
  // freely. Expects compile() first; finds nothing before it.
  void find_all(std::string_view text, std::vector<Hit>& hits) const;

  std::size_t size() const { return literals_.size(); }
  const std::string& literal(int index) const { return literals_[static_cast<std::size_t>(index)]; }

 private:
  std::vector<std::string> literals_;  // lower-cased
  // The automaton: a deterministic machine over byte classes. An entry of
  // transitions_ is (next state * class count) << 1, its low bit set when
  // some literal ends in the next state.
  std::uint8_t class_of_[256] = {};
  std::size_t classes_ = 0;
  std::vector<std::uint32_t> transitions_;
  // Literals that end in state s: ends_[end_begin_[s] .. end_begin_[s + 1]).
  std::vector<std::uint32_t> end_begin_;
  std::vector<int> ends_;
};

}  // namespace bastrel::base
