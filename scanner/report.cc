/*
 * Turns a command-line target into a report: target_error() sorts out what the target is,
 * scan_repo() or scan_single_file() fills a ScanResult, and one of three writers puts it out as
 * plain text, JSON or SARIF. Results per file sit in parallel vectors that add_scan() extends
 * together, so one index means one file in each. Hits are stored as runs of lines, and the writers
 * expand a run into single findings as they go. The writers gather text in a buffer and pass it on
 * at about 64 KiB, so a long report does not build up in memory.
 */
#include "scanner/report.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "base/pyjson.h"
#include "base/text.h"
#include "base/version.h"

namespace bastrel::scanner {
namespace {

constexpr std::string_view kRule =
    "============================================================";  // 60 '='

void put(std::FILE* out, std::string_view s) { std::fwrite(s.data(), 1, s.size(), out); }

// A JSON string literal, pure ASCII, as Python's json.dumps writes it. Text
// that is not valid UTF-8 (paths) is written the way Python's surrogateescape
// decoding would leave it; a surrogate that a JSON escape put into a settings
// value is written as that surrogate.
void append_json_string(std::string& out, std::string_view s) {
  base::py_dump_string(out, s, {.ascii = true, .surrogates_are_code_units = true});
}

// Writes JSON in the indented layout of Python's json.dumps(indent=2),
// streaming: "," at line ends, ": " after keys, "[]" and "{}" when empty.
class JsonWriter {
 public:
  explicit JsonWriter(std::FILE* out) : out_(out) {}
  // Writes out what is still buffered, which write_json() and write_sarif() rely on: neither
  // flushes by itself, so the writer must be gone before the caller flushes the FILE. The FILE is
  // not closed.
  ~JsonWriter() { flush(); }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k) {
    item();
    append_json_string(buf_, k);
    buf_ += ": ";
    // Lets the value that follows skip item()'s separator, so it stays on the key's line.
    after_key_ = true;
  }
  void string(std::string_view v) {
    item();
    append_json_string(buf_, v);
    maybe_flush();
  }
  // Does not test the buffer size; the next string or closing bracket does.
  void number(std::uint64_t v) {
    item();
    buf_ += std::to_string(v);
  }
  void field(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }
  void field(std::string_view k, std::uint64_t v) {
    key(k);
    number(v);
  }
  void newline() { buf_ += '\n'; }
  void flush() {
    put(out_, buf_);
    buf_.clear();
  }

 private:
  // Called before each key, value and opening bracket. In {"a":1,"b":2} key a gets a line break
  // and two spaces, its value nothing because after_key_ is set, and key b a comma first. With no
  // container open nothing is written.
  void item() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (first_.empty()) return;
    buf_ += first_.back() ? "\n" : ",\n";
    first_.back() = false;
    buf_.append(2 * first_.size(), ' ');
  }
  void open(char bracket) {
    // The bracket is an item of the parent, so the separator is written before the new level is
    // pushed.
    item();
    buf_ += bracket;
    first_.push_back(true);
  }
  void close(char bracket) {
    const bool empty = first_.back();
    // Popped before the indent is worked out, so the closing bracket lines up with the line that
    // opened it.
    first_.pop_back();
    if (!empty) {
      buf_ += '\n';
      buf_.append(2 * first_.size(), ' ');
    }
    buf_ += bracket;
    maybe_flush();
  }
  void maybe_flush() {
    if (buf_.size() >= (1u << 16)) flush();
  }

  std::FILE* out_;
  std::string buf_;
  std::vector<bool> first_;  // per open container: no item written yet
  bool after_key_ = false;
};

std::string join_path(std::string_view root, std::string_view relative) {
  // With an empty root the added slash would turn a relative path into an absolute one.
  if (root.empty()) return normal_path(relative);
  std::string joined(root);
  joined += '/';
  joined += relative;
  return normal_path(joined);
}

// Follows links, so a link to a regular file counts, while a directory, a missing path or a
// dangling link does not.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Expands "<fixed>/**/*<suffix>" under `root`: pre-order walk, each
// directory's matches before its subdirectories, listing order kept,
// symbolic links to directories not followed, unreadable directories passed
// over. Returns paths relative to the root.
std::vector<std::string> expand_recursive(const std::string& root, std::string_view entry) {
  std::vector<std::string> found;
  const std::size_t star2 = entry.find("**");
  std::string_view fixed = entry.substr(0, star2);
  while (!fixed.empty() && fixed.back() == '/') fixed.remove_suffix(1);
  std::string_view last = entry.substr(star2 + 2);
  while (!last.empty() && last.front() == '/') last.remove_prefix(1);
  // The last component is "*" followed by a fixed ending.
  const std::string_view suffix = last.substr(last.find('*') + 1);

  // Directories still to be read, the next one at the back.
  std::vector<std::string> pending{std::string(fixed)};
  while (!pending.empty()) {
    const std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string dir_path = join_path(root, rel);
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) continue;
    std::vector<std::string> subdirs;
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Only the name is tested, so a directory called x.md is listed too; scan_repo() drops it
      // with is_regular().
      if (name.ends_with(suffix)) found.push_back(rel + "/" + std::string(name));
      bool is_dir = e->d_type == DT_DIR;
      // Some file systems do not report the entry type. The lookup then must not follow links, or
      // a link to a parent directory could make the walk go round.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                 S_ISDIR(st.st_mode);
      }
      if (is_dir) subdirs.push_back(rel + "/" + std::string(name));
    }
    ::closedir(dir);
    // Pushed in reverse because the back is taken first: for a and b listed in that order, all of
    // a's tree is read before b.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) pending.push_back(std::move(*it));
  }
  return found;
}

// Adds one entry to each of finding_paths, files_scanned and hits_by_file, for an unreadable file
// too. Readers use one index for finding_paths and hits_by_file, so the vectors must keep growing
// together.
void add_scan(ScanResult& result, std::string listed, const std::string& scan_path, FileScan scan) {
  if (!scan.readable) result.unreadable.emplace_back(scan_path, scan.error);
  result.finding_paths.push_back(scan_path);
  result.files_scanned.push_back(ScannedFile{std::move(listed), scan.lines, scan.findings});
  result.total += scan.findings;
  result.hits_by_file.push_back(std::move(scan.hits));
}

// Scans `paths` into `store`, on as many threads as there are cores (one for
// a single file); the scans come back in the order of `paths`.
std::vector<FileScan> scan_files(const std::vector<std::string>& paths, SnippetStore& store) {
  // Sized in advance, so each thread writes to its own element and the vector needs no lock. The
  // store is shared by all workers.
  std::vector<FileScan> scans(paths.size());
  const auto scan_one = [&](std::size_t i) {
    // An exception that left a thread function would end the whole program, so it becomes the
    // error text of an empty scan.
    try {
      scans[i] = scan_file_compact(paths[i], store);
    } catch (const std::exception& e) {
      scans[i] = FileScan{};
      scans[i].error = e.what();
    }
  };
  // hardware_concurrency() may return 0 when the number is unknown, hence the lower bound of 1.
  // With no paths the result is 0 and the plain loop below does nothing.
  const std::size_t threads =
      std::min<std::size_t>(paths.size(), std::max(1u, std::thread::hardware_concurrency()));
  if (threads <= 1) {
    for (std::size_t i = 0; i < paths.size(); ++i) scan_one(i);
    return scans;
  }
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        // Each index is handed out once, and a thread stops at its first index past the end: with
        // 3 files and 2 threads the counter finishes at 5.
        for (std::size_t i; (i = next.fetch_add(1)) < paths.size();) scan_one(i);
      });
    }
  }  // the workers join here
  return scans;
}

// Report order: RED first, then the rest; by pattern id within each; scan
// order among equals, which within one kind is file order, then line order.
std::vector<std::uint8_t> report_kind_order() {
  std::vector<std::uint8_t> kinds(kScanOrder.begin(), kScanOrder.end());
  // Stable, so that kinds with the same severity and id keep their kScanOrder positions, as the
  // order promised above needs.
  std::stable_sort(kinds.begin(), kinds.end(), [](std::uint8_t a, std::uint8_t b) {
    const RuleKind& ka = rule_kind(a);
    const RuleKind& kb = rule_kind(b);
    const bool ra = ka.severity == "RED";
    const bool rb = kb.severity == "RED";
    if (ra != rb) return ra;
    return ka.id < kb.id;
  });
  return kinds;
}

// Calls fn(path, kind, line, snippet) for every finding in scan order.
template <typename Fn>
void for_each_finding(const ScanResult& result, Fn&& fn) {
  for (std::size_t file = 0; file < result.hits_by_file.size(); ++file) {
    for (const std::uint8_t kind : kScanOrder) {
      for (const Hit& h : result.hits_by_file[file][kind]) {
        for (std::uint64_t k = 0; k < h.count; ++k) {
          fn(result.finding_paths[file], rule_kind(kind), h.line + k,
             result.snippets->get(h.snippet));
        }
      }
    }
  }
}

std::uint64_t count_severity(const ScanResult& result, std::string_view severity) {
  std::uint64_t n = 0;
  for (const HitsByKind& file : result.hits_by_file) {
    for (std::uint8_t kind = 0; kind < kRuleCount; ++kind) {
      if (rule_kind(kind).severity != severity) continue;
      // Adds findings, not hits: one hit with count 3 adds 3.
      for (const Hit& h : file[kind]) n += h.count;
    }
  }
  return n;
}

// A file path as a URI reference: unreserved characters and "/" as they
// are, everything else percent-encoded.
std::string uri_reference(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    // Without the cast a byte above 0x7F could be negative and index outside kHex. A space becomes
    // %20, and the two UTF-8 bytes of é become %C3%A9.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// One finding's identity within a log, line numbers left out: the rule, the
// file, and the text the finding is about.
std::uint64_t finding_key(const RuleKind& kind, std::string_view path, std::uint64_t text) {
  std::uint64_t h = text_hash(kind.id);
  // The zero byte keeps the parts apart: without it, id P1 with path 2x and id P12 with path x
  // would hash the same text. The length is given because a plain "\0" would make an empty view.
  h = text_hash(std::string_view("\0", 1), h);
  h = text_hash(path, h);
  h = text_hash(std::string_view("\0", 1), h);
  // Fed in from the lowest byte up by shifting, so the key does not depend on the machine's byte
  // order.
  for (int shift = 0; shift < 64; shift += 8) {
    const char byte = static_cast<char>((text >> shift) & 0xFF);
    h = text_hash(std::string_view(&byte, 1), h);
  }
  return h;
}

std::string fingerprint(std::uint64_t key, std::uint64_t occurrence) {
  // Sixteen hex digits and the ending zero. Key 0x2a with occurrence 1 gives 000000000000002a:1.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(key));
  return std::string(hex) + ":" + std::to_string(occurrence);
}

std::string_view sarif_level(std::string_view severity) {
  return severity == "RED" ? "error" : "warning";
}

}  // namespace

// print_report() passes rule severities here as well as the verdict. An unknown word gets no
// colour code.
std::string_view verdict_color(std::string_view verdict) {
  if (verdict == "RED") return "\x1b[91m";
  if (verdict == "YELLOW") return "\x1b[93m";
  if (verdict == "GREEN") return "\x1b[92m";
  return "";
}

// Works on the text alone: empty and "." parts go, while ".." stays, since removing it together
// with the part before could name another place when that part is a link. So ./a//b/ gives a/b,
// //a/./b gives /a/b, and an empty path gives ".".
std::string normal_path(std::string_view path) {
  const bool absolute = !path.empty() && path.front() == '/';
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty() || absolute) out += '/';
      out.append(part);
    }
    i = j + 1;
  }
  if (out.empty()) return absolute ? "/" : ".";
  return out;
}

// a/b.md gives a, b.md gives ".", and /b.md gives /. The root is its own parent.
std::string parent_path(std::string_view path) {
  const std::string norm = normal_path(path);
  if (norm == "/") return norm;
  const std::size_t slash = norm.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return norm.substr(0, slash);
}

std::uint64_t ScanResult::red() const { return count_severity(*this, "RED"); }

std::uint64_t ScanResult::yellow() const { return count_severity(*this, "YELLOW"); }

base::Json ScanResult::score() const { return score_counts(red(), yellow(), total); }

ScanResult scan_repo(const std::string& repo_path) {
  ScanResult result;
  // listed holds the names to show and paths the files to open; both grow together, only after
  // is_regular() has accepted the file, so one index fits both.
  std::vector<std::string> listed;
  std::vector<std::string> paths;
  for (const std::string& entry : INSTRUCTION_FILES) {
    if (entry.find("**") != std::string::npos) {
      for (std::string& rel : expand_recursive(repo_path, entry)) {
        std::string path = join_path(repo_path, rel);
        if (!is_regular(path)) continue;
        listed.push_back(std::move(rel));
        paths.push_back(std::move(path));
      }
      continue;
    }
    std::string path = join_path(repo_path, entry);
    if (!is_regular(path)) continue;
    listed.push_back(entry);
    paths.push_back(std::move(path));
  }
  std::vector<FileScan> scans = scan_files(paths, *result.snippets);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    add_scan(result, std::move(listed[i]), paths[i], std::move(scans[i]));
  }
  result.repo = normal_path(repo_path);
  return result;
}

// A file that cannot be read still gives a result, with its reason in unreadable; run_tressick()
// turns that into an error.
ScanResult scan_single_file(const std::string& target) {
  ScanResult result;
  add_scan(result, target, target, scan_file_compact(target, *result.snippets));
  result.repo = parent_path(target);
  return result;
}

void print_report(const ScanResult& result, std::FILE* out) {
  const base::Json score = result.score();
  const std::string verdict = score["verdict"].get<std::string>();
  std::string text;
  text += '\n';
  text += kRule;
  text += "\n  Varnel Bastrel \u2014 Instruction File Scanner v";
  text += VERSION;
  text += '\n';
  text += kRule;
  text += "\n  Repo: " + base::escape_controls(result.repo) + "\n";
  text += "  Files scanned: " + std::to_string(result.files_scanned.size()) + "\n";
  for (const ScannedFile& f : result.files_scanned) {
    text += "    " + base::escape_controls(f.file) + " (" + std::to_string(f.lines) + " lines, " +
            std::to_string(f.findings) + " findings)\n";
  }
  text += '\n';
  text += "  Verdict: ";
  text += verdict_color(verdict);
  text += verdict;
  text += RESET;
  text += " \u2014 " + score["message"].get<std::string>() + "\n";
  text += "  RED: " + std::to_string(score["red"].get<std::uint64_t>()) +
          "  YELLOW: " + std::to_string(score["yellow"].get<std::uint64_t>()) +
          "  Total: " + std::to_string(score["total"].get<std::uint64_t>()) + "\n";
  text += kRule;
  text += "\n\n";
  put(out, text);
  text.clear();
  // Paths come from the scanned repository: shown with their control
  // characters escaped, so a file name cannot drive the terminal.
  std::vector<std::string> shown_paths;
  // Escaped once per file, not once per finding.
  shown_paths.reserve(result.finding_paths.size());
  for (const std::string& path : result.finding_paths) {
    shown_paths.push_back(base::escape_controls(path));
  }
  // Kinds form the outer loop because the report is grouped by severity and id, not by file as in
  // for_each_finding().
  for (const std::uint8_t kind_index : report_kind_order()) {
    const RuleKind& kind = rule_kind(kind_index);
    for (std::size_t file = 0; file < result.hits_by_file.size(); ++file) {
      for (const Hit& h : result.hits_by_file[file][kind_index]) {
        for (std::uint64_t k = 0; k < h.count; ++k) {
          text += "  ";
          text += verdict_color(kind.severity);
          text += '[';
          text += kind.severity;
          // Pads to six characters so the ids line up: RED gets three spaces, YELLOW none. The
          // test keeps the unsigned subtraction from wrapping for a longer word.
          text.append(kind.severity.size() < 6 ? 6 - kind.severity.size() : 0, ' ');
          text += ']';
          text += RESET;
          text += ' ';
          text += kind.id;
          text += " \u2014 ";
          text += kind.name;
          text += "\n           ";
          text += shown_paths[file];
          text += ':';
          text += std::to_string(h.line + k);
          text += "\n           ";
          text += kind.description;
          text += "\n\n";
          if (text.size() >= (1u << 16)) {
            put(out, text);
            text.clear();
          }
        }
      }
    }
  }
  put(out, text);
}

void write_json(const ScanResult& result, std::FILE* out) {
  JsonWriter w(out);
  w.begin_object();
  w.field("version", VERSION);
  w.field("repo", result.repo);
  w.key("files_scanned");
  w.begin_array();
  for (const ScannedFile& f : result.files_scanned) {
    w.begin_object();
    w.field("file", f.file);
    w.field("lines", f.lines);
    w.field("findings", f.findings);
    w.end_object();
  }
  w.end_array();
  w.key("findings");
  w.begin_array();
  // Findings come in scan order here, unlike the printed report. The path goes in without
  // escape_controls(), because the JSON string writer does its own escaping.
  for_each_finding(result, [&](const std::string& path, const RuleKind& kind, std::uint64_t line,
                               std::string_view snippet) {
    w.begin_object();
    w.field("pattern_id", kind.id);
    w.field("pattern_name", kind.name);
    w.field("severity", kind.severity);
    w.field("file", path);
    w.field("line", line);
    w.field("description", kind.description);
    w.field("snippet", snippet);
    w.end_object();
  });
  w.end_array();
  const base::Json score = result.score();
  w.key("score");
  w.begin_object();
  w.field("verdict", score["verdict"].get<std::string>());
  w.field("message", score["message"].get<std::string>());
  w.field("red", score["red"].get<std::uint64_t>());
  w.field("yellow", score["yellow"].get<std::uint64_t>());
  w.field("total", score["total"].get<std::uint64_t>());
  w.end_object();
  w.end_object();
  w.newline();
}

void write_sarif(const ScanResult& result, std::FILE* out) {
  JsonWriter w(out);
  w.begin_object();
  w.field("$schema", "https://json.schemastore.org/sarif-2.1.0.json");
  w.field("version", "2.1.0");
  w.key("runs");
  w.begin_array();
  w.begin_object();
  w.key("tool");
  w.begin_object();
  w.key("driver");
  w.begin_object();
  w.field("name", "tressick");
  w.field("version", VERSION);
  w.key("rules");
  w.begin_array();
  // One rule per id: the 17 patterns, then P6-SIZE, P4-JSON, P1-JSON. The
  // size rule's default level is its RED form; a YELLOW size finding carries
  // its own level.
  for (std::uint8_t kind = 0; kind < kRuleCount; ++kind) {
    if (kind == kSizeYellow) continue;
    const RuleKind& rule = rule_kind(kind);
    w.begin_object();
    w.field("id", rule.id);
    w.field("name", rule.name);
    w.key("shortDescription");
    w.begin_object();
    w.field("text", rule.description);
    w.end_object();
    w.key("defaultConfiguration");
    w.begin_object();
    w.field("level", sarif_level(rule.severity));
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
  w.key("results");
  w.begin_array();
  // Which occurrence of the same rule on the same text in a file a finding
  // is, per file.
  std::unordered_map<std::uint64_t, std::uint64_t> seen_by_key;
  for (std::size_t file = 0; file < result.hits_by_file.size(); ++file) {
    const std::string& path = result.finding_paths[file];
    // Starts the occurrence numbers afresh and keeps the map no larger than one file needs.
    seen_by_key.clear();
    for (const std::uint8_t kind_index : kScanOrder) {
      const RuleKind& kind = rule_kind(kind_index);
      for (const Hit& h : result.hits_by_file[file][kind_index]) {
        for (std::uint64_t k = 0; k < h.count; ++k) {
          const std::uint64_t line = h.line + k;
          const std::uint64_t key = finding_key(kind, path, h.text_hash);
          // A new key starts at 0. The lines of one run share a key, so a count of 3 gives the
          // numbers 0, 1 and 2 if the key is new.
          const std::uint64_t occurrence = seen_by_key[key]++;
          w.begin_object();
          w.field("ruleId", kind.id);
          w.field("level", sarif_level(kind.severity));
          w.key("message");
          w.begin_object();
          w.field("text", kind.description);
          w.end_object();
          w.key("locations");
          w.begin_array();
          w.begin_object();
          w.key("physicalLocation");
          w.begin_object();
          w.key("artifactLocation");
          w.begin_object();
          w.field("uri", uri_reference(path));
          w.end_object();
          if (line > 0) {
            w.key("region");
            w.begin_object();
            w.field("startLine", line);
            w.end_object();
          }
          w.end_object();
          w.end_object();
          w.end_array();
          // Stays the same when lines are added or removed elsewhere in the
          // file, so a finding can be followed from one commit to the next.
          w.key("partialFingerprints");
          w.begin_object();
          w.field("tressickFindingHash/v1", fingerprint(key, occurrence));
          w.end_object();
          w.end_object();
        }
      }
    }
  }
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  w.newline();
}

namespace {

constexpr std::string_view kUsage =
    "Usage: tressick <repo_or_file>\n"
    "       tressick --version\n"
    "  Scans AI coding assistant instruction files for behavioral risk patterns.\n";

constexpr std::string_view kHelp =
    "\n"
    "Options, after the target:\n"
    "  --json     print the result as JSON\n"
    "  --sarif    print the result as a SARIF 2.1.0 log\n"
    "\n"
    "Exit status:\n"
    "  0  verdict GREEN, or --json or --sarif given\n"
    "  1  verdict YELLOW or RED, or no argument\n"
    "  2  the target does not exist or cannot be read\n";

// Why the target cannot be scanned at all, as the text after "tressick: ";
// empty when it can. A target that is missing, that the walk cannot enter, or
// that is neither a regular file nor a directory would otherwise scan as an
// empty repository and pass as GREEN.
std::string target_error(const std::string& target, bool& is_file) {
  is_file = false;
  const std::string shown = base::escape_controls(target);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return "no such file or directory: " + shown;
    return "cannot read " + shown + ": " + std::strerror(errno);
  }
  if (S_ISREG(st.st_mode)) {
    is_file = true;  // read failures show when it is scanned
    return "";
  }
  if (!S_ISDIR(st.st_mode)) return "cannot read " + shown + ": not a regular file or directory";
  // Opening tests that the directory can be listed, and X_OK that entries in it can be reached.
  // AT_EACCESS makes the second test use the effective user, as open() does.
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::faccessat(AT_FDCWD, target.c_str(), X_OK, AT_EACCESS) != 0) {
    // Kept before close(), which may change errno. When open() failed, || has skipped the second
    // call, so errno is still that of the failure.
    const std::string reason = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return "cannot read " + shown + ": " + reason;
  }
  ::close(fd);
  return "";
}

}  // namespace

int run_tressick(int argc, char** argv, std::FILE* out, std::FILE* err) {
  if (argc < 2) {
    put(out, kUsage);
    std::fflush(out);
    return 1;
  }
  const std::string target = argv[1];
  // Only as the first argument: "./--version" still scans a path of that name.
  if (target == "--version") {
    put(out, "tressick " + std::string(base::VERSION) + "\n");
    std::fflush(out);
    return 0;
  }
  if (target == "--help") {
    put(out, std::string(kUsage) + std::string(kHelp));
    std::fflush(out);
    return 0;
  }
  // "--json" counts anywhere, the target included ("tressick --json repo"
  // takes "--json" as the target); "--sarif" only after it.
  bool json = false;
  bool sarif = false;
  // Starts at 1 so that a target spelled --json counts. Arguments that match neither are ignored,
  // so only argv[1] is ever scanned.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--json") json = true;
    if (arg == "--sarif" && i >= 2) sarif = true;
  }
  const auto fail = [&](const std::string& why) {
    put(err, "tressick: " + why + "\n");
    std::fflush(err);
    return kTargetError;
  };
  bool is_file = false;
  if (const std::string why = target_error(target, is_file); !why.empty()) return fail(why);
  const ScanResult result = is_file ? scan_single_file(target) : scan_repo(target);
  // With one file, failing to read it leaves nothing to judge, so the run ends in an error. In a
  // directory the loop below only names such files, and the report still follows.
  if (is_file && !result.unreadable.empty()) {
    return fail("cannot read " + base::escape_controls(target) + ": " +
                base::escape_controls(result.unreadable.front().second));
  }
  for (const auto& [path, reason] : result.unreadable) {
    std::string line = "tressick: cannot read ";
    line += base::escape_controls(path);
    line += ": ";
    line += base::escape_controls(reason);
    line += '\n';
    put(err, line);
  }
  // Sends the messages out before the report is written.
  std::fflush(err);
  // --sarif wins when both are given.
  if (sarif) {
    write_sarif(result, out);
  } else if (json) {
    write_json(result, out);
  } else {
    print_report(result, out);
  }
  std::fflush(out);
  if (sarif || json) return 0;
  return result.score()["verdict"] == "GREEN" ? 0 : 1;
}

}  // namespace bastrel::scanner
