/*
 * Turns a JSON tree into the text Python would print, either as json.dumps or as repr(), and
 * parses outside text with a depth bound. The writers append to a string that the caller owns, and
 * those returning a string wrap them. Both json.dumps layouts share the recursive dump(), while
 * repr() has its own recursion in py_repr_to(). Floats go through py_float_repr() in both, and
 * strings have one escaper per dialect. The writers check no depth themselves, so a tree built
 * without parse_json() is bounded by nothing here.
 */
#include "base/pyjson.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace bastrel::base {

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels") {}

Json parse_json(std::string_view text) {
  // nlohmann's parser keeps its own stack and takes any depth; the limit is
  // for what is done with the document afterwards.
  return Json::parse(text, [](int depth, Json::parse_event_t, Json&) {
    // The outermost bracket is reported with depth 0, so the 512th opens at 511 and a 513th
    // arrives as 512 and throws. The exception leaves Json::parse at once, before the rest of the
    // text is read.
    if (depth >= MAX_JSON_DEPTH) throw JsonTooDeep();  // depth counts from 0
    return true;
  });
}
std::optional<char> json_short_escape(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes one UTF-16 code unit. Bits above the low 16 are lost, so a caller has to split characters
// beyond U+FFFF into two units first.
void append_u_escape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

void dump(std::string& out, const Json& v, int indent, int level);

// Callers test indent >= 0 first, since a negative product would become a huge count in the cast.
// An indent of 0 gives a bare line break.
void newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent * level), ' ');
}

// A negative indent selects the compact layout. level is the depth of v itself: its items go on
// lines at level + 1 and its closing bracket returns to level.
void dump(std::string& out, const Json& v, int indent, int level) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer: {
      // A 64-bit integer takes at most 20 characters, so to_chars cannot run out of room and its
      // error code is not looked at.
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    // Values above the int64_t maximum arrive here; read as signed they would come out negative.
    case Json::value_t::number_unsigned: {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::number_float:
      out += py_float_repr(v.get<double>());
      return;
    case Json::value_t::string:
      py_dump_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        // Written before each item but the first, so nothing trails the last one. The indented
        // form omits the blank because a line break follows.
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        dump(out, item, indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += indent >= 0 ? "," : ", ";
        first = false;
        if (indent >= 0) newline(out, indent, level + 1);
        py_dump_string(out, it.key());
        out += ": ";
        dump(out, it.value(), indent, level + 1);
      }
      if (indent >= 0) newline(out, indent, level);
      out += '}';
      return;
    }
    // JSON has no text for these two, and null keeps the output parseable.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

}  // namespace

std::string py_float_repr(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // -0.0 == 0 holds as well, so the sign bit has to decide.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits, then Python's layout rules for repr().
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < e_pos; ++k) {
    if (sci[k] != '.') digits += sci[k];
  }
  // atoi takes the sign along, +16 as 16 and -07 as -7; the copy gives it the terminator that sci
  // lacks.
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int decpt = exp10 + 1;  // value = 0.DIGITS x 10^decpt
  const int ndigits = static_cast<int>(digits.size());
  // Python's fixed layout covers exponents -4 to 15. 0.0001 has decpt -3 and stays fixed, 1e-05
  // has -4 and does not; 1e15 has 16 and stays, 1e+16 has 17 and does not.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (decpt >= ndigits) {
      // 1e15 has digits 1 and decpt 16, which gives 1, fifteen zeros and .0.
      out += digits;
      out.append(static_cast<std::size_t>(decpt - ndigits), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  // A single digit gets no point here: 1e+16, not 1.0e+16.
  out += digits[0];
  if (ndigits > 1) {
    out += '.';
    out += digits.substr(1);
  }
  const int e = decpt - 1;
  out += e < 0 ? "e-" : "e+";
  const int mag = e < 0 ? -e : e;
  // Python writes at least two exponent digits: e-05, but e+100.
  if (mag < 10) out += '0';
  out += std::to_string(mag);
  return out;
}

// Each round of the loop takes one of three ways: a run of bytes copied as they are, one ASCII
// character escaped, or one non-ASCII sequence decoded and escaped. With form.ascii false, bytes
// from 0x80 up all fall into the first, so the decoder is not reached and stray bytes pass
// through.
void py_dump_string(std::string& out, std::string_view s, StringForm form) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != 0x7F && (c < 0x80 || !form.ascii)) {
      if (c == '"') {
        out += "\\\"";
        ++i;
        continue;
      }
      if (c == '\\') {
        out += "\\\\";
        ++i;
        continue;
      }
      // A run of characters written as they are goes out in one append.
      std::size_t j = i + 1;
      while (j < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[j]);
        // Has to stop at whatever the test at the head of the loop rejects, and at the quote and
        // backslash, or such a byte would be copied unescaped.
        if (d < 0x20 || d == 0x7F || d == '"' || d == '\\' || (d >= 0x80 && form.ascii)) break;
        ++j;
      }
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case 0x7F:
          if (form.ascii)
            append_u_escape(out, c);
          else
            out += static_cast<char>(c);
          break;
        default:
          append_u_escape(out, c);
          break;
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8_decode(s, i, &cp);
    if (len == 0) {
      const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
      if (form.surrogates_are_code_units && c == 0xED && i + 2 < s.size() && byte(1) >= 0xA0 &&
          byte(1) <= 0xBF && (byte(2) & 0xC0) == 0x80) {
        append_u_escape(out, 0xD000u | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu));
        i += 3;
        continue;
      }
      // Not UTF-8: the byte as surrogateescape decoding leaves it.
      append_u_escape(out, 0xDC00u + c);
      // One byte only, so a valid character right after a stray byte is still decoded as itself.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F535 leaves 0xF535: the upper ten bits, 0x3D, make D83D and the lower ten, 0x135, make
      // DD35.
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800u + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00u + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
    i += len;
  }
  out += '"';
}

bool py_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      // NaN differs from 0.0 and so is true, as in Python.
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return false;  // null
  }
}

void py_repr_str(std::string& out, std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are picked only for text with a single quote and no double one: it's becomes
  // "it's". With both kinds present the single quotes get a backslash.
  const char quote = has_single && !has_double ? '"' : '\'';
  const auto x_escape = [&](unsigned v) {
    out += "\\x";
    out += kHex[(v >> 4) & 0xF];
    out += kHex[v & 0xF];
  };
  out += quote;
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char byte = static_cast<unsigned char>(s[i]);
    char32_t c = 0;
    const std::size_t len = utf8_decode(s, i, &c);
    if (len == 0) {
      append_u_escape(out, 0xDC00u + byte);
      ++i;
      continue;
    }
    i += len;
    if (c == '\\' || c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) {
      x_escape(static_cast<unsigned>(c));
    } else {
      append_utf8(out, c);
    }
  }
  out += quote;
}

// Integers, signed and unsigned, match none of the earlier tests and reach the last branch, where
// nlohmann's own dump() already writes plain decimal.
void py_repr_to(std::string& out, const Json& value) {
  if (value.is_string()) {
    py_repr_str(out, value.get_ref<const std::string&>());
  } else if (value.is_number_float()) {
    out += py_float_repr(value.get<double>());
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "True" : "False";
  } else if (value.is_null()) {
    out += "None";
  } else if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : value.items()) {
      if (!first) out += ", ";
      first = false;
      py_repr_str(out, key);
      out += ": ";
      py_repr_to(out, item);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      py_repr_to(out, value[i]);
    }
    out += ']';
  } else {
    out += value.dump();  // integers
  }
}

std::string py_repr_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    py_repr_str(out, items[i]);
  }
  out += ']';
  return out;
}

void py_dump_to(std::string& out, const Json& value) { dump(out, value, -1, 0); }

void py_dump_indent_to(std::string& out, const Json& value, int indent) {
  // Below zero would mean compact to dump(), so a negative indent is raised to 0: line breaks, but
  // no blanks.
  dump(out, value, indent < 0 ? 0 : indent, 0);
}

std::string py_dumps(const Json& value) {
  std::string out;
  py_dump_to(out, value);
  return out;
}

std::string py_dumps_indent(const Json& value, int indent) {
  std::string out;
  py_dump_indent_to(out, value, indent);
  return out;
}

}  // namespace bastrel::base
