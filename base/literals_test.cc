#include "base/literals.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/regex.h"
#include "base/text.h"

namespace bastrel::base {
namespace {

using Hits = std::vector<LiteralSet::Hit>;

LiteralSet compiled(const std::vector<std::string>& literals) {
  LiteralSet set;
  for (const std::string& l : literals) EXPECT_GE(set.add(l), 0) << l;
  set.compile();
  return set;
}

Hits find_all(const LiteralSet& set, std::string_view text) {
  Hits hits;
  set.find_all(text, hits);
  return hits;
}

TEST(LiteralSetTest, FindsEveryOccurrenceAsCaseInsensitiveMatchingWould) {
  const LiteralSet set = compiled(
      {"token", "hook", "os.system", "-p", "post", "requests.post", "api_key", "sudo", "(", "is"});
  struct Case {
    std::string text;
    Hits want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"nothing here", {}},
      {"a TOKEN, a Token", {{7, 0}, {16, 0}}},
      {"tokentoken", {{5, 0}, {10, 0}}},
      // Overlapping literals, both reported where they end, in add order.
      {"requests.post(", {{13, 4}, {13, 5}, {14, 8}}},
      {"os.system", {{9, 2}}},
      {"os_system", {}},  // punctuation is taken exactly
      {"-P", {{2, 3}}},
      // The folding characters stand for their letters, wherever they are.
      {"to\xE2\x84\xAA"
       "en",
       {{7, 0}}},
      {"hoo\xE2\x84\xAA", {{6, 1}}},
      {"\xC5\xBF"
       "udo",
       {{5, 7}}},
      {"api_\xE2\x84\xAA"
       "ey",
       {{9, 6}}},
      {"ap\xC4\xB1_key", {{8, 6}}},
      {"AP\xC4\xB0_KEY", {{8, 6}}},
      {"\xC4\xB0\xC5\xBF", {{4, 9}}},
      // Other non-ASCII characters, and the folding characters' bytes in
      // other sequences or cut short, break a literal.
      {"to\xE2\x84\xA2"
       "en",
       {}},
      {"to\xE2\x84"
       "en",
       {}},
      {"tok\xE2\x84\xAA"
       "en",
       {}},
      {"su\xC3\xA9"
       "do",
       {}},
      {"s\xC5udo", {}},
      {"\xC4\xB1\xC4\xB1s", {{5, 9}}},
      {"\xE2\xE2\x84\xAA\xC4\xC5\xBF", {}},
      {"t\xE2\xE2\x84\xAA"
       "o",
       {}},
      // A folding character right after the lead byte of another.
      {"su\xE2\xC5\xBF"
       "udo",
       {{8, 7}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(find_all(set, c.text), c.want);
  }
}

TEST(LiteralSetTest, RefusesWhatItCannotMatch) {
  LiteralSet set;
  EXPECT_EQ(set.add(""), -1);
  EXPECT_EQ(set.add("caf\xC3\xA9"), -1);
  EXPECT_EQ(set.add("a\nb"), -1);
  EXPECT_EQ(set.add("ok"), 0);
  EXPECT_EQ(set.size(), 1u);
  Hits hits;
  set.find_all("ok", hits);  // not compiled yet
  EXPECT_TRUE(hits.empty());
  set.compile();
  set.find_all("OK", hits);
  EXPECT_EQ(hits, (Hits{{2, 0}}));
}

// The prefilter is exact only if no character outside ASCII matches an ASCII
// letter but the ones the set knows. Every code point is tried against the
// case-insensitive regex of every letter.
TEST(LiteralSetTest, KnowsEveryNonAsciiCharacterThatMatchesAnAsciiLetter) {
  std::string all;
  std::vector<char32_t> at;  // the code point at each byte offset's start
  for (char32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    at.resize(all.size() + 1, 0);
    at[all.size()] = cp;
    append_utf8(all, cp);
    all += ' ';
  }
  std::set<std::pair<char, char32_t>> by_regex, by_set;
  for (char letter = 'a'; letter <= 'z'; ++letter) {
    const auto regex = Regex::compile(std::string(1, letter), kIgnoreCase);
    std::size_t from = 0;
    while (auto m = regex->search_match(std::string_view(all).substr(from))) {
      by_regex.insert({letter, at[from + m->begin]});
      from += m->end;
    }
    const LiteralSet set = compiled({std::string(1, letter)});
    for (const LiteralSet::Hit& h : find_all(set, all)) {
      std::size_t start = h.end - 1;
      while (start > 0 && (static_cast<unsigned char>(all[start]) & 0xC0) == 0x80) --start;
      by_set.insert({letter, at[start]});
    }
  }
  EXPECT_EQ(by_set, by_regex);
  EXPECT_EQ(by_regex, (std::set<std::pair<char, char32_t>>{
                          {'i', 0x130}, {'i', 0x131}, {'k', 0x212A}, {'s', 0x17F}}));
}

// Random texts over an alphabet rich in folding characters, near misses and
// invalid bytes: a literal is found exactly when its regex matches.
TEST(LiteralSetTest, AgreesWithTheRegexOnRandomText) {
  const std::vector<std::string> literals = {"sk", "is", "kiss", "s.k", "ski", "k", "isk-i"};
  const LiteralSet set = compiled(literals);
  const std::vector<std::string> alphabet = {
      "s",        "S",        "k",        "K",        "i",
      "I",        ".",        "-",        "x",        "\xE2\x84\xAA",
      "\xC5\xBF", "\xC4\xB1", "\xC4\xB0", "\xC3\xA9", "\xE2\x84\xA2",
      "\xE2",     "\x84",     "\xC4",     "\xC5",     "\xFF"};
  std::mt19937 rng(21);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(rng() % 12);
    for (int k = 0; k < length; ++k) text += alphabet[rng() % alphabet.size()];
    SCOPED_TRACE(::testing::PrintToString(text));
    std::set<int> found;
    for (const LiteralSet::Hit& h : find_all(set, text)) found.insert(h.literal);
    for (std::size_t l = 0; l < literals.size(); ++l) {
      std::string escaped;
      for (const char c : literals[l]) {
        if (c == '.' || c == '-') escaped += '\\';
        escaped += c;
      }
      EXPECT_EQ(found.count(static_cast<int>(l)) == 1,
                Regex::compile(escaped, kIgnoreCase)->search(text))
          << literals[l];
    }
  }
}

}  // namespace
}  // namespace bastrel::base
