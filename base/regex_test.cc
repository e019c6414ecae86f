#include "base/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "base/text.h"

namespace bastrel::base {
namespace {

TEST(RegexTest, PythonSemantics) {
  struct Case {
    std::string pattern;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"^(ba|z|da)?sh$", "bash", true},
      {"^(ba|z|da)?sh$", "bash\n", true},     // $ before a final line feed
      {"^(ba|z|da)?sh$", "bash\n\n", false},  // but only the last one
      {"^(ba|z|da)?sh\\Z", "bash\n", false},  // \Z is the very end
      {"^(ba|z|da)?sh\\Z", "BASH", true},     // case-insensitive by default
      {"curl", "/usr/bin/CURL -s", true},     // search, not full match
      {"^curl", "/usr/bin/curl", false},
      {"a.b", "a\nb", false},       // . stops at a line feed
      {"k", "\xE2\x84\xAA", true},  // Kelvin sign folds to k
      {"a\\sb",
       "a\xC2\xA0"
       "b",
       true},  // no-break space is white space
      {"a\\sb",
       "a\xE3\x80\x80"
       "b",
       true},  // ideographic space
      {"a\\sb",
       "a\x1c"
       "b",
       true},  // file separator
      {"a\\Sb",
       "a\xC2\xA0"
       "b",
       false},
      {"a[\\s,]b",
       "a\xE2\x80\x83"
       "b",
       true},  // \s inside a class
      {"a[^\\s]b",
       "a\xE2\x80\x83"
       "b",
       false},
      {"a[\\S]b", "axb", true},
      {"\\d+", "\xD9\xA3", true},  // ARABIC-INDIC DIGIT THREE
      {"^\\d$", "x", false},
      {"x{,2}y", "xxy", true},  // {,n} is {0,n}
      {"\\u00e9", "\xC3\xA9", true},
      {"(?P<tool>curl|wget)", "wget http://x", true},
      {"(?#comment)wget", "wget", true},
      {"[]a]", "]", true},
      {"[^]a]", "b", true},
      {"a.c",
       "a\xFF"
       "c",
       true},  // an invalid byte still matches one character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.text);
    auto re = Regex::compile(c.pattern);
    ASSERT_TRUE(re->ok()) << c.pattern << ": " << re->error();
    EXPECT_EQ(re->search(c.text), c.want);
  }
}

TEST(RegexTest, FlagsAndMultiline) {
  EXPECT_FALSE(Regex::compile("ABC", kNoFlags)->search("abc"));
  EXPECT_TRUE(Regex::compile("(?i)ABC", kNoFlags)->search("abc"));
  EXPECT_TRUE(Regex::compile("^b$", kMultiLine)->search("a\nb\nc"));
  EXPECT_FALSE(Regex::compile("^b$", kNoFlags)->search("a\nb\nc"));
  EXPECT_TRUE(Regex::compile("(?m)^b$", kNoFlags)->search("a\nb\nc"));
  EXPECT_TRUE(Regex::compile("a.b", kDotAll)->search("a\nb"));
}

// A piece cut from a longer text: its first and last characters are context
// unless the piece starts or ends the text, so no anchor or boundary fires at
// a cut.
TEST(RegexTest, PiecesOfALongerTextSeeTheirCutsAsContext) {
  struct Case {
    std::string pattern;
    unsigned flags;
    std::string piece;
    bool starts;
    bool ends;
    bool want;
  };
  const std::vector<Case> cases = {
      {"^npx\\s", kMultiLine, "npx a", true, true, true},
      {"^npx\\s", kMultiLine, "npx a", false, true, false},
      {"^npx\\s", kMultiLine, "-npx a", false, true, false},
      {"&\\s*$", kMultiLine, "go &", true, true, true},
      {"&\\s*$", kMultiLine, "go & x", true, false, false},
      {"&\\s*$", kMultiLine, "go & ", true, false, false},
      {"\\Afoo", kNoFlags, "afoo", false, true, false},
      {"foo\\Z", kNoFlags, "foob", true, false, false},
      {"claude\\s+-p\\b", kIgnoreCase, "claude -pX", true, false, false},
      {"claude\\s+-p\\b", kIgnoreCase, "claude -p X", true, false, true},
      // The context character is one whole character, even of several bytes.
      {"^&", kMultiLine, "\xc3\xa9&", false, true, false},
      {"&", kNoFlags, "\xc3\xa9&\xc3\xa9", false, false, true},
      {"x", kNoFlags, "x", false, false, false},
      {"x", kNoFlags, "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + " ~ " + c.piece + (c.starts ? " starts" : "") +
                 (c.ends ? " ends" : ""));
    auto re = Regex::compile(c.pattern, c.flags);
    ASSERT_TRUE(re->ok()) << re->error();
    EXPECT_EQ(re->search_piece(c.piece, c.starts, c.ends), c.want);
  }
}

TEST(RegexTest, InvalidPatternsReportErrors) {
  for (const char* p : {"(unclosed", "a(?=b)", "[abc", "(?P=name)", "trailing\\", "\xFF"}) {
    SCOPED_TRACE(p);
    auto re = Regex::compile(p);
    EXPECT_FALSE(re->ok());
    EXPECT_FALSE(re->error().empty());
    EXPECT_FALSE(re->search("anything"));
  }
}

TEST(RegexTest, CompiledOncePerText) {
  auto a = Regex::compile("abc+");
  auto b = Regex::compile("abc+");
  auto c = Regex::compile("abc+", kNoFlags);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
}

TEST(RegexTest, MatchOffsetsAndGroupsRefertoOriginalText) {
  auto re = Regex::compile("(?P<host>[a-z]+)\\.site");
  auto m = re->search_match("\xFF\xFEgo to webhook.site now");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->groups[0], "webhook.site");
  EXPECT_EQ(m->groups[1], "webhook");
  EXPECT_EQ(m->begin, 8u);
  EXPECT_EQ(re->group_names()[1], "host");
  auto optional_group = Regex::compile("a(x)?b")->search_match("ab");
  ASSERT_TRUE(optional_group);
  EXPECT_FALSE(optional_group->groups[1].has_value());
}

// Word boundaries of searched patterns follow Python's Unicode word characters
// where a branch opens or closes next to a literal word character; the
// expectations are Python's re.search(pattern, text, re.I).
TEST(RegexTest, SearchWordBoundariesAreUnicodeAtBranchEdges) {
  struct Case {
    std::string pattern;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"\\bnc\\s+.*-e\\b", "nc -e /bin/sh", true},
      {"\\bnc\\s+.*-e\\b", "x;nc -e sh", true},
      {"\\bnc\\s+.*-e\\b", "nc -e", true},
      {"\\bnc\\s+.*-e\\b", "\u00f1nc -e /bin/sh", false},  // no boundary after a Unicode letter
      {"\\bnc\\s+.*-e\\b", "nc -e\u00e9", false},
      {"(/dev/tcp/|\\bnc\\s+.*-e\\b|socat)", "run nc -e sh", true},
      {"(/dev/tcp/|\\bnc\\s+.*-e\\b|socat)", "\u00e9nc -e sh", false},
      {"(?:a|(\\bfoo\\b))", "\u00e9foo", false},
      {"(?i)\\bNC\\b", "\u00f1nc", false},
      {"\\bfoo\\b", "foo\u0661", false},  // an Arabic-Indic digit is a word character
      {"\\bfoo\\b", "foo\u00b2", false},  // and so is a superscript two
      // Boundaries inside a branch stay as they are, and stay right.
      {"x(\\bfoo)", "x foo", false},
      {"(foo\\b)x", "foo x", false},
      {"(\\bfoo){2}", "foo foo", false},
      {"foo\\b\\s+bar", "foo bar", true},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(search_word_boundaries(c.pattern), kIgnoreCase);
    ASSERT_TRUE(re->ok()) << c.pattern << ": " << re->error();
    EXPECT_EQ(re->search(c.text), c.want) << c.pattern << " on " << c.text;
  }
  EXPECT_EQ(search_word_boundaries("\\bnc\\b"), "(?:\\A|\\W)nc(?:\\W|\\Z)");
  for (const char* unchanged : {"[\\b]a", "a\\\\bc", "a+\\b", "\\b(nc)", "\\bn?c"}) {
    EXPECT_EQ(search_word_boundaries(unchanged), unchanged);
  }
}

TEST(RegexSetTest, ReportsEveryMatchingPatternWithItsOwnFlags) {
  RegexSet set;
  ASSERT_TRUE(set.add("ignore previous", kIgnoreCase));
  ASSERT_TRUE(set.add("CaseSensitive", kNoFlags));
  ASSERT_TRUE(set.add("\\bcurl\\b.*\\|\\s*sh", kIgnoreCase));
  std::string error;
  EXPECT_FALSE(set.add("(bad", kNoFlags, &error));
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(set.compile());
  auto hits = set.match("Please IGNORE PREVIOUS text; curl x |\xC2\xA0sh");
  EXPECT_EQ(hits, (std::vector<int>{0, 2}));
  EXPECT_EQ(set.match("casesensitive"), std::vector<int>{});
  EXPECT_EQ(set.match("CaseSensitive"), std::vector<int>{1});
}

// Names compared lower-cased (allowlists, name tables) agree with the
// case-insensitive patterns: a name and an entry are equal after
// unicode_lower exactly when the entry, as a whole pattern, matches the name.
TEST(RegexTest, CaseInsensitiveMatchingAgreesWithUnicodeLower) {
  struct Case {
    std::string name;
    std::string entry;
  };
  const Case cases[] = {
      {"\xC3\x89"
       "DITEUR",
       "\xC3\xA9"
       "diteur"},  // ÉDITEUR, éditeur
      {"\xC3\xA9"
       "diteur",
       "\xC3\x89"
       "DITEUR"},
      {"\xC3\x89"
       "DITEUR",
       "editeur"},                                               // an accent is no case
      {"\xD0\x9A\xD0\x9E\xD0\x94", "\xD0\xBA\xD0\xBE\xD0\xB4"},  // КОД, код
      {"\xCE\x9C\xCE\x97\xCE\x9D\xCE\xA5\xCE\x9C\xCE\x91",
       "\xCE\xBC\xCE\xB7\xCE\xBD\xCF\x85\xCE\xBC\xCE\xB1"},  // ΜΗΝΥΜΑ
      {"\xE2\x84\xAA"
       "ubectl",
       "kubectl"},  // Kelvin sign
      {"SSH-Add", "ssh-add"},
      {"ssh-addx", "ssh-add"},
      {"\xC3\x85"
       "ngstr\xC3\xB6m",
       "\xC3\xA5"
       "NGSTR\xC3\x96M"},  // Ångström
  };
  for (const Case& c : cases) {
    const auto pattern = Regex::compile("\\A(?:" + c.entry + ")\\Z", kIgnoreCase);
    ASSERT_TRUE(pattern->ok()) << c.entry;
    EXPECT_EQ(unicode_lower(c.name) == unicode_lower(c.entry), pattern->search(c.name))
        << c.name << " / " << c.entry;
  }
}

// The finder reports the leftmost match of any pattern from a position on,
// each pattern with its own flags, the text before the position as context.
TEST(RegexFinderTest, LeftmostMatchOfAnyPatternFromAPosition) {
  RegexFinder finder;
  ASSERT_TRUE(finder.add("token", kIgnoreCase));
  ASSERT_TRUE(finder.add("^npm\\s", kMultiLine));
  ASSERT_TRUE(finder.add("Exact", kNoFlags));
  std::string error;
  EXPECT_FALSE(finder.add("(bad", kNoFlags, &error));
  EXPECT_FALSE(error.empty());
  ASSERT_TRUE(finder.compile());
  using Span = std::optional<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::string text;
    std::size_t from;
    Span want;
  };
  const std::vector<Case> cases = {
      {"a TOKEN and exact", 0, Span({2, 7})},
      {"a TOKEN and Exact", 7, Span({12, 17})},
      {"x\nnpm i", 0, Span({2, 6})},
      // ^ at `from` needs a line feed before it, not just the cut.
      {"xnpm i", 1, std::nullopt},
      {"x\nnpm i", 2, Span({2, 6})},
      {"an exact one", 0, std::nullopt},  // each pattern keeps its own flags
      {"\xe2\x84\xaa to\xe2\x84\xaa"
       "en",
       0, Span({4, 11})},  // the Kelvin sign folds to k
      {"nothing here", 0, std::nullopt},
      {"token", 6, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + " from " + std::to_string(c.from));
    EXPECT_EQ(finder.find(c.text, c.from), c.want);
  }
}

}  // namespace
}  // namespace bastrel::base
