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

}  // namespace
}  // namespace bastrel::base
