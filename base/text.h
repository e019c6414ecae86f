#pragma once
// UTF-8 helpers shared by the components.

#include <cstdint>
#include <string>
#include <string_view>

namespace bastrel::base {

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Decodes `s` replacing each maximal invalid subsequence with U+FFFD, the way
// common decoders do (WHATWG / Python's errors="replace").
std::string utf8_replace_invalid(std::string_view s);

// Appends the UTF-8 encoding of code point `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// Number of code points in valid UTF-8 text.
std::size_t utf8_length(std::string_view s);

// The first `n` code points of valid UTF-8 text.
std::string_view utf8_prefix(std::string_view s, std::size_t n);

// Decodes the well-formed sequence at s[i]: returns its length and sets *cp,
// or returns 0 when the bytes there are not one.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t* cp);

// Decodes the code point at s[i] of valid UTF-8 text and advances i.
char32_t utf8_next(std::string_view s, std::size_t& i);

// Python's str.strip(): removes leading and trailing Unicode white space.
std::string_view py_strip(std::string_view s);

// The first word of Python's str.split(): the first run of characters that
// are not Unicode white space, or empty when there is none.
std::string_view py_first_word(std::string_view s);

// Python's str.isspace() for one code point.
bool py_isspace(char32_t cp);

// Text from another user made safe to put on a terminal or into a log line:
// control characters (C0 except tab, DEL, and the C1 range U+0080..U+009F)
// and bytes that are not part of well-formed UTF-8 are written as visible
// escapes ("\x1b", "\x7f", "\u009b", "\xff"). Everything else is kept as
// it is, backslashes included, so text without such characters is unchanged
// and escaping twice changes nothing more.
std::string escape_controls(std::string_view s);

// True when escape_controls() would change `s`.
bool needs_escape(std::string_view s);

// Lower-cases the ASCII letters only.
std::string ascii_lower(std::string_view s);

// Lower-cases text with Unicode's case mappings, as Python's str.lower()
// does: every character takes its lower-case form ("ÉDITEUR" gives
// "éditeur", the Kelvin sign gives "k", a capital I with dot above gives "i"
// and a combining dot above, a final capital sigma gives the final small
// sigma). Bytes that are not well-formed UTF-8 are kept as they are.
// Process names and the entries of allowlists and name tables are compared
// through this one function, so that names differing only in case compare
// equal wherever the engine's case-insensitive patterns would take them for
// the same text.
std::string unicode_lower(std::string_view s);

}  // namespace bastrel::base
