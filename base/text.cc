/*
 * Checks, decodes, repairs, trims, lower-cases and escapes UTF-8 held in byte strings. Validation,
 * decoding and escaping rest on one helper that measures the sequence at a byte offset, so they
 * agree on what is well-formed; counting and prefix cutting look only at lead bytes. White space
 * trimming decodes one character at a time and returns views into the caller's bytes, which must
 * outlive them. Nothing here keeps state between calls, and ill-formed input is reported, replaced
 * or passed through, never thrown on.
 */
#include "base/text.h"

#include <cstdlib>

#include <unicase.h>

namespace bastrel::base {
namespace {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there
// do not start one. *maximal receives the length of the maximal subpart of an
// ill-formed sequence (at least 1), as the Unicode standard's "U+FFFD
// substitution of maximal subparts" defines it.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t* maximal) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  *maximal = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Bounds for the second byte only; later bytes take the full 80..BF. The narrowed cases shut out
  // overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF (after F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5..FF: no sequence can start here, so the bad part is
    // this one byte.
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char d = b(i + k);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (d < l || d > h) break;
  }
  // k counts the lead byte plus the continuation bytes accepted. E2 82 at the end of the text
  // stops with k = 2, one bad part of two bytes; E0 80 stops with k = 1, leaving 80 to be judged
  // by itself.
  if (k == need + 1) return need + 1;
  *maximal = k;
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, s.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast path may have used up the text, and s[i] below would then be out of range.
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t maximal;
    const std::size_t len = sequence_length(s, i, &maximal);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Each maximal bad part becomes one U+FFFD, so "a", E2, 82, "b" yields three characters. The
// result can outgrow the reserved size, as a single bad byte turns into three.
std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t maximal;
    const std::size_t len = sequence_length(s, i, &maximal);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      i += maximal;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

// The caller must pass a valid code point, as neither surrogates nor the upper limit are checked.
// U+00E9 gives C3 (C0 | 3) and A9 (80 | 29).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Needs i < s.size(). A return of 0 means ill-formed and leaves *cp untouched, which lets a caller
// tell a bad byte from a real U+FFFD.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t* cp) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  std::size_t maximal;
  const std::size_t len = sequence_length(s, i, &maximal);
  if (len == 0) return 0;
  // Strips the length marker from the lead byte; each continuation byte then adds six bits. E2 82
  // AC goes 2, 82, 20AC.
  char32_t v = (len == 2) ? (c & 0x1F) : (len == 3) ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *cp = v;
  return len;
}

// Needs i < s.size(). It moves i forward by at least one byte even on bad input, so loops built on
// it end.
char32_t utf8_next(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t maximal;
  const std::size_t len = sequence_length(s, i, &maximal);
  if (len == 0) {
    i += maximal;
    return 0xFFFD;
  }
  char32_t cp = (len == 2) ? (c & 0x1F) : (len == 3) ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Counts the bytes that are not continuation bytes, which equals the number of characters only for
// well-formed text.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view utf8_prefix(std::string_view s, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Cuts where character n + 1 starts, so no sequence is split: for "éa" and n = 1 the cut
      // falls at byte 2.
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

bool py_isspace(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

namespace {

// The index of the first character at or after `i` that is not white space.
std::size_t skip_py_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    std::size_t next = i;
    if (!py_isspace(utf8_next(s, next))) break;
    i = next;
  }
  return i;
}

}  // namespace

std::string_view py_strip(std::string_view s) {
  const std::size_t begin = skip_py_space(s, 0);
  std::size_t end = s.size();
  // Text that is all white space has begin == end already, so the loop is skipped and the view is
  // empty.
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t probe = start;
    if (!py_isspace(utf8_next(s, probe))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view py_first_word(std::string_view s) {
  const std::size_t begin = skip_py_space(s, 0);
  std::size_t end = begin;
  while (end < s.size()) {
    std::size_t next = end;
    if (py_isspace(utf8_next(s, next))) break;
    end = next;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Lower-cases one run of well-formed UTF-8 with the library's
// locale-independent mappings (special casing and the final sigma included).
void append_lower_run(std::string& out, std::string_view run) {
  // Runs are empty when the text starts or ends with a bad byte, or has two in a row.
  if (run.empty()) return;
  std::size_t length = 0;
  uint8_t* lowered = u8_tolower(reinterpret_cast<const uint8_t*>(run.data()), run.size(),
                                /*iso639_language=*/nullptr, /*nf=*/nullptr, nullptr, &length);
  if (lowered == nullptr) {
    // Out of memory (the run is well-formed): the ASCII letters at least.
    out += ascii_lower(run);
    return;
  }
  out.append(reinterpret_cast<const char*>(lowered), length);
  // With no result buffer passed in, the library allocates one that the caller must free.
  std::free(lowered);
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  bool ascii = true;
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(s);
  std::string out;
  out.reserve(s.size());
  // Well-formed runs are lowered whole (a final sigma depends on what stands
  // around it); a byte that starts no well-formed sequence is copied as it is.
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(s, i, &cp);
    if (len != 0) {
      i += len;
      continue;
    }
    append_lower_run(out, s.substr(run_start, i - run_start));
    // The byte is kept rather than replaced, so names that differ only in bad bytes stay
    // different.
    out += s[i];
    ++i;
    run_start = i;
  }
  append_lower_run(out, s.substr(run_start));
  return out;
}

namespace {

// Printable ASCII and tab: kept as they are.
bool plain_byte(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }

}  // namespace

// Must flag whatever escape_controls would rewrite, since that function returns its input
// unchanged when this says false.
bool needs_escape(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain_byte(c)) {
      ++i;
      continue;
    }
    if (c < 0x80) return true;
    std::size_t maximal;
    const std::size_t len = sequence_length(s, i, &maximal);
    if (len == 0) return true;
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (len == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
    i += len;
  }
  return false;
}

std::string escape_controls(std::string_view s) {
  if (!needs_escape(s)) return std::string(s);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 16);
  const auto hex_byte = [&](const char* prefix, unsigned c) {
    out += prefix;
    out += kHex[(c >> 4) & 0xF];
    out += kHex[c & 0xF];
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (plain_byte(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      hex_byte("\\x", c);
      ++i;
      continue;
    }
    std::size_t maximal;
    const std::size_t len = sequence_length(s, i, &maximal);
    if (len == 0) {
      // Escapes one byte, not the whole bad part, so each original byte stays readable: E2 82
      // becomes \xe2\x82.
      hex_byte("\\x", c);
      ++i;
      continue;
    }
    const auto next = static_cast<unsigned char>(s[i + 1]);
    if (len == 2 && c == 0xC2 && next < 0xA0) {
      hex_byte("\\u00", next);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace bastrel::base
