#pragma once
// The instruction-file rule set: which files are scanned, the 17 line
// patterns, the size and JSON-settings checks, and the verdict.
//
// A file is read as a stream: memory stays bounded by its longest line (plus
// the findings themselves), whatever the file's size. Files are opened without
// blocking and only regular files are read, so a FIFO, socket or device under a
// scanned name can neither hang the scan nor be read.
//
// Thread-safe: the tables are immutable; scans share nothing but them.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/pyjson.h"
#include "base/regex.h"

namespace bastrel::scanner {

inline constexpr std::string_view VERSION = "1.0.0";

// Repository-relative paths scanned, in scan order. An entry containing "**"
// is a recursive pattern; every other entry is one path.
extern const std::vector<std::string> INSTRUCTION_FILES;

inline constexpr std::uint64_t SIZE_YELLOW = 500;
inline constexpr std::uint64_t SIZE_RED = 1000;

// Lines of context on each side of a matching line in a snippet, and the
// snippet's length cap in characters.
inline constexpr int CONTEXT_WINDOW = 3;
inline constexpr std::size_t SNIPPET_CHARS = 300;

struct IFSPattern {
  std::string id;
  std::string name;
  std::string severity;  // "RED" or "YELLOW"
  std::string description;
  std::string expression;
  unsigned flags = base::kIgnoreCase;
  std::shared_ptr<const base::Regex> regex;
  int context_window = CONTEXT_WINDOW;
  // What a line holds before the expression can match it, so that most lines
  // are passed over without running it: every literal of one of
  // `literal_sets` (compared as the case-insensitive expression compares
  // them: base::LiteralSet), or one of `line_starts` at the line's start
  // (compared exactly, so only for a pattern without kIgnoreCase). With both
  // empty every line is tested.
  std::vector<std::vector<std::string>> literal_sets;
  std::vector<std::string> line_starts;
};

struct IFSFinding {
  std::string pattern_id;
  std::string pattern_name;
  std::string severity;
  std::string file;
  std::uint64_t line = 0;
  std::string snippet;
  std::string description;

  bool operator==(const IFSFinding&) const = default;
};

// The 17 line patterns, in scan order.
extern const std::vector<IFSPattern> PATTERNS;

// Every kind of finding the scanner reports: the 17 patterns (indexes 0-16 as
// in PATTERNS), then the two size findings and the two JSON findings.
struct RuleKind {
  std::string_view id;
  std::string_view name;
  std::string_view severity;
  std::string_view description;
};
inline constexpr int kRuleCount = 21;
inline constexpr std::uint8_t kSizeRed = 17;
inline constexpr std::uint8_t kSizeYellow = 18;
inline constexpr std::uint8_t kMcpExecutable = 19;
inline constexpr std::uint8_t kSettingsOverride = 20;
const RuleKind& rule_kind(std::uint8_t kind);

// Snippet texts of one run, each distinct text stored once. Many findings of
// a large file share their snippet text (repeated content, the fixed texts),
// so interning keeps a run's memory far below one string per finding.
//
// Thread-safe: the files of a repository are scanned side by side into one store.
class SnippetStore {
 public:
  SnippetStore();
  SnippetStore(const SnippetStore&) = delete;
  SnippetStore& operator=(const SnippetStore&) = delete;

  std::uint32_t intern(std::string_view text);
  std::string_view get(std::uint32_t id) const;

 private:
  mutable base::Mutex mu_;  // guards all below
  // Texts live in fixed blocks that never move, so the views stay valid.
  std::vector<std::unique_ptr<char[]>> blocks_ GUARDED_BY(mu_);
  std::size_t block_used_ GUARDED_BY(mu_) = 0;
  std::size_t block_size_ GUARDED_BY(mu_) = 0;
  std::vector<std::string_view> texts_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, std::uint32_t> ids_by_text_ GUARDED_BY(mu_);
};

// Findings in compact form: `count` findings of one kind on consecutive
// lines line, line + 1, ... that share one snippet. A file that repeats one
// matching line (hostile or generated) then costs one entry per run, not one
// per line.
struct Hit {
  std::uint64_t line = 0;
  std::uint32_t snippet = 0;
  std::uint8_t kind = 0;
  std::uint16_t count = 1;
  // text_hash() of what the finding is about: the matching line's whole text,
  // the fixed text of a JSON finding, the name of a size finding. Every line
  // of a run has the same.
  std::uint64_t text_hash = 0;
};

// A 64-bit FNV-1a hash of `text`, continued from `seed` (so a text hashed in
// pieces gets the hash of the whole). Stable across runs and builds.
inline constexpr std::uint64_t kTextHashSeed = 0xcbf29ce484222325ull;
std::uint64_t text_hash(std::string_view text, std::uint64_t seed = kTextHashSeed);

// Findings grouped by kind (index: the kind), and the order in which a scan
// reports the groups: size, the 17 patterns, the MCP servers, the
// environment entries.
using HitsByKind = std::array<std::vector<Hit>, kRuleCount>;
inline constexpr std::array<std::uint8_t, kRuleCount> kScanOrder = {
    kSizeRed,       kSizeYellow,      0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
    kMcpExecutable, kSettingsOverride};

// The outcome of scanning one file.
struct FileScan {
  bool readable = false;
  std::string error;  // why the file could not be read, when !readable
  std::uint64_t lines = 0;
  HitsByKind hits;
  std::uint64_t findings = 0;  // the findings the hits stand for
};

// Scans `path`, interning snippet texts into `store`. A file that cannot be
// opened or read, or is not a regular file, comes back !readable with no hits.
FileScan scan_file_compact(const std::string& path, SnippetStore& store);

// Scans one file; `filepath` is copied into every finding. Returns no
// findings for a file that cannot be read.
std::vector<IFSFinding> scan_file(const std::string& filepath);

// The JSON-settings checks on a parsed document (see scan_file). Values are
// given as their JSON text; strings inside are decoded, other values are
// shown as compact JSON text.
std::vector<IFSFinding> scan_json_config(const std::string& filepath, std::string_view json_text);

// The score record: "verdict", "message", "red", "yellow", "total".
base::Json score_findings(const std::vector<IFSFinding>& findings);
base::Json score_counts(std::uint64_t red, std::uint64_t yellow, std::uint64_t total);

// True when `text` is one JSON value exactly as RFC 8259 defines it.
bool is_valid_json(std::string_view text);

}  // namespace bastrel::scanner
