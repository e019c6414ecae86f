/*
 * Pins the writers and the parser to the exact text Python produces, held as literals, so no
 * Python runs. The tests feed tables or small trees to the public functions and compare whole
 * strings, so a changed separator or escape shows up at once. The depth test checks both sides of
 * the limit and that nesting and syntax errors stay distinct exceptions.
 */
#include "base/pyjson.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace bastrel::base {
namespace {

TEST(PyJsonTest, FloatReprMatchesPython) {
  struct Case {
    double v;
    const char* want;
  };
  // Neighbours sit on both sides of each layout switch: 0.0001 and 1e-05 at the low end, 1e15 and
  // 1e+16 at the high end.
  const Case cases[] = {
      {0.9, "0.9"},
      {1.5, "1.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1765799585.123456, "1765799585.123456"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e+16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5e-7, "-2.5e-07"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(py_float_repr(c.v), c.want);
  }
}

TEST(PyJsonTest, CompactFormKeepsOrderAndEscapes) {
  Json v = Json::object();
  // b goes in before a, so output sorted by key would fail the test.
  v["b"] = 1;
  v["a"] = Json::array({true, nullptr, 0.5, -3, "x"});
  v["s"] = "q\"\\\n\t\x01\x7f\xC3\xA9\xE2\x80\x94\xF0\x9F\x94\xB5";
  v["e"] = Json::object();
  v["l"] = Json::array();
  EXPECT_EQ(py_dumps(v),
            "{\"b\": 1, \"a\": [true, null, 0.5, -3, \"x\"], "
            "\"s\": \"q\\\"\\\\\\n\\t\\u0001\\u007f\\u00e9\\u2014\\ud83d\\udd35\", "
            "\"e\": {}, \"l\": []}");
}

TEST(PyJsonTest, InvalidUtf8BecomesSurrogateEscapes) {
  // The literal is split because b is a hex digit and would be read as part of \xFF. The final C3
  // opens a two-byte character that is never finished.
  EXPECT_EQ(py_dumps(Json("a\xFF"
                          "b\xC3")),
            "\"a\\udcffb\\udcc3\"");
}

// The three string forms on the same bytes: the default (stray bytes as
// surrogateescape leaves them), surrogates from JSON escapes kept as code
// units, and the non-ASCII form that escapes only what JSON requires.
TEST(PyJsonTest, StringForms) {
  struct Case {
    std::string in;
    const char* ascii;
    const char* code_units;
    const char* minimal;
  };
  const Case cases[] = {
      {"q\"\\\n\x01\x7f\xC3\xA9", R"("q\"\\\n\u0001\u007f\u00e9")",
       R"("q\"\\\n\u0001\u007f\u00e9")", "\"q\\\"\\\\\\n\\u0001\x7f\xC3\xA9\""},
      // A lone high surrogate, then a lone low one.
      {"a\xED\xA0\xBD"
       "b\xED\xB4\xB5",
       R"("a\udced\udca0\udcbdb\udced\udcb4\udcb5")", R"("a\ud83db\udd35")",
       "\"a\xED\xA0\xBD"
       "b\xED\xB4\xB5\""},
      // Cut short: stray bytes in every ASCII form.
      {"\xED\xA0", R"("\udced\udca0")", R"("\udced\udca0")", "\"\xED\xA0\""},
      {"\xF0\x9F\x94\xB5\xFF", R"("\ud83d\udd35\udcff")", R"("\ud83d\udd35\udcff")",
       "\"\xF0\x9F\x94\xB5\xFF\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ascii);
    std::string ascii, code_units, minimal;
    py_dump_string(ascii, c.in);
    // This call and the next each change one field and leave the other at its default.
    py_dump_string(code_units, c.in, {.surrogates_are_code_units = true});
    py_dump_string(minimal, c.in, {.ascii = false});
    EXPECT_EQ(ascii, c.ascii);
    EXPECT_EQ(code_units, c.code_units);
    EXPECT_EQ(minimal, c.minimal);
  }
}

TEST(PyJsonTest, ReprAsPythonWritesIt) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The first four cases walk through the choice of quote; with both kinds in the text, single
  // quotes are kept and the inner one is escaped.
  const Case cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' \"", R"('both \' "')"},
      {"tab\tnl\ncr\r\x01\x7f", R"('tab\tnl\ncr\r\x01\x7f')"},
      {"caf\xC3\xA9 \xC2\xA0\xC2\xAD\xE2\x80\x94", "'caf\xC3\xA9 \\xa0\\xad\xE2\x80\x94'"},
      {"back\\slash", R"('back\\slash')"},
      {"a\xFF"
       "b",
       R"('a\udcffb')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::string out;
    py_repr_str(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // Holds each kind of value py_repr_to() tells apart, with an empty list nested in a list for the
  // recursion.
  Json dict = Json::object();
  dict["k"] = "v";
  dict["n"] = 1;
  dict["f"] = 0.5;
  dict["t"] = true;
  dict["z"] = nullptr;
  dict["l"] = Json::array({"a", Json::array(), false});
  std::string out;
  py_repr_to(out, dict);
  EXPECT_EQ(out, "{'k': 'v', 'n': 1, 'f': 0.5, 't': True, 'z': None, 'l': ['a', [], False]}");
  EXPECT_EQ(py_repr_list({"strong_ancestor:pip", "path:/it's"}),
            "['strong_ancestor:pip', \"path:/it's\"]");
  EXPECT_EQ(py_repr_list({}), "[]");
}

TEST(PyJsonTest, IndentedForm) {
  Json v = Json::object();
  // The object inside the list checks that the blanks grow with each level.
  v["k"] = Json::array({1, Json::object({{"x", "y"}})});
  v["empty"] = Json::array();
  EXPECT_EQ(py_dumps_indent(v, 2),
            "{\n  \"k\": [\n    1,\n    {\n      \"x\": \"y\"\n    }\n  ],\n  \"empty\": []\n}");
}

TEST(PyJsonTest, LargeIntegers) {
  EXPECT_EQ(py_dumps(Json(std::uint64_t{18446744073709551615ULL})), "18446744073709551615");
  // Written as a subtraction because 9223372036854775808 does not fit in long long before the
  // minus is applied.
  EXPECT_EQ(py_dumps(Json(std::int64_t{-9223372036854775807LL - 1})), "-9223372036854775808");
}

TEST(PyJsonTest, ParseRefusesDocumentsNestedBeyondTheLimit) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  // At the limit a document still round-trips.
  EXPECT_EQ(py_dumps(parse_json(nested(MAX_JSON_DEPTH))), nested(MAX_JSON_DEPTH));
  // One level more has to throw, which fixes the limit as inclusive.
  EXPECT_THROW(parse_json(nested(MAX_JSON_DEPTH + 1)), JsonTooDeep);
  // Deep enough to exhaust the stack of a recursive writer.
  EXPECT_THROW(parse_json("{\"api_key\": " + nested(200000) + "}"), JsonTooDeep);
  // Cut-off text must surface as the library's parse_error, not as JsonTooDeep.
  EXPECT_THROW(parse_json("{\"a\": [1,"), Json::parse_error);
  // Compared with a plain parse to show that the depth callback drops no value.
  EXPECT_EQ(parse_json(R"({"b": [1, {"c": null}]})"), Json::parse(R"({"b": [1, {"c": null}]})"));
}

}  // namespace
}  // namespace bastrel::base
