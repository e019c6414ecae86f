#include "base/text.h"

#include <gtest/gtest.h>

namespace bastrel::base {
namespace {

TEST(TextTest, ReplacesMaximalInvalidSubparts) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain", "plain"},
      {"\xEF\xBB\xBFkept", "\xEF\xBB\xBFkept"},  // a byte-order mark is a character
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},  // truncated sequence: one replacement
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x94", R},
      {"\xC0\xAF", R + R},                  // overlong: each byte
      {"\xED\xA0\x80", R + R + R},          // surrogate: each byte
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xF0\x9F\x94\xB5", "\xF0\x9F\x94\xB5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_replace_invalid(c.in), c.want);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want);
  }
}

TEST(TextTest, StripAndPrefix) {
  EXPECT_EQ(py_strip("\xE3\x80\x80 \t x y\n\xC2\x85"), "x y");
  EXPECT_EQ(py_strip("   "), "");
  EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(utf8_length("h\xC3\xA9llo"), 5u);
}

TEST(TextTest, FirstWord) {
  const std::pair<const char*, const char*> cases[] = {
      {"word", "word"},
      {"  \t two words ", "two"},
      {"\xE3\x80\x80ideographic\xC2\x85space", "ideographic"},
      {"caf\xC3\xA9 au lait", "caf\xC3\xA9"},
      {"", ""},
      {" \n\xC2\xA0", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(py_first_word(in), want);
  }
}

TEST(TextTest, EscapesControlCharactersAndKeepsTheRest) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain /tmp/x.sh --flag", "plain /tmp/x.sh --flag"},
      {"tab\tkept", "tab\tkept"},
      {"back\\slash \\x1b as typed", "back\\slash \\x1b as typed"},
      {"line\nforged [ERROR] x", "line\\x0aforged [ERROR] x"},
      {"cr\rover", "cr\\x0dover"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b]0;title\x07.md", "\\x1b]0;title\\x07.md"},
      {"del\x7f", "del\\x7f"},
      {"csi\xC2\x9B"
       "31m",
       "csi\\u009b31m"},  // C1 control as a character
      {"nel\xC2\x85", "nel\\u0085"},
      {"nbsp\xC2\xA0 kept", "nbsp\xC2\xA0 kept"},  // first character past C1
      {"\xE2\x80\x94 \xF0\x9F\x94\xB5", "\xE2\x80\x94 \xF0\x9F\x94\xB5"},
      {"raw\x9B"
       "c1 \xFF",
       "raw\\x9bc1 \\xff"},  // bytes that are not UTF-8
      {"cut\xE2\x82", "cut\\xe2\\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(escape_controls(c.in), c.want);
    EXPECT_EQ(needs_escape(c.in), c.in != c.want);
    // Escaped text is left alone by a second pass.
    EXPECT_EQ(escape_controls(c.want), c.want);
    EXPECT_FALSE(needs_escape(c.want));
  }
}

TEST(TextTest, UnicodeLowerMapsEveryCaseAndKeepsInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"GIT-Remote-HTTPS", "git-remote-https"},
      {"\xC3\x89"
       "DITEUR",
       "\xC3\xA9"
       "diteur"},  // ÉDITEUR
      {"\xC3\xA9"
       "diteur",
       "\xC3\xA9"
       "diteur"},                                                // already lower
      {"\xD0\x9A\xD0\x9E\xD0\x94", "\xD0\xBA\xD0\xBE\xD0\xB4"},  // КОД
      {"\xE2\x84\xAA"
       "UBECTL",
       "kubectl"},                    // Kelvin sign
      {"P\xC4\xB0P", "pi\xCC\x87p"},  // İ: i and a dot above
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // final sigma
      {"\xC3\x9F", "\xC3\x9F"},  // ß has no lower form
      // Bytes that are not UTF-8 stay where they were; the text around them
      // is still lowered.
      {"AB\xFF"
       "CD",
       "ab\xFF"
       "cd"},
      {"\xC3\x89\xC3"
       "X",
       "\xC3\xA9\xC3"
       "x"},  // a cut sequence
      {"\xED\xA0\x80"
       "Q",
       "\xED\xA0\x80"
       "q"},  // an encoded surrogate
      {std::string("N\0L", 3), std::string("n\0l", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_lower(c.in), c.want) << c.in;
    // Lowering twice changes nothing more.
    EXPECT_EQ(unicode_lower(c.want), c.want) << c.want;
  }
}

}  // namespace
}  // namespace bastrel::base
