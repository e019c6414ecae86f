/*
 * Runs patterns written in Python's syntax on RE2. translate_pattern() rewrites a pattern, and
 * three matchers compile the result: Regex for a single pattern with captures, RegexSet to tell
 * which of many match, RegexFinder to locate the next match of any of them. The set and the finder
 * expect add() calls, then compile(), then queries, and find nothing before a successful
 * compile(). Regex and RegexSet replace invalid UTF-8 before matching, while RegexFinder searches
 * the bytes as given. search_word_boundaries() rewrites Python syntax into Python syntax, so its
 * result still has to be translated.
 */
#include "base/regex.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <cctype>
#include <mutex>
#include <unordered_map>

#include "base/text.h"

namespace bastrel::base {
namespace {

// White space as str.isspace() accepts it, as the inside of a character class.
constexpr std::string_view kSpaceItems =
    "\\x{9}-\\x{d}\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}"
    "\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";
// Its complement, for \S inside a character class.
constexpr std::string_view kNonSpaceItems =
    "\\x{0}-\\x{8}\\x{e}-\\x{1b}\\x{21}-\\x{84}\\x{86}-\\x{9f}\\x{a1}-\\x{167f}"
    "\\x{1681}-\\x{1fff}\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}"
    "\\x{2060}-\\x{2fff}\\x{3001}-\\x{10ffff}";
// Spelled out because RE2's own \w covers ASCII only, while Python's covers Unicode letters and
// digits. It carries no brackets, so it fits inside a class too.
constexpr std::string_view kWordItems = "\\p{L}\\p{N}_";

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

RE2::Options re2_options(std::int64_t max_mem) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_log_errors(false);
  o.set_case_sensitive(true);  // flags travel inline in the translated text
  o.set_max_mem(max_mem);
  return o;
}

// Matching text with invalid UTF-8 replaced, plus the way back to the
// original offsets.
struct Sanitized {
  std::string text;
  std::vector<std::size_t> original_offset;  // per byte of text, plus one past the end
};

// Invalid input grows, since a bad byte becomes the three bytes of U+FFFD, all mapped to the byte
// they replace. For a, FF, b the text is five bytes long and original_offset holds 0, 1, 1, 1, 2,
// 3.
Sanitized sanitize(std::string_view s) {
  Sanitized out;
  out.text.reserve(s.size() + 8);
  out.original_offset.reserve(s.size() + 9);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    const bool ascii = static_cast<unsigned char>(s[i]) < 0x80;
    if (ascii) {
      ++i;
      out.text += s[start];
      out.original_offset.push_back(start);
      continue;
    }
    std::size_t probe = i;
    const char32_t cp = utf8_next(s, probe);
    const std::size_t before = out.text.size();
    // utf8_next yields U+FFFD for an invalid subsequence; a real U+FFFD in the
    // input is three bytes long and copies through the same way.
    append_utf8(out.text, cp);
    for (std::size_t k = before; k < out.text.size(); ++k) out.original_offset.push_back(start);
    i = probe;
  }
  // A match may end at the end of the text, so that position needs an entry as well.
  out.original_offset.push_back(s.size());
  return out;
}

}  // namespace

// Goes through the pattern once, left to right, copying what both dialects share and rewriting the
// rest; in_class decides which rules apply. The result is not checked to compile: the callers hand
// it to RE2 and read its verdict. error may be null and is written only on refusal.
std::optional<std::string> translate_pattern(std::string_view p, unsigned flags,
                                             std::string* error) {
  auto fail = [&](std::string why) -> std::optional<std::string> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::size_t i = 0;
  // Global inline flags at the start, Python style: (?imsux...)
  while (p.size() >= i + 3 && p[i] == '(' && p[i + 1] == '?') {
    // f collects the letters of one group and joins flags only when the group closes straight
    // after them. (?i)(?s)a sets both flags and leaves i at the a; (?i:a) stops at the colon and
    // is left to the main loop.
    std::size_t j = i + 2;
    unsigned f = 0;
    bool letters = true;
    while (j < p.size() && p[j] != ')') {
      switch (p[j]) {
        case 'i':
          f |= kIgnoreCase;
          break;
        case 'm':
          f |= kMultiLine;
          break;
        case 's':
          f |= kDotAll;
          break;
        case 'u':
          break;
        case 'a':
        case 'L':
        case 'x':
          return fail(std::string("unsupported flag ") + p[j]);
        default:
          letters = false;
          break;
      }
      if (!letters) break;
      ++j;
    }
    if (!letters || j >= p.size() || j == i + 2) break;
    flags |= f;
    i = j + 1;
  }

  std::string out;
  out.reserve(p.size() + 16);
  if (flags & (kIgnoreCase | kMultiLine | kDotAll)) {
    out += "(?";
    if (flags & kIgnoreCase) out += 'i';
    if (flags & kMultiLine) out += 'm';
    if (flags & kDotAll) out += 's';
    out += ')';
  }
  const bool multiline = flags & kMultiLine;
  // Python folds i, I, U+0131 and U+0130 together under IGNORECASE; RE2's
  // Unicode folding pairs only the first two.
  const bool fold_dotless_i = flags & kIgnoreCase;
  constexpr std::string_view kExtraI = "\\x{131}\\x{130}";
  // Set once the open class holds i or I, alone or within a range; the closing bracket then adds
  // the two extra letters.
  bool class_has_i = false;

  bool in_class = false;
  std::size_t class_items = 0;  // items seen since '[' (or '[^')
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) return fail("pattern ends with a backslash");
      const char e = p[i + 1];
      i += 2;
      // An escape counts as an item, so the ] in [\s] closes the class. Outside a class the count
      // has no effect, as each opening [ sets it back to 0.
      ++class_items;
      if (static_cast<unsigned char>(e) >= 0x80) {
        // An escaped non-ASCII character is that character.
        out += e;
        while (i < p.size() && (static_cast<unsigned char>(p[i]) & 0xC0) == 0x80) out += p[i++];
        continue;
      }
      switch (e) {
        case 's':
          if (in_class)
            out += kSpaceItems;
          else
            out.append("[").append(kSpaceItems).append("]");
          break;
        case 'S':
          // Negation applies to a whole class and cannot be put in the middle of one, hence the
          // complement as ranges.
          if (in_class)
            out += kNonSpaceItems;
          else
            out.append("[^").append(kSpaceItems).append("]");
          break;
        case 'd':
          // RE2's \d is ASCII only, while Python's takes any decimal digit of Unicode.
          out += "\\p{Nd}";
          break;
        case 'D':
          out += "\\P{Nd}";
          break;
        case 'w':
          if (in_class)
            out += kWordItems;
          else
            out.append("[").append(kWordItems).append("]");
          break;
        case 'W':
          if (in_class)
            out += "\\W";
          else
            out.append("[^").append(kWordItems).append("]");
          break;
        case 'Z':
          if (in_class) return fail("bad escape \\Z in a class");
          // Python's \Z is the very end of the text, which RE2 writes \z.
          out += "\\z";
          break;
        case 'u':
        case 'U': {
          const std::size_t n = (e == 'u') ? 4 : 8;
          if (i + n > p.size()) return fail("incomplete \\u escape");
          for (std::size_t k = 0; k < n; ++k) {
            if (!is_hex(p[i + k])) return fail("bad \\u escape");
          }
          out.append("\\x{").append(p.substr(i, n)).append("}");
          i += n;
          break;
        }
        // Other escapes pass unchanged and RE2 judges them; a backreference such as \1 is refused
        // when the pattern is compiled.
        default:
          out += '\\';
          out += e;
          break;
      }
      continue;
    }
    if (in_class) {
      // A ] that comes first is a literal, as in Python: []a] goes out as [\]a].
      if (c == ']' && class_items > 0) {
        in_class = false;
        if (class_has_i) out += kExtraI;
        out += ']';
        ++i;
        continue;
      }
      // Python takes [ inside a class literally; RE2 could read [: as the start of a named class,
      // so it is escaped.
      if (c == '[' || c == ']') {
        out += '\\';
        out += c;
        ++i;
        ++class_items;
        continue;
      }
      if (fold_dotless_i) {
        if (c == 'i' || c == 'I') class_has_i = true;
        // Looks ahead at a range without consuming it: [a-z] holds i although the letter is not
        // written. A hyphen before ] is a literal, not a range.
        if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']' && p[i + 2] != '\\') {
          const char lo = c, hi = p[i + 2];
          if ((lo <= 'i' && 'i' <= hi) || (lo <= 'I' && 'I' <= hi)) class_has_i = true;
        }
      }
      out += c;
      ++i;
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++class_items;
      continue;
    }
    switch (c) {
      case '[':
        in_class = true;
        class_items = 0;
        class_has_i = false;
        out += '[';
        ++i;
        // The ^ is not counted as an item, so a ] right behind it is still a literal.
        if (i < p.size() && p[i] == '^') {
          out += '^';
          ++i;
        }
        continue;
      case '$':
        // Without MULTILINE Python's $ also matches before a final line break, RE2's only at the
        // very end. RE2 has no lookahead, so that line break becomes part of the match.
        out += multiline ? "$" : "(?:\\n?\\z)";
        ++i;
        continue;
      case '{':
        // Python reads {,n} as {0,n}.
        if (i + 1 < p.size() && p[i + 1] == ',') {
          std::size_t j = i + 2;
          while (j < p.size() && is_digit(p[j])) ++j;
          // a{,3} becomes a{0,3}; at least one digit and the closing brace are needed.
          if (j > i + 2 && j < p.size() && p[j] == '}') {
            out += "{0,";
            out.append(p.substr(i + 2, j - (i + 2)));
            out += '}';
            i = j + 1;
            continue;
          }
          out += "\\{";
          ++i;
          continue;
        }
        out += '{';
        ++i;
        continue;
      case '(':
        // RE2 has no comment groups, so the text up to the first ) is dropped.
        if (p.substr(i, 3) == "(?#") {
          const std::size_t close = p.find(')', i);
          if (close == std::string_view::npos) return fail("unterminated comment");
          i = close + 1;
          continue;
        }
        if (p.substr(i, 2) == "(?") {
          out += "(?";
          i += 2;
          // Group names and flag letters are copied as they are.
          const bool python_name = p.substr(i, 2) == "P<";
          // (?<= and (?<! open lookbehinds and must not be taken for names.
          const bool bare_name =
              i + 1 < p.size() && p[i] == '<' && p[i + 1] != '=' && p[i + 1] != '!';
          if (python_name || bare_name) {
            const std::size_t close = p.find('>', i);
            if (close == std::string_view::npos) return fail("unterminated group name");
            out += "P<";
            const std::size_t name_start = i + (python_name ? 2 : 1);
            out.append(p.substr(name_start, close - name_start));
            out += '>';
            i = close + 1;
            continue;
          }
          if (p.substr(i, 2) == "P=") return fail("backreferences are not supported");
          // Copied here and not by the main loop, which would turn the i of (?i: into a class when
          // case is ignored.
          while (i < p.size() && (std::isalpha(static_cast<unsigned char>(p[i])) || p[i] == '-')) {
            out += p[i++];
          }
          continue;
        }
        out += '(';
        ++i;
        continue;
      case 'i':
      case 'I':
        if (fold_dotless_i) {
          // With case ignored, pip turns into p[iI\x{131}\x{130}]p.
          out.append("[iI").append(kExtraI).append("]");
          ++i;
          continue;
        }
        out += c;
        ++i;
        continue;
      default:
        out += c;
        ++i;
        continue;
    }
  }
  if (in_class) return fail("unterminated character set");
  return out;
}

// A bad pattern does not throw: error_ gets the reason and re_ stays null, which the queries test
// before they match.
Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), flags_(flags) {
  std::string why;
  auto translated = translate_pattern(pattern, flags, &why);
  if (!translated) {
    error_ = why.empty() ? "invalid pattern" : why;
    return;
  }
  re_ = std::make_unique<RE2>(*translated, re2_options(64 << 20));
  if (!re_->ok()) {
    error_ = re_->error();
    if (error_.empty()) error_ = "invalid pattern";
    re_.reset();
  }
}

Regex::~Regex() = default;

// Returns the same object for the same pattern and flags. Entries are not removed, so a pattern
// stays compiled for the life of the process, and bad patterns are cached like good ones.
std::shared_ptr<const Regex> Regex::compile(std::string_view pattern, unsigned flags) {
  static std::mutex mu;  // guards cache
  static auto* cache = new std::unordered_map<std::string, std::shared_ptr<const Regex>>();
  std::string key;
  key.reserve(pattern.size() + 2);
  // The flags take exactly one character, so they cannot run into the pattern: flags 5 with a+
  // give the key 5a+.
  key += static_cast<char>('0' + (flags & 7));
  key += pattern;
  {
    std::lock_guard lock(mu);
    auto it = cache->find(key);
    if (it != cache->end()) return it->second;
  }
  // Compiled with the lock released, so a slow pattern holds up no other caller. Two threads may
  // compile the same one; emplace() keeps the entry that came first and both get that.
  auto compiled = std::make_shared<const Regex>(pattern, flags);
  std::lock_guard lock(mu);
  return cache->emplace(std::move(key), std::move(compiled)).first->second;
}

bool Regex::search(std::string_view text) const {
  if (!re_) return false;
  if (is_valid_utf8(text)) {
    return re_->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                      nullptr, 0);
  }
  const std::string clean = utf8_replace_invalid(text);
  return re_->Match(clean, 0, clean.size(), RE2::UNANCHORED, nullptr, 0);
}

// Searches a piece of a longer text. Unless the piece starts or ends that text, its first or last
// character is context: no match may cover it, but RE2 still sees it, so \b and ^ judge the true
// neighbours. An empty piece is still searched, as a pattern may match empty text.
bool Regex::search_piece(std::string_view piece, bool starts_text, bool ends_text) const {
  if (!re_) return false;
  std::string clean;
  if (!is_valid_utf8(piece)) {
    clean = utf8_replace_invalid(piece);
    // piece now points into clean, which therefore has to live to the end of the function.
    piece = clean;
  }
  const auto continuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(piece[i]) & 0xC0) == 0x80;
  };
  std::size_t begin = 0;
  if (!starts_text && !piece.empty()) {
    // Steps over one whole character, lead byte and continuation bytes: a two-byte character in
    // front gives begin 2.
    do {
      ++begin;
    } while (begin < piece.size() && continuation(begin));
  }
  std::size_t end = piece.size();
  if (!ends_text && end > begin) {
    // Goes back to the lead byte of the last character, which end then excludes.
    do {
      --end;
    } while (end > begin && continuation(end));
  }
  // A piece that is all context leaves nothing to search.
  if (!piece.empty() && begin >= end) return false;
  return re_->Match(re2::StringPiece(piece.data(), piece.size()), begin, end, RE2::UNANCHORED,
                    nullptr, 0);
}

std::optional<RegexMatch> Regex::search_match(std::string_view text) const {
  if (!re_) return std::nullopt;
  const int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  const bool valid = is_valid_utf8(text);
  Sanitized clean;
  std::string_view subject = text;
  if (!valid) {
    clean = sanitize(text);
    subject = clean.text;
  }
  if (!re_->Match(re2::StringPiece(subject.data(), subject.size()), 0, subject.size(),
                  RE2::UNANCHORED, groups.data(), n)) {
    return std::nullopt;
  }
  auto to_original = [&](std::size_t off) { return valid ? off : clean.original_offset[off]; };
  RegexMatch m;
  m.groups.resize(static_cast<std::size_t>(n));
  for (int g = 0; g < n; ++g) {
    const auto& sp = groups[static_cast<std::size_t>(g)];
    // A null pointer marks a group that took no part in the match; a group that matched empty text
    // has a real position.
    if (sp.data() == nullptr) continue;
    const std::size_t b = to_original(static_cast<std::size_t>(sp.data() - subject.data()));
    const std::size_t e =
        to_original(static_cast<std::size_t>(sp.data() - subject.data()) + sp.size());
    // Cut from the original text, so invalid bytes come back unchanged and not as U+FFFD.
    m.groups[static_cast<std::size_t>(g)] = std::string(text.substr(b, e - b));
    if (g == 0) {
      m.begin = b;
      m.end = e;
    }
  }
  return m;
}

int Regex::group_count() const { return re_ ? re_->NumberOfCapturingGroups() : 0; }

std::vector<std::string> Regex::group_names() const {
  // Indexed by group number; entry 0 and unnamed groups stay empty strings.
  std::vector<std::string> names(static_cast<std::size_t>(group_count()) + 1);
  if (!re_) return names;
  for (const auto& [index, name] : re_->CapturingGroupNames()) {
    names[static_cast<std::size_t>(index)] = name;
  }
  return names;
}

namespace {

// The pattern in RE2's syntax, compiled alone once so that a bad one is
// reported where it is added; nullopt (and *error set) when it is refused.
std::optional<std::string> checked_translation(std::string_view pattern, unsigned flags,
                                               std::string* error) {
  auto translated = translate_pattern(pattern, flags, error);
  if (!translated) return std::nullopt;
  // The probe is thrown away; a pattern whose program does not fit its 8 MiB budget is refused
  // here.
  RE2 probe(*translated, re2_options(8 << 20));
  if (!probe.ok()) {
    if (error) *error = probe.error();
    return std::nullopt;
  }
  return translated;
}

}  // namespace

// Rebuilt by each compile(), because RE2::Set takes its options when constructed and accepts no
// pattern once compiled.
struct RegexSet::Impl {
  explicit Impl(std::int64_t max_mem) : set(re2_options(max_mem), RE2::UNANCHORED) {}
  RE2::Set set;
};

RegexSet::RegexSet() = default;

RegexSet::~RegexSet() = default;

bool RegexSet::add(std::string_view pattern, unsigned flags, std::string* error) {
  auto translated = checked_translation(pattern, flags, error);
  if (!translated) return false;
  // The position in patterns_ is the number match() reports. A refused pattern takes none, so the
  // numbers count accepted patterns only.
  patterns_.push_back(std::move(*translated));
  return true;
}

// Patterns added after this call take part only once it is called again.
bool RegexSet::compile(std::int64_t max_mem) {
  set_ = std::make_unique<Impl>(max_mem);
  for (const std::string& p : patterns_) {
    if (set_->set.Add(p, nullptr) < 0) return false;
  }
  compiled_ = set_->set.Compile();
  return compiled_;
}

std::vector<int> RegexSet::match(std::string_view text) const {
  std::vector<int> hits;
  if (!compiled_) return hits;
  RE2::Set::ErrorInfo error{};
  bool matched;
  if (is_valid_utf8(text)) {
    matched = set_->set.Match(re2::StringPiece(text.data(), text.size()), &hits, &error);
  } else {
    const std::string clean = utf8_replace_invalid(text);
    matched = set_->set.Match(clean, &hits, &error);
  }
  // A plain miss returns false too, so the error kind has to tell the two apart.
  if (!matched && error.kind != RE2::Set::kNoError) {
    // The DFA gave up (out of memory): "no match" would be a lie, so every
    // pattern may match and the caller confirms each one.
    hits.resize(patterns_.size());
    for (std::size_t i = 0; i < hits.size(); ++i) hits[i] = static_cast<int>(i);
  }
  return hits;
}

RegexFinder::RegexFinder() = default;

RegexFinder::~RegexFinder() = default;

bool RegexFinder::add(std::string_view pattern, unsigned flags, std::string* error) {
  auto translated = checked_translation(pattern, flags, error);
  if (!translated) return false;
  // Inline flags hold to the end of the group that sets them, so each
  // pattern's stay its own.
  if (!alternation_.empty()) alternation_ += '|';
  // a with kIgnoreCase and then b without it give (?:(?i)a)|(?:b), where the b still minds case.
  alternation_ += "(?:";
  alternation_ += *translated;
  alternation_ += ')';
  return true;
}

bool RegexFinder::compile(std::int64_t max_mem) {
  RE2::Options options = re2_options(max_mem);
  options.set_never_capture(true);
  // An empty alternation would match everywhere; with no patterns added, a class that excludes
  // every character takes its place and matches nothing.
  re_ =
      std::make_unique<RE2>(alternation_.empty() ? "[^\\x00-\\x{10ffff}]" : alternation_, options);
  if (!re_->ok()) re_.reset();
  return re_ != nullptr;
}

// Searches from byte from onwards, with the text before it as context for ^ and \b. The leftmost
// match wins and, at the same place, the pattern added first. An empty match has equal ends, so a
// caller that loops has to move on by itself.
std::optional<std::pair<std::size_t, std::size_t>> RegexFinder::find(std::string_view text,
                                                                     std::size_t from) const {
  if (!re_ || from > text.size()) return std::nullopt;
  re2::StringPiece match;
  if (!re_->Match(re2::StringPiece(text.data(), text.size()), from, text.size(), RE2::UNANCHORED,
                  &match, 1)) {
    return std::nullopt;
  }
  const auto begin = static_cast<std::size_t>(match.data() - text.data());
  return std::make_pair(begin, begin + match.size());
}

// Turns \b at the edges of the whole pattern into groups that match the neighbouring character or
// the edge of the text: \bfoo\b becomes (?:\A|\W)foo(?:\W|\Z). The match can then take in one
// character on either side, so its positions no longer fit the word alone. A \b elsewhere is kept.
std::string search_word_boundaries(std::string_view p) {
  auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  auto is_quantifier = [](char c) { return c == '*' || c == '+' || c == '?' || c == '{'; };
  // The end of the item at i: an escape, a class (where \b is a backspace) or one character.
  auto item_end = [&](std::size_t i) {
    if (p[i] == '\\') return std::min(i + 2, p.size());
    if (p[i] != '[') return i + 1;
    std::size_t j = i + 1;
    if (j < p.size() && p[j] == '^') ++j;
    if (j < p.size() && p[j] == ']') ++j;
    while (j < p.size() && p[j] != ']') j += p[j] == '\\' ? 2 : 1;
    return std::min(j + 1, p.size());
  };
  // The closing parenthesis of each group.
  std::unordered_map<std::size_t, std::size_t> close_of;
  {
    std::vector<std::size_t> open;
    // Walks item by item so that escaped parentheses and those in a class are passed over: in
    // (a[)]) the group closes at 5.
    for (std::size_t i = 0; i < p.size(); i = item_end(i)) {
      if (p[i] == '(') open.push_back(i);
      if (p[i] == ')' && !open.empty()) {
        close_of[open.back()] = i;
        open.pop_back();
      }
    }
  }
  // Per open group: whether it starts where the whole pattern starts and ends
  // where it ends (nothing can be matched before or after it).
  struct Level {
    bool at_start;
    bool at_end;
  };
  std::vector<Level> levels{{true, true}};
  // Whether position j (just after an item of the current level) is an end of
  // the whole pattern: the end, or a '|' or ')' of a level that ends it.
  auto ends_pattern = [&](std::size_t j) {
    return (j == p.size() || p[j] == '|' || p[j] == ')') && levels.back().at_end;
  };

  std::string out;
  out.reserve(p.size());
  bool branch_start = true;      // nothing matched yet in the current branch
  bool after_word_char = false;  // the last item was a literal word character
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size() && p[i + 1] == 'b') {
      const std::size_t next = i + 2;
      // A quantifier after the first character could let it match nothing, as in \bf?oo, so such a
      // \b stays.
      const bool opens = branch_start && levels.back().at_start && next < p.size() &&
                         is_word(p[next]) && !(next + 1 < p.size() && is_quantifier(p[next + 1]));
      // The item before has to be a literal word character; after \w or o+ the \b stays as it is.
      const bool closes = after_word_char && ends_pattern(next);
      out += opens ? "(?:\\A|\\W)" : closes ? "(?:\\W|\\Z)" : "\\b";
      after_word_char = false;
      i = next;
      continue;
    }
    if (c == '(') {
      std::size_t j = i + 1;  // past the (?...) prefix
      if (j < p.size() && p[j] == '?') {
        if (j + 1 < p.size() && p[j + 1] == ':') {
          j += 2;
        } else if (j + 1 < p.size() && (p[j + 1] == '<' || p[j + 1] == 'P')) {
          // When find() gives npos, min() turns it into the last index and j lands on the end of
          // the pattern.
          j = std::min(p.find('>', j), p.size() - 1) + 1;
        } else {
          j = std::min(p.find_first_of(":)", j), p.size() - 1) + 1;
        }
      }
      const auto close = close_of.find(i);
      // A repeated group is at no edge: its later rounds follow its earlier ones.
      Level level{false, false};
      if (close != close_of.end()) {
        const std::size_t after = close->second + 1;
        if (!(after < p.size() && is_quantifier(p[after]))) {
          // Worked out against the enclosing level, before the new one is pushed. In
          // (?:\bfoo|bar\b) the group spans the pattern, so both \b are rewritten.
          level = {branch_start && levels.back().at_start, ends_pattern(after)};
        }
      }
      // A flags-only group such as (?i) holds nothing and leaves the branch as it was.
      if (j > i && p[j - 1] == ')') {
        // No level is pushed, since the closing parenthesis is consumed here as well.
        out.append(p.substr(i, j - i));
        i = j;
        continue;
      }
      levels.push_back(level);
      out.append(p.substr(i, j - i));
      i = j;
      branch_start = true;
      after_word_char = false;
      continue;
    }
    if (c == ')') {
      // The base level stays even if a ) has no partner, so levels.back() is valid throughout.
      if (levels.size() > 1) levels.pop_back();
      out += c;
      ++i;
      // What the group ended with is not tracked, so the \b in (foo)\b stays.
      branch_start = after_word_char = false;
      continue;
    }
    const std::size_t end = item_end(i);
    out.append(p.substr(i, end - i));
    i = end;
    // Any item but | ends the branch start: in ^\bfoo the \b stays because ^ has come first.
    branch_start = c == '|';
    after_word_char = c != '\\' && c != '[' && is_word(c);
  }
  return out;
}

}  // namespace bastrel::base
