#pragma once
// JSON text exactly as Python's json.dumps writes it.
//
// Compact form (the defaults): items separated by ", ", keys followed by ": ",
// pure ASCII with \uXXXX escapes (lower-case hex, surrogate pairs beyond
// U+FFFF), integers as integers, floats as Python's repr (0.9, 1.5, 0.0,
// 1765799585.123456, 1e-05, 1e+16), NaN/Infinity as Python writes them.
// Indented form (indent=N): "," at line ends, ": " after keys, N blanks per level.
// Strings that are not valid UTF-8 are written as Python's surrogateescape
// decoding would leave them: each invalid byte 0xXY becomes \udcXY.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace bastrel::base {

using Json = nlohmann::ordered_json;

// The deepest nesting of lists and objects parse_json() accepts. The writers
// here recurse once per level, so a document nested without bound (a few
// hundred kilobytes of "[") would exhaust the stack when written back.
inline constexpr int MAX_JSON_DEPTH = 512;

// Parses JSON text from outside the program. Throws Json::parse_error for
// text that is not JSON, and JsonTooDeep for a document nested deeper than
// MAX_JSON_DEPTH; both are std::exception.
struct JsonTooDeep : std::runtime_error {
  JsonTooDeep();
};
Json parse_json(std::string_view text);

// The character a two-character escape of a JSON string stands for, by the
// letter after the backslash (" \ / b f n r t); nullopt for any other letter,
// u included.
std::optional<char> json_short_escape(char letter);

// json.dumps(value)
std::string py_dumps(const Json& value);
// json.dumps(value, indent=indent)
std::string py_dumps_indent(const Json& value, int indent);

// Appends the forms above to `out`.
void py_dump_to(std::string& out, const Json& value);
void py_dump_indent_to(std::string& out, const Json& value, int indent);

// Python's truth value of a JSON value: false for null, false, zero and
// empty strings, lists and objects.
bool py_truthy(const Json& value);

// repr(float) as Python writes it.
std::string py_float_repr(double v);
// How a string literal is written.
struct StringForm {
  // json.dumps's ensure_ascii: everything outside " ".."~" escaped. When
  // false, only the quote, the backslash and the control characters below
  // U+0020 are escaped and every other byte is copied as it is.
  bool ascii = true;
  // Text that carries lone surrogates from JSON escapes (the three-byte
  // generalised form ED A0..BF xx) has them written as \udXXX, as Python
  // writes a str holding one; otherwise those bytes are stray bytes.
  bool surrogates_are_code_units = false;
};

// A JSON string literal (quotes included), ASCII escapes by default.
void py_dump_string(std::string& out, std::string_view s, StringForm form = {});

// repr() as Python writes it, of a str: the quote Python picks, escapes for
// the backslash, the quote and control characters, and each byte that is not
// UTF-8 as \udcXY (surrogateescape).
void py_repr_str(std::string& out, std::string_view s);
// repr() of a JSON value as the Python value it loads as (dicts, lists,
// True, False, None, floats as Python writes them).
void py_repr_to(std::string& out, const Json& value);
// repr() of a list of str.
std::string py_repr_list(const std::vector<std::string>& items);

}  // namespace bastrel::base
