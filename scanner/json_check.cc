/*
 * Checks JSON one character at a time with a state machine, and takes apart text that has passed.
 * feed() hands each character to step(), which moves state_ and keeps the open brackets on stack_;
 * finish() must come last, because only the end of input closes a number at the top level. When a
 * wanted key has been read in the outermost object, its value gathers in capture_ until
 * value_done() stores it. The functions that skip, view and compact do no grammar checks, so they
 * rely on text already found valid.
 */
#include "scanner/json_check.h"

#include <optional>
#include <unordered_map>

#include "base/pyjson.h"
#include "base/text.h"

namespace bastrel::scanner {

enum class JsonStreamCheck::State : std::uint8_t {
  kValue,        // a value must come
  kArrayFirst,   // just after '[': a value or ']'
  kObjectFirst,  // just after '{': a key or '}'
  kKey,          // after ',' in an object: a key
  kColon,        // after a key
  kAfterValue,   // ',' or a closing bracket, or only white space at the top
  kString,
  kEscape,
  kHex,
  kMinus,      // '-' read, a digit must follow
  kZero,       // integer part "0"
  kInt,        // integer digits
  kDot,        // '.' read, a digit must follow
  kFrac,       // fraction digits
  kExp,        // 'e' read: sign or digit
  kExpSign,    // sign read, a digit must follow
  kExpDigits,  // exponent digits
  kLiteral,
};

namespace {

constexpr std::size_t kMaxKeyText = 256;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads four characters at i without a bounds check, so the caller must know they are there;
// anything outside 0-9 and a-f is taken as A-F. For 00e9 the value goes 0, 0, 14, then 14 * 16 + 9
// = 233.
std::uint32_t hex4(std::string_view s, std::size_t i) {
  std::uint32_t v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else
      v |= static_cast<std::uint32_t>(c - 'A' + 10);
  }
  return v;
}

// End (one past the closing quote) of the string starting at s[i] == '"'.
std::size_t skip_string(std::string_view s, std::size_t i) {
  ++i;
  while (i < s.size()) {
    if (s[i] == '\\') {
      // Steps over the escaped character too, so that \" does not end the string. This can carry i
      // past the end, in which case the loop stops and the size is returned.
      i += 2;
      continue;
    }
    if (s[i] == '"') return i + 1;
    ++i;
  }
  return s.size();
}

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// End of the valid value starting at s[i].
std::size_t skip_value(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skip_string(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both bracket kinds, which is enough because valid text pairs them
    // correctly. Strings are jumped whole, so in [{"a":"]"}] the quoted bracket is not counted:
    // depth goes 1, 2, 1, 0 and the value ends at the last bracket.
    std::size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = skip_string(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

// The value's text without insignificant white space, strings re-written
// with minimal escapes; numbers and literals stay as written.
std::string compact(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    if (raw[i] == '"') {
      const std::size_t end = skip_string(raw, i);
      // Minimal escapes: non-ASCII characters are left as they are.
      base::py_dump_string(out, json_unescape(raw.substr(i + 1, end - i - 2)), {.ascii = false});
      i = end;
    } else {
      if (!is_ws(raw[i])) out += raw[i];
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string json_unescape(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out += c;
      ++i;
      continue;
    }
    const char e = body[i + 1];
    i += 2;
    if (const std::optional<char> escaped = base::json_short_escape(e)) {
      out += *escaped;
      continue;
    }
    if (e != 'u') {
      out += e;  // an unknown escape keeps its letter
      continue;
    }
    if (i + 4 > body.size()) return out;
    std::uint32_t cp = hex4(body, i);
    i += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= body.size() && body[i] == '\\' &&
        body[i + 1] == 'u' && is_hex(body[i + 2]) && is_hex(body[i + 3]) && is_hex(body[i + 4]) &&
        is_hex(body[i + 5])) {
      const std::uint32_t low = hex4(body, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    // Lone surrogates are kept, in the generalised three-byte form.
    base::append_utf8(out, cp);
  }
  return out;
}

JsonStreamCheck::JsonStreamCheck(std::vector<std::string> captured_keys)
    : captured_keys_(std::move(captured_keys)),
      captured_(captured_keys_.size()),
      state_(State::kValue) {}

// A piece may end anywhere, even inside an escape or a number, because all progress is kept in
// members. After the first failure the rest is ignored.
void JsonStreamCheck::feed(std::string_view text) {
  for (std::size_t i = 0; i < text.size() && !failed_; ++i) step(text[i]);
}

bool JsonStreamCheck::finish() {
  if (failed_) return false;
  // A number such as 42 at the top level has no character after it to end it, so it is closed
  // here. value_done() is called and not number_done(), as there is no extra character to take
  // back.
  switch (state_) {
    case State::kZero:
    case State::kInt:
    case State::kFrac:
    case State::kExpDigits:
      if (stack_.empty()) value_done();
      break;
    default:
      break;
  }
  // An empty document fails because it is still in kValue, and "1." fails because it stops in
  // kDot.
  return !failed_ && seen_value_ && stack_.empty() && state_ == State::kAfterValue;
}

void JsonStreamCheck::start_value(char c) {
  // Tested before a bracket is pushed, while the depth is still that of the parent. The first
  // character is put in by hand because step() passed its own append before the capture was on.
  if (stack_.size() == 1 && capture_index_ >= 0) {
    capture_active_ = true;
    capture_.assign(1, c);
  }
  switch (c) {
    case '{':
      stack_.push_back('{');
      state_ = State::kObjectFirst;
      return;
    case '[':
      stack_.push_back('[');
      state_ = State::kArrayFirst;
      return;
    case '"':
      string_is_key_ = false;
      state_ = State::kString;
      return;
    case '-':
      state_ = State::kMinus;
      return;
    case '0':
      state_ = State::kZero;
      return;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    default:
      if (c >= '1' && c <= '9') {
        state_ = State::kInt;
        return;
      }
      failed_ = true;
      return;
  }
  literal_pos_ = 1;
  state_ = State::kLiteral;
}

// For a container the caller pops the bracket first, so the depth seen here is the parent's.
// Values nested in a captured one see a depth above 1 and leave the capture running.
void JsonStreamCheck::value_done() {
  if (stack_.empty()) {
    seen_value_ = true;
  } else if (stack_.size() == 1 && capture_active_) {
    captured_[static_cast<std::size_t>(capture_index_)] = std::move(capture_);
    capture_.clear();
    capture_active_ = false;
    capture_index_ = -1;
  }
  state_ = State::kAfterValue;
}

// In {"env":12,"a":0} the comma is already in capture_ when it ends the number, so "12," is cut to
// "12". In {"env":[1,2]} the comma comes at depth 2 and stays, being part of the value.
void JsonStreamCheck::number_done() {
  // The character that ended the number belongs to what follows it.
  if (capture_active_ && stack_.size() == 1) capture_.pop_back();
  value_done();
}

void JsonStreamCheck::key_char(char c) {
  if (top_key_.size() < kMaxKeyText) {
    top_key_ += c;
  } else {
    top_key_too_long_ = true;
  }
}

void JsonStreamCheck::step(char c) {
  // Every character from the first to the last of a captured member value is
  // kept; a character that ends a number is taken back in number_done().
  if (capture_active_) capture_ += c;
  // Goes round again only when a character has ended a number. number_done() leaves kAfterValue,
  // where each path returns, so there are at most two turns.
  for (;;) {
    switch (state_) {
      case State::kValue:
        if (is_ws(c)) return;
        if (seen_value_) {
          failed_ = true;
          return;
        }
        start_value(c);
        return;
      case State::kArrayFirst:
        if (is_ws(c)) return;
        if (c == ']') {
          stack_.pop_back();
          value_done();
          return;
        }
        start_value(c);
        return;
      case State::kObjectFirst:
      case State::kKey:
        if (is_ws(c)) return;
        if (c == '}' && state_ == State::kObjectFirst) {
          stack_.pop_back();
          value_done();
          return;
        }
        if (c != '"') {
          failed_ = true;
          return;
        }
        string_is_key_ = true;
        in_top_key_ = stack_.size() == 1;
        if (in_top_key_) {
          top_key_.clear();
          top_key_too_long_ = false;
        }
        state_ = State::kString;
        return;
      case State::kColon:
        if (is_ws(c)) return;
        if (c != ':') {
          failed_ = true;
          return;
        }
        // Deeper colons leave capture_index_ alone, because it may name the slot of a value still
        // being captured.
        if (stack_.size() == 1) {
          capture_index_ = -1;
          if (!top_key_too_long_) {
            const std::string key = json_unescape(top_key_);
            for (std::size_t k = 0; k < captured_keys_.size(); ++k) {
              if (captured_keys_[k] == key) capture_index_ = static_cast<int>(k);
            }
          }
        }
        state_ = State::kValue;
        return;
      case State::kAfterValue:
        if (is_ws(c)) return;
        if (stack_.empty()) {
          failed_ = true;
          return;
        }
        if (c == ',') {
          // Neither kKey nor kValue accepts a closing bracket, unlike kObjectFirst and
          // kArrayFirst, so [] passes and [1,] fails.
          state_ = stack_.back() == '{' ? State::kKey : State::kValue;
          return;
        }
        if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '[')) {
          stack_.pop_back();
          value_done();
          return;
        }
        failed_ = true;
        return;
      case State::kString:
        // The cast matters where char is signed: bytes of non-ASCII UTF-8 text would be negative
        // and be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          failed_ = true;
          return;
        }
        if (c == '"') {
          if (string_is_key_) {
            string_is_key_ = false;
            in_top_key_ = false;
            state_ = State::kColon;
          } else {
            value_done();
          }
          return;
        }
        if (in_top_key_) key_char(c);
        if (c == '\\') state_ = State::kEscape;
        return;
      case State::kEscape:
        if (in_top_key_) key_char(c);
        if (c == 'u') {
          hex_left_ = 4;
          state_ = State::kHex;
          return;
        }
        if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
            c == 't') {
          state_ = State::kString;
          return;
        }
        failed_ = true;
        return;
      case State::kHex:
        if (!is_hex(c)) {
          failed_ = true;
          return;
        }
        if (in_top_key_) key_char(c);
        if (--hex_left_ == 0) state_ = State::kString;
        return;
      case State::kMinus:
        if (c == '0') {
          state_ = State::kZero;
          return;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::kInt;
          return;
        }
        failed_ = true;
        return;
      // kZero takes no further digit. In 01 the 1 ends the number and is then read in kAfterValue,
      // where it fails.
      case State::kZero:
      case State::kInt:
        if (state_ == State::kInt && is_digit(c)) return;
        if (c == '.') {
          state_ = State::kDot;
          return;
        }
        if (c == 'e' || c == 'E') {
          state_ = State::kExp;
          return;
        }
        number_done();
        continue;  // the character after the number is read in the new state
      case State::kDot:
        if (!is_digit(c)) {
          failed_ = true;
          return;
        }
        state_ = State::kFrac;
        return;
      case State::kFrac:
        if (is_digit(c)) return;
        if (c == 'e' || c == 'E') {
          state_ = State::kExp;
          return;
        }
        number_done();
        continue;
      case State::kExp:
        if (c == '+' || c == '-') {
          state_ = State::kExpSign;
          return;
        }
        [[fallthrough]];
      case State::kExpSign:
        if (!is_digit(c)) {
          failed_ = true;
          return;
        }
        state_ = State::kExpDigits;
        return;
      case State::kExpDigits:
        if (is_digit(c)) return;
        number_done();
        continue;
      case State::kLiteral:
        if (c != literal_[literal_pos_]) {
          failed_ = true;
          return;
        }
        // A literal ends on its own last letter, so nothing has to be taken back from the capture;
        // the x of truex fails as the next character in kAfterValue.
        if (++literal_pos_ == literal_.size()) value_done();
        return;
    }
  }
}

namespace {

std::string_view trim_ws(std::string_view raw) {
  std::size_t b = skip_ws(raw, 0);
  std::size_t e = raw.size();
  while (e > b && is_ws(raw[e - 1])) --e;
  return raw.substr(b, e - b);
}

}  // namespace

std::string json_text(std::string_view raw) {
  raw = trim_ws(raw);
  if (!raw.empty() && raw[0] == '"') {
    // The size test covers a lone quote, for which size - 2 would wrap round.
    return json_unescape(raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0));
  }
  return compact(raw);
}

// raw, the member values and the items are views into the given text, which must outlive the
// result; the member names are copies.
JsonView json_view(std::string_view raw) {
  JsonView v;
  raw = trim_ws(raw);
  v.raw = raw;
  if (raw.empty()) return v;
  const char first = raw[0];
  if (first == '"') {
    v.kind = JsonView::Kind::kString;
    return v;
  }
  if (first == '{') {
    v.kind = JsonView::Kind::kObject;
    std::unordered_map<std::string, std::size_t> place;  // name -> index in members
    std::size_t i = 1;
    while (true) {
      i = skip_ws(raw, i);
      if (i >= raw.size() || raw[i] != '"') break;
      const std::size_t key_end = skip_string(raw, i);
      std::string key = json_unescape(raw.substr(i + 1, key_end - i - 2));
      i = skip_ws(raw, key_end);
      if (i < raw.size() && raw[i] == ':') ++i;
      i = skip_ws(raw, i);
      const std::size_t value_end = skip_value(raw, i);
      const std::string_view value = raw.substr(i, value_end - i);
      // A repeated name keeps its first place and takes the last value.
      const auto [at, added] = place.try_emplace(key, v.members.size());
      // {"a":1,"b":2,"a":3} gives a with 3, then b with 2.
      if (added) {
        v.members.emplace_back(std::move(key), value);
      } else {
        v.members[at->second].second = value;
      }
      i = skip_ws(raw, value_end);
      if (i < raw.size() && raw[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
  } else if (first == '[') {
    v.kind = JsonView::Kind::kArray;
    std::size_t i = 1;
    while (true) {
      i = skip_ws(raw, i);
      if (i >= raw.size() || raw[i] == ']') break;
      const std::size_t value_end = skip_value(raw, i);
      v.items.push_back(raw.substr(i, value_end - i));
      i = skip_ws(raw, value_end);
      if (i < raw.size() && raw[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
  }
  return v;
}

}  // namespace bastrel::scanner
