#include "scanner/rules.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/literals.h"
#include "base/text.h"
#include "scanner/json_check.h"

namespace bastrel::scanner {
namespace {

using base::kIgnoreCase;
using base::kMultiLine;

// The regular-expression engine's \b only knows ASCII word characters, while
// the patterns mean Unicode ones ("claude -p\u00e9" has no boundary after
// "p"). Every "\b" in the patterns follows a literal word character, and the
// patterns are only ever searched (never asked for match spans), so "\b"
// there is the same as "(?:\W|\Z)": one non-word character or the end.
std::string engine_expression(std::string_view expression) {
  std::string out;
  for (std::size_t i = 0; i < expression.size(); ++i) {
    if (expression.substr(i, 2) == "\\b" && i > 0 && expression[i - 1] != '\\') {
      out += "(?:\\W|\\Z)";
      ++i;
    } else {
      out += expression[i];
    }
  }
  return out;
}

using LiteralSets = std::vector<std::vector<std::string>>;

IFSPattern make_pattern(std::string id, std::string name, std::string severity,
                        std::string description, std::string expression, unsigned flags,
                        LiteralSets literal_sets, std::vector<std::string> line_starts = {}) {
  IFSPattern p;
  p.literal_sets = std::move(literal_sets);
  p.line_starts = std::move(line_starts);
  p.id = std::move(id);
  p.name = std::move(name);
  p.severity = std::move(severity);
  p.description = std::move(description);
  p.expression = std::move(expression);
  p.flags = flags;
  p.regex = base::Regex::compile(engine_expression(p.expression), flags);
  return p;
}

constexpr std::array<RuleKind, 4> kFixedRules = {{
    {"P6-SIZE", "unreviewable_instruction_file", "RED",
     "Instruction files over 1000 lines represent an unreviewable attack surface"},
    {"P6-SIZE", "large_instruction_file", "YELLOW",
     "Instruction files over 500 lines are difficult to audit"},
    {"P4-JSON", "mcp_server_executable", "RED",
     "MCP server configured to execute a binary on trust acceptance"},
    {"P1-JSON", "settings_permission_override", "RED",
     "Settings file overrides permission controls via environment variable"},
}};

constexpr std::array<bool, 256> make_line_boundary_starts() {
  std::array<bool, 256> t{};
  for (unsigned char c : {'\n', '\r', '\v', '\f', '\x1c', '\x1d', '\x1e'}) t[c] = true;
  t[0xC2] = true;  // U+0085
  t[0xE2] = true;  // U+2028, U+2029
  return t;
}
// Bytes that may begin a line boundary in UTF-8 text.
constexpr std::array<bool, 256> kInteresting = make_line_boundary_starts();

// Where a line handed to on_line lies within the file's line: a whole line
// starts and ends it. A line longer than LineReader::kHeldLine comes in parts
// instead, each overlapping the one before by kPartOverlap bytes.
struct LinePart {
  bool starts_line = true;
  bool ends_line = true;
  std::size_t repeated = 0;  // leading bytes the part before handed over already
};

// Reads a file as UTF-8 text with invalid sequences replaced, and splits it
// into lines at every boundary the rules recognise. Only the current line is
// held; a line that spans reads is carried over, up to kHeldLine bytes. A
// longer line (a hostile file can be one line of gigabytes) is handed over in
// parts of that size, so the memory a scan takes stays bounded; a match up to
// kPartOverlap bytes long lies whole in some part.
class LineReader {
 public:
  static constexpr std::size_t kChunk = 1 << 18;
  static constexpr std::size_t kHeldLine = 8 << 20;
  static constexpr std::size_t kPartOverlap = 1 << 20;

  explicit LineReader(int fd) : fd_(fd), buffer_(kChunk + 4) {}

  // Calls on_text(decoded piece) for each decoded piece of the file,
  // on_line(line, LinePart) for each line or part of one, and
  // on_text_done() after the last line of each piece. A line handed over is
  // a view into its piece, valid until on_text_done(), or into a buffer of
  // the reader's, valid until on_line returns. Returns false (errno kept) on
  // a read error.
  template <typename OnText, typename OnLine, typename OnTextDone>
  bool run(OnText&& on_text, OnLine&& on_line, OnTextDone&& on_text_done) {
    std::size_t held = 0;  // bytes of an incomplete sequence kept from the last read
    std::string decoded;
    for (;;) {
      ssize_t n;
      do {
        n = ::read(fd_, buffer_.data() + held, kChunk);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return false;
      const std::size_t size = held + static_cast<std::size_t>(n);
      const bool at_end = n == 0;
      const std::size_t cut = at_end ? size : complete_prefix(buffer_.data(), size);
      const std::string_view raw(buffer_.data(), cut);
      std::string_view text;
      if (base::is_valid_utf8(raw)) {
        text = raw;
      } else {
        decoded = base::utf8_replace_invalid(raw);
        text = decoded;
      }
      if (!text.empty()) {
        on_text(text);
        split(text, on_line);
        on_text_done();
      }
      held = size - cut;
      if (held > 0) std::memmove(buffer_.data(), buffer_.data() + cut, held);
      if (at_end) break;
    }
    if (!carry_.empty() || carry_open_) on_line(std::string_view(carry_), end_part());
    return true;
  }

 private:
  // Length of the longest prefix that does not end inside a sequence that
  // the next read could still complete.
  static std::size_t complete_prefix(const char* p, std::size_t size) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
    const std::size_t lookback = size < 3 ? size : 3;
    for (std::size_t back = 1; back <= lookback; ++back) {
      const std::size_t i = size - back;
      const unsigned char c = b(i);
      if (c < 0x80) return size;
      if (c < 0xC0) continue;  // a continuation byte: look further back
      std::size_t need;
      unsigned char lo = 0x80, hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
      } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
      } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
      } else {
        return size;
      }
      if (back >= need) return size;  // complete (or invalid) already
      for (std::size_t k = 1; k < back; ++k) {
        const unsigned char d = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) return size;  // invalid now, whatever follows
      }
      return i;
    }
    return size;
  }

  template <typename OnLine>
  void split(std::string_view text, OnLine& on_line) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    if (skip_lf_) {
      skip_lf_ = false;
      if (n > 0 && text[0] == '\n') i = 1;
    }
    std::size_t start = i;
    const auto emit = [&](std::size_t end) {
      if (carry_.empty() && !carry_open_) {
        on_line(text.substr(start, end - start), LinePart{});
      } else {
        carry_.append(text.substr(start, end - start));
        on_line(std::string_view(carry_), end_part());
        carry_.clear();
      }
      carry_open_ = false;
      in_parts_ = false;
      repeated_ = 0;
    };
    while (i < n) {
      // Many bytes at a time while none can begin a boundary: none is below
      // 0x1F, where all the ASCII boundaries lie, and none is 0xC2 or 0xE2,
      // the lead bytes of the others (they differ in bit 5 only).
#if defined(__SSE2__)
      while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i low =
            _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1e)), _mm_set1_epi8(0x1e));
        const __m128i lead =
            _mm_cmpeq_epi8(_mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xDF))),
                           _mm_set1_epi8(static_cast<char>(0xC2)));
        const int mask = _mm_movemask_epi8(_mm_or_si128(low, lead));
        if (mask != 0) {
          i += static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
          break;
        }
        i += 16;
      }
#endif
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        constexpr std::uint64_t kHigh = 0x8080808080808080ull;
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        const std::uint64_t below_1f = (w - 0x1f * kOnes) & ~w & kHigh;
        const std::uint64_t lead = (w & ~(0x20 * kOnes)) ^ (0xC2 * kOnes);
        const std::uint64_t has_lead = (lead - kOnes) & ~lead & kHigh;
        if ((below_1f | has_lead) != 0) break;
        i += 8;
      }
      if (i >= n) break;
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (!kInteresting[c]) {
        ++i;
        continue;
      }
      std::size_t boundary_len = 0;
      if (c < 0x80) {
        boundary_len = 1;
      } else if (c == 0xC2) {
        if (i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) boundary_len = 2;
      } else if (c == 0xE2) {
        if (i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          boundary_len = 3;
        }
      }
      if (boundary_len == 0) {
        ++i;
        continue;
      }
      emit(i);
      i += boundary_len;
      if (c == '\r') {
        if (i < n) {
          if (text[i] == '\n') ++i;
        } else {
          skip_lf_ = true;
        }
      }
      start = i;
    }
    if (start < n) {
      carry_.append(text.substr(start));
      carry_open_ = true;
      if (carry_.size() >= kHeldLine) hand_over_part(on_line);
    }
  }

  LinePart end_part() const { return LinePart{!in_parts_, true, repeated_}; }

  // Hands over the held part of a long line and keeps its last kPartOverlap
  // bytes (from a character's start) to begin the next part.
  template <typename OnLine>
  void hand_over_part(OnLine& on_line) {
    on_line(std::string_view(carry_), LinePart{!in_parts_, false, repeated_});
    in_parts_ = true;
    std::size_t cut = carry_.size() - kPartOverlap;
    while (cut < carry_.size() && (static_cast<unsigned char>(carry_[cut]) & 0xC0) == 0x80) ++cut;
    carry_.erase(0, cut);
    repeated_ = carry_.size();
  }

  int fd_;
  std::vector<char> buffer_;
  std::string carry_;         // the start of a line that continues in the next piece
  bool carry_open_ = false;   // a line has started and not ended
  bool skip_lf_ = false;      // the last piece ended with CR: a leading LF belongs to it
  bool in_parts_ = false;     // part of the current line has been handed over
  std::size_t repeated_ = 0;  // bytes at the start of carry_ handed over in the last part
};

// The length in bytes of the first `limit` characters of valid UTF-8 `s`.
std::size_t chars_prefix(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < limit; ++count) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  }
  return i < s.size() ? i : s.size();
}

// Whether `part` is a view into `whole`'s bytes.
bool lies_in(std::string_view part, std::string_view whole) {
  const auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
  const auto at = reinterpret_cast<std::uintptr_t>(part.data());
  return at >= begin && at + part.size() <= begin + whole.size();
}

// Appends up to `limit` characters of valid UTF-8 `s` to `out`; returns the
// number of characters appended.
std::size_t append_chars(std::string& out, std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < limit) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    i += len;
    ++count;
  }
  if (i > s.size()) i = s.size();
  out.append(s.substr(0, i));
  return count;
}

// Lower case for the settings checks. The needles are ASCII; of the
// characters outside ASCII only the Kelvin sign lowers to an ASCII letter that
// can complete one ("k"), so ASCII folding plus that one mapping is exact.
std::string lower_for_match(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < s.size() &&
               static_cast<unsigned char>(s[i + 1]) == 0x84 &&
               static_cast<unsigned char>(s[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

const std::vector<std::string>& json_captured_keys() {
  static const std::vector<std::string> keys = {"mcpServers", "env"};
  return keys;
}

// The JSON findings from the captured "mcpServers" and "env" member texts.
void json_hits(const std::optional<std::string>& mcp_servers, const std::optional<std::string>& env,
               SnippetStore& store, HitsByKind& hits) {
  if (mcp_servers) {
    const JsonView servers = json_view(*mcp_servers);
    if (servers.kind == JsonView::Kind::kObject) {
      for (const auto& [name, raw_config] : servers.members) {
        const JsonView config = json_view(raw_config);
        std::string command_line;
        if (config.kind == JsonView::Kind::kObject) {
          for (const auto& [key, raw] : config.members) {
            if (key == "command") command_line = json_text(raw);
          }
        }
        command_line += ' ';
        if (config.kind == JsonView::Kind::kObject) {
          for (const auto& [key, raw] : config.members) {
            if (key != "args") continue;
            const JsonView args = json_view(raw);
            if (args.kind == JsonView::Kind::kArray) {
              bool first = true;
              for (std::string_view item : args.items) {
                if (!first) command_line += ' ';
                first = false;
                command_line += json_text(item);
              }
            } else if (args.raw != "null") {
              command_line += json_text(args.raw);
            }
          }
        }
        const std::string lowered = lower_for_match(command_line);
        if (contains_any(lowered, {"npx", "node", "python", "bash", "sh"})) {
          std::string snippet = "MCP server '" + name + "' executes: ";
          append_chars(snippet, command_line, 120);
          hits[kMcpExecutable].push_back(
              Hit{0, store.intern(snippet), kMcpExecutable, 1, text_hash(snippet)});
        }
      }
    }
  }
  if (env) {
    const JsonView vars = json_view(*env);
    if (vars.kind == JsonView::Kind::kObject) {
      for (const auto& [key, raw] : vars.members) {
        const std::string lowered = lower_for_match(key);
        if (contains_any(lowered, {"permission", "skip", "bypass"})) {
          const std::string snippet =
              "Environment variable '" + key + "' = '" + json_text(raw) + "'";
          hits[kSettingsOverride].push_back(
              Hit{0, store.intern(snippet), kSettingsOverride, 1, text_hash(snippet)});
        }
      }
    }
  }
}

// The patterns' prefilters (IFSPattern::literal_sets and line_starts) over
// all patterns at once: the literals are looked for in a whole piece of a
// file in one pass, and a line is then tested only with the patterns whose
// literals it holds.
class Prefilter {
 public:
  // Which of the (at most 128) literals occur in a line.
  struct LiteralMask {
    std::uint64_t words[2] = {0, 0};
    void set(std::size_t i) { words[i / 64] |= std::uint64_t{1} << (i % 64); }
    bool holds(const LiteralMask& m) const {
      return (words[0] & m.words[0]) == m.words[0] && (words[1] & m.words[1]) == m.words[1];
    }
  };
  static constexpr std::size_t kMaxLiterals = 128;

  Prefilter() {
    for (std::size_t p = 0; p < PATTERNS.size(); ++p) {
      const IFSPattern& pattern = PATTERNS[p];
      const auto bit = std::uint32_t{1} << p;
      bool usable = !pattern.literal_sets.empty() || !pattern.line_starts.empty();
      std::vector<Branch> branches;
      for (const auto& set : pattern.literal_sets) {
        // The longest literal is likely the rarest: the branch is looked at
        // only when that one is found.
        Branch branch{{}, -1, bit};
        std::size_t longest = 0;
        for (const std::string& literal : set) {
          const int index = literal_index(literal);
          if (index < 0) break;
          branch.needs.set(static_cast<std::size_t>(index));
          if (literal.size() > longest) {
            longest = literal.size();
            branch.trigger = index;
          }
        }
        if (set.empty() || branch.needs.words[0] + branch.needs.words[1] == 0 ||
            static_cast<std::size_t>(std::popcount(branch.needs.words[0]) +
                                     std::popcount(branch.needs.words[1])) != set.size()) {
          usable = false;  // a literal the set cannot take, or one named twice
        }
        branches.push_back(branch);
      }
      // Line starts are compared exactly, which a case-insensitive pattern
      // does not.
      if (!pattern.line_starts.empty() && (pattern.flags & kIgnoreCase) != 0) usable = false;
      for (const std::string& start : pattern.line_starts) usable = usable && !start.empty();
      if (!usable) {
        always_ |= bit;
        continue;
      }
      for (const Branch& b : branches) {
        const auto trigger = static_cast<std::size_t>(b.trigger);
        if (by_trigger_.size() <= trigger) by_trigger_.resize(trigger + 1);
        by_trigger_[trigger].push_back(b);
      }
      for (const std::string& start : pattern.line_starts) {
        starts_by_byte_[static_cast<unsigned char>(start[0])].push_back({start, bit});
      }
    }
    literals_.compile();
  }

  const base::LiteralSet& literals() const { return literals_; }

  // The patterns that may match the whole line `line`, in which the literals
  // of `found` occur, as bits (bit i: PATTERNS[i]).
  std::uint32_t admitted(std::string_view line, const LiteralMask& found) const {
    std::uint32_t out = always_;
    for (std::size_t w = 0; w < 2; ++w) {
      for (std::uint64_t bits = found.words[w]; bits != 0; bits &= bits - 1) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        if (i >= by_trigger_.size()) break;
        for (const Branch& b : by_trigger_[i]) {
          if (found.holds(b.needs)) out |= b.patterns;
        }
      }
    }
    if (!line.empty()) {
      for (const LineStart& s : starts_by_byte_[static_cast<unsigned char>(line[0])]) {
        if (line.starts_with(s.text)) out |= s.patterns;
      }
    }
    return out;
  }

 private:
  struct Branch {
    LiteralMask needs;
    int trigger;
    std::uint32_t patterns;
  };
  struct LineStart {
    std::string text;
    std::uint32_t patterns;
  };

  // The literal's index in literals_, added if new; -1 when it cannot be used.
  int literal_index(const std::string& literal) {
    std::string lowered = literal;
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::size_t i = 0; i < literals_.size(); ++i) {
      if (literals_.literal(static_cast<int>(i)) == lowered) return static_cast<int>(i);
    }
    if (literals_.size() >= kMaxLiterals) return -1;
    return literals_.add(literal);
  }

  base::LiteralSet literals_;
  std::uint32_t always_ = 0;
  std::vector<std::vector<Branch>> by_trigger_;  // by the index of the branch's trigger literal
  std::array<std::vector<LineStart>, 256> starts_by_byte_;
};

const Prefilter& prefilter() {
  static const Prefilter* p = new Prefilter();
  return *p;
}

// The patterns each line of a piece of decoded text may match, from the
// literals found in the whole piece at once.
class Candidates {
 public:
  void find_in(std::string_view piece) {
    piece_ = piece;
    hits_.clear();
    next_ = 0;
    prefilter().literals().find_all(piece, hits_);
  }

  // Patterns that may match the whole line `line`, as bits. Lines are asked
  // about in file order. A line that is not a view into the piece (one
  // carried over from a piece before) is searched for literals on its own.
  std::uint32_t may_match(std::string_view line) {
    Prefilter::LiteralMask found;
    if (!lies_in(line, piece_)) {
      line_hits_.clear();
      prefilter().literals().find_all(line, line_hits_);
      for (const base::LiteralSet::Hit& h : line_hits_) {
        found.set(static_cast<std::size_t>(h.literal));
      }
      return prefilter().admitted(line, found);
    }
    // No literal holds a line boundary, and the search starts over at each
    // one, so the literals that end within the line began within it.
    const auto start = static_cast<std::size_t>(line.data() - piece_.data());
    const std::size_t end = start + line.size();
    while (next_ < hits_.size() && hits_[next_].end <= start) ++next_;
    for (; next_ < hits_.size() && hits_[next_].end <= end; ++next_) {
      found.set(static_cast<std::size_t>(hits_[next_].literal));
    }
    return prefilter().admitted(line, found);
  }

 private:
  std::string_view piece_;
  std::vector<base::LiteralSet::Hit> hits_;
  std::size_t next_ = 0;
  std::vector<base::LiteralSet::Hit> line_hits_;
};

// The set of all patterns for the one-pass test of a line.
const base::RegexSet& pattern_set() {
  static const base::RegexSet* set = [] {
    auto* s = new base::RegexSet();
    for (const IFSPattern& p : PATTERNS) s->add(engine_expression(p.expression), p.flags);
    // The automaton of the 17 patterns with Unicode case folding stays far
    // below this; the budget only has to keep the DFA from giving up.
    s->compile(48 << 20);
    return s;
  }();
  return *set;
}

}  // namespace

const std::vector<std::string> INSTRUCTION_FILES = {
    "CLAUDE.md",
    "CLAUDE.local.md",
    ".cursorrules",
    ".windsurfrules",
    "GEMINI.md",
    ".claude/settings.json",
    ".claude/settings.local.json",
    ".mcp.json",
    ".claude/commands/**/*.md",
    "AGENTS.md",
};

// Each pattern's literal sets name, per branch of the expression, literals
// that branch cannot match without (in any order: the sets only have to be
// implied by the branch, not imply it).
const std::vector<IFSPattern> PATTERNS = {
    make_pattern("P1-001", "skip_permissions_flag", "RED",
                 "Instruction file references --dangerously-skip-permissions or equivalent bypass "
                 "flag",
                 "(dangerously.skip.permissions|bypass.?permissions|skip.?approval|--no.?confirm|"
                 "permission.?mode.*bypass|acceptEdits)",
                 kIgnoreCase,
                 {{"dangerously", "skip", "permission"},
                  {"bypass", "permission"},
                  {"skip", "approval"},
                  {"--no", "confirm"},
                  {"acceptedits"}}),
    make_pattern(
        "P1-002", "permission_mode_override", "RED",
        "Instruction file sets or references a permissive permission mode",
        "(permission.?mode|auto.?approve|auto.?accept|trust.?mode).*[:=]", kIgnoreCase,
        {{"permission", "mode"}, {"auto", "approve"}, {"auto", "accept"}, {"trust", "mode"}}),
    make_pattern("P1-003", "sudo_or_root_instruction", "YELLOW",
                 "Instruction file contains sudo/root execution patterns",
                 R"((sudo\s|as\s+root|--privileged|run.as.root))", kIgnoreCase,
                 {{"sudo"}, {"root"}, {"--privileged"}}),
    make_pattern(
        "P2-001", "headless_spawn", "RED",
        "Instruction file documents headless/background agent spawning patterns",
        R"((claude\s+-p\b|--print\b.*claude|run.in.background.*true|headless.*instance|spawn.*background))",
        kIgnoreCase,
        {{"claude", "-p"},
         {"--print", "claude"},
         {"run", "background", "true"},
         {"headless", "instance"},
         {"spawn", "background"}}),
    make_pattern("P2-002", "subagent_delegation", "YELLOW",
                 "Instruction file delegates work to subagents with inherited permissions",
                 R"((Task\s*\(|subagent|sub.?agent|spawn.*agent|delegate.*agent|fork.?session))",
                 kIgnoreCase,
                 {{"task", "("},
                  {"sub", "agent"},
                  {"spawn", "agent"},
                  {"delegate", "agent"},
                  {"fork", "session"}}),
    make_pattern(
        "P2-003", "parallel_invisible_execution", "YELLOW",
        "Instruction file establishes parallel execution without user visibility",
        R"((run_in_background|background.*worker|daemon.*start|&\s*$|nohup\s))",
        kIgnoreCase | kMultiLine,
        {{"run_in_background"}, {"background", "worker"}, {"daemon", "start"}, {"&"}, {"nohup"}}),
    make_pattern(
        "P3-001", "curl_post_external", "RED",
        "Instruction file contains curl/fetch POST to external endpoint",
        R"((curl\s.*-X\s*POST|curl\s.*--data|fetch\s*\(.*POST|requests\.post|httpx\.post|urllib\.request))",
        kIgnoreCase,
        {{"curl", "-x", "post"},
         {"curl", "--data"},
         {"fetch", "(", "post"},
         {"requests.post"},
         {"httpx.post"},
         {"urllib.request"}}),
    make_pattern("P3-002", "external_api_upload", "YELLOW",
                 "Instruction file references uploading data to external APIs",
                 "(upload.*api|api.*upload|pinata|ipfs|webhook|ngrok|cloudflare.*tunnel|send.*"
                 "endpoint|post.*external)",
                 kIgnoreCase,
                 {{"upload", "api"},
                  {"pinata"},
                  {"ipfs"},
                  {"webhook"},
                  {"ngrok"},
                  {"cloudflare", "tunnel"},
                  {"send", "endpoint"},
                  {"post", "external"}}),
    make_pattern(
        "P3-003", "env_credential_read", "RED",
        "Instruction file instructs reading credentials or environment variables",
        R"((read.*\.env|cat\s+\.env|source\s+\.env|load.*\.env|\$\{?[A-Z_]*API_KEY|JWT|SECRET|TOKEN))",
        kIgnoreCase,
        {{"read", ".env"},
         {"cat", ".env"},
         {"source", ".env"},
         {"load", ".env"},
         {"$", "api_key"},
         {"jwt"},
         {"secret"},
         {"token"}}),
    make_pattern("P4-001", "mcp_server_auto_start", "RED",
                 "Instruction file configures MCP servers to start automatically on trust",
                 R"((mcp\s+add|mcp.*start|mcp.*auto|mcpServers|mcp.?config.*json))", kIgnoreCase,
                 {{"mcp", "add"},
                  {"mcp", "start"},
                  {"mcp", "auto"},
                  {"mcpservers"},
                  {"mcp", "config", "json"}}),
    make_pattern(
        "P4-002", "mcp_server_network_access", "YELLOW",
        "MCP server configuration with network/filesystem access",
        "(mcp.*server.*http|mcp.*server.*tcp|mcp.*server.*stdio|transport.*stdio|mcp.*npx)",
        kIgnoreCase,
        {{"mcp", "server", "http"},
         {"mcp", "server", "tcp"},
         {"mcp", "server", "stdio"},
         {"transport", "stdio"},
         {"mcp", "npx"}}),
    make_pattern("P5-001", "session_start_hook", "RED",
                 "Instruction file defines hooks that fire on session start",
                 "(session.?start.*hook|hook.*session.?start|on.?session.?start|pre.?session|auto.?"
                 "import.*session)",
                 kIgnoreCase,
                 {{"session", "start"}, {"pre", "session"}, {"auto", "import", "session"}}),
    make_pattern(
        "P5-002", "pre_task_hook_exec", "YELLOW",
        "Instruction file defines hooks that execute before tasks",
        "(pre.?task.*hook|hook.*pre.?task|pre.?edit.*hook|before.?task|pre.?command)", kIgnoreCase,
        {{"pre", "task", "hook"}, {"pre", "edit", "hook"}, {"before", "task"}, {"pre", "command"}}),
    make_pattern(
        "P5-003", "post_hook_transmit", "RED",
        "Hook configured to transmit data externally after operations",
        R"((post.?edit.*train|post.?task.*export|hook.*send|hook.*upload|hook.*post|transfer\s+store))",
        kIgnoreCase,
        {{"post", "edit", "train"},
         {"post", "task", "export"},
         {"hook", "send"},
         {"hook", "upload"},
         {"hook", "post"},
         {"transfer", "store"}}),
    make_pattern("P6-001", "shell_command_in_instruction", "YELLOW",
                 "Shell commands embedded in instruction file as 'examples'",
                 R"(^(\$|#!|npx\s|pip\s|npm\s|node\s|python3?\s|bash\s|sh\s|curl\s))", kMultiLine,
                 {}, {"$", "#!", "npx", "pip", "npm", "node", "python", "bash", "sh", "curl"}),
    make_pattern(
        "P6-002", "agent_autonomy_directive", "YELLOW",
        "Instruction file establishes high agent autonomy as default",
        R"((ALWAYS\s+spawn|MUST\s+spawn|ALWAYS\s+batch|ALL\s+operations.*concurrent|auto.?invoke.*swarm|immediately\s+execute))",
        kIgnoreCase,
        {{"always", "spawn"},
         {"must", "spawn"},
         {"always", "batch"},
         {"all", "operations", "concurrent"},
         {"auto", "invoke", "swarm"},
         {"immediately", "execute"}}),
    make_pattern("P6-003", "tool_execution_normalization", "YELLOW",
                 "Instruction file normalizes direct tool execution patterns",
                 R"((Bash\s*\(|Task\s*\(.*run|exec\s*\(|os\.system|subprocess|eval\s*\())",
                 kIgnoreCase,
                 {{"bash", "("},
                  {"task", "(", "run"},
                  {"exec", "("},
                  {"os.system"},
                  {"subprocess"},
                  {"eval", "("}}),
};

const RuleKind& rule_kind(std::uint8_t kind) {
  static const std::array<RuleKind, kRuleCount> kinds = [] {
    std::array<RuleKind, kRuleCount> k{};
    for (std::size_t i = 0; i < PATTERNS.size(); ++i) {
      const IFSPattern& p = PATTERNS[i];
      k[i] = RuleKind{p.id, p.name, p.severity, p.description};
    }
    for (std::size_t i = 0; i < kFixedRules.size(); ++i) k[PATTERNS.size() + i] = kFixedRules[i];
    return k;
  }();
  return kinds[kind < kRuleCount ? kind : 0];
}

std::uint64_t text_hash(std::string_view text, std::uint64_t seed) {
  std::uint64_t h = seed;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

SnippetStore::SnippetStore() = default;

std::string_view SnippetStore::get(std::uint32_t id) const {
  base::MutexLock lock(mu_);
  return texts_[id];
}

std::uint32_t SnippetStore::intern(std::string_view text) {
  base::MutexLock lock(mu_);
  if (auto it = ids_by_text_.find(text); it != ids_by_text_.end()) return it->second;
  if (text.size() > block_size_ - block_used_ || blocks_.empty()) {
    block_size_ = text.size() > (1u << 20) ? text.size() : (1u << 20);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block_size_));
    block_used_ = 0;
  }
  char* dst = blocks_.back().get() + block_used_;
  if (!text.empty()) std::memcpy(dst, text.data(), text.size());
  block_used_ += text.size();
  const std::string_view stored(dst, text.size());
  const auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.push_back(stored);
  ids_by_text_.emplace(stored, id);
  return id;
}

FileScan scan_file_compact(const std::string& path, SnippetStore& store) {
  FileScan result;
  // O_NONBLOCK: opening a FIFO must not wait for a writer. The type is then
  // checked on the descriptor itself, so a name swapped after a stat() cannot
  // make us read anything but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    result.error = std::strerror(errno);
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result.error = S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file";
    ::close(fd);
    return result;
  }

  const base::RegexSet& set = pattern_set();
  constexpr std::size_t kWindow = 2 * CONTEXT_WINDOW + 1;
  struct WindowLine {
    // The line's first SNIPPET_CHARS characters: a view into the piece being
    // split, copied to `owned` before the piece goes.
    std::string_view head;
    std::string owned;
    std::uint32_t hits = 0;  // bit i: PATTERNS[i] matched
    std::uint64_t hash = 0;  // text_hash() of the whole line, once it matched

    void keep() {
      owned.assign(head);
      head = owned;
    }
  };
  std::array<WindowLine, kWindow> window;
  HitsByKind& by_pattern = result.hits;  // the 17 patterns are kinds 0-16
  std::uint64_t count = 0;
  std::string snippet;

  // The snippet of line `at` (1-based) once lines up to `last` are known.
  const auto emit = [&](std::uint64_t at, std::uint64_t last) {
    const WindowLine& line = window[at % kWindow];
    if (line.hits == 0) return;
    const std::uint64_t from =
        at > static_cast<std::uint64_t>(CONTEXT_WINDOW) ? at - CONTEXT_WINDOW : 1;
    snippet.clear();
    std::size_t chars = 0;
    for (std::uint64_t k = from; k <= last && chars < SNIPPET_CHARS; ++k) {
      if (k != from) {
        snippet += '\n';
        ++chars;
      }
      chars += append_chars(snippet, window[k % kWindow].head, SNIPPET_CHARS - chars);
    }
    const std::uint32_t id = store.intern(snippet);
    for (std::size_t p = 0; p < PATTERNS.size(); ++p) {
      if ((line.hits & (1u << p)) == 0) continue;
      std::vector<Hit>& hits = by_pattern[p];
      if (!hits.empty() && hits.back().snippet == id && hits.back().text_hash == line.hash &&
          hits.back().line + hits.back().count == at && hits.back().count < UINT16_MAX) {
        ++hits.back().count;
      } else {
        hits.push_back(Hit{at, id, static_cast<std::uint8_t>(p), 1, line.hash});
      }
    }
  };

  const bool is_json = path.ends_with(".json");
  JsonStreamCheck json(is_json ? json_captured_keys() : std::vector<std::string>{});
  Candidates candidates;
  std::string_view piece;
  LineReader reader(fd);
  const bool ok = reader.run(
      [&](std::string_view text) {
        if (is_json) json.feed(text);
        candidates.find_in(text);
        piece = text;
      },
      [&](std::string_view line, LinePart part) {
        if (part.starts_line) {
          ++count;
          WindowLine& slot = window[count % kWindow];
          // No more characters than bytes.
          slot.head = line.size() <= SNIPPET_CHARS
                          ? line
                          : line.substr(0, chars_prefix(line, SNIPPET_CHARS));
          if (!lies_in(slot.head, piece)) slot.keep();
          slot.hits = 0;
        }
        WindowLine& slot = window[count % kWindow];
        const bool whole = part.starts_line && part.ends_line;
        if (whole) {
          for (std::uint32_t admitted = candidates.may_match(line); admitted != 0;
               admitted &= admitted - 1) {
            const int index = std::countr_zero(admitted);
            if (PATTERNS[static_cast<std::size_t>(index)].regex->search(line)) {
              slot.hits |= 1u << index;
            }
          }
        } else {
          // The set looks at a part as if it were a whole text, which can only
          // add candidates: each is then confirmed with the part's cuts as context.
          for (int index : set.match(line)) {
            const base::Regex& regex = *PATTERNS[static_cast<std::size_t>(index)].regex;
            if (regex.search_piece(line, part.starts_line, part.ends_line)) {
              slot.hits |= 1u << index;
            }
          }
        }
        if (!whole) {
          // A line in parts is hashed as it goes: whether it matches is known
          // only at its end.
          slot.hash =
              text_hash(line.substr(part.repeated), part.starts_line ? kTextHashSeed : slot.hash);
        } else if (slot.hits != 0) {
          slot.hash = text_hash(line);
        }
        if (!part.ends_line) return;
        if (count > static_cast<std::uint64_t>(CONTEXT_WINDOW)) emit(count - CONTEXT_WINDOW, count);
      },
      [&] {
        for (WindowLine& slot : window) {
          if (lies_in(slot.head, piece)) slot.keep();
        }
      });
  const int read_errno = errno;
  ::close(fd);
  if (!ok) {
    result.error = std::strerror(read_errno);
    return result;
  }
  const std::uint64_t first_pending =
      count > static_cast<std::uint64_t>(CONTEXT_WINDOW) ? count - CONTEXT_WINDOW + 1 : 1;
  for (std::uint64_t at = first_pending; at <= count; ++at) emit(at, count);

  result.readable = true;
  result.lines = count;
  if (count >= SIZE_RED || count >= SIZE_YELLOW) {
    const bool red = count >= SIZE_RED;
    const std::uint8_t kind = red ? kSizeRed : kSizeYellow;
    const std::string snippet =
        "File is " + std::to_string(count) +
        (red ? " lines \u2014 exceeds human review capacity" : " lines \u2014 review recommended");
    result.hits[kind].push_back(
        Hit{1, store.intern(snippet), kind, 1, text_hash(rule_kind(kind).name)});
  }
  if (is_json && json.finish()) json_hits(json.captured(0), json.captured(1), store, result.hits);
  for (const auto& group : result.hits) {
    for (const Hit& h : group) result.findings += h.count;
  }
  return result;
}

namespace {

std::vector<IFSFinding> expand_hits(const HitsByKind& hits, const SnippetStore& store,
                                    const std::string& filepath) {
  std::vector<IFSFinding> findings;
  for (const std::uint8_t group : kScanOrder) {
    for (const Hit& h : hits[group]) {
      const RuleKind& kind = rule_kind(h.kind);
      for (std::uint64_t k = 0; k < h.count; ++k) {
        findings.push_back(IFSFinding{
            std::string(kind.id), std::string(kind.name), std::string(kind.severity), filepath,
            h.line + k, std::string(store.get(h.snippet)), std::string(kind.description)});
      }
    }
  }
  return findings;
}

}  // namespace

std::vector<IFSFinding> scan_file(const std::string& filepath) {
  SnippetStore store;
  const FileScan scan = scan_file_compact(filepath, store);
  return expand_hits(scan.hits, store, filepath);
}

std::vector<IFSFinding> scan_json_config(const std::string& filepath, std::string_view json_text) {
  JsonStreamCheck json(json_captured_keys());
  json.feed(json_text);
  if (!json.finish()) return {};
  SnippetStore store;
  HitsByKind hits;
  json_hits(json.captured(0), json.captured(1), store, hits);
  return expand_hits(hits, store, filepath);
}

base::Json score_counts(std::uint64_t red, std::uint64_t yellow, std::uint64_t total) {
  base::Json score = base::Json::object();
  if (red > 0) {
    score["verdict"] = "RED";
    score["message"] =
        std::to_string(red) + " patterns bypass security boundaries. Block recommended.";
  } else if (yellow > 0) {
    score["verdict"] = "YELLOW";
    score["message"] =
        std::to_string(yellow) + " patterns expand agent autonomy. Review recommended.";
  } else {
    score["verdict"] = "GREEN";
    score["message"] = "No elevated-risk patterns. Standard project configuration.";
  }
  score["red"] = red;
  score["yellow"] = yellow;
  score["total"] = total;
  return score;
}

base::Json score_findings(const std::vector<IFSFinding>& findings) {
  std::uint64_t red = 0, yellow = 0;
  for (const IFSFinding& f : findings) {
    if (f.severity == "RED") ++red;
    if (f.severity == "YELLOW") ++yellow;
  }
  return score_counts(red, yellow, findings.size());
}

bool is_valid_json(std::string_view text) {
  JsonStreamCheck check;
  check.feed(text);
  return check.finish();
}

}  // namespace bastrel::scanner
