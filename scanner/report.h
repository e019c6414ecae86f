#pragma once
// The scanner's run over a repository or one file, and its three outputs:
// the coloured report, the JSON result and a SARIF log.
//
// Not thread-safe; one ScanResult per run.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.h"
#include "scanner/rules.h"

namespace bastrel::scanner {

inline constexpr std::string_view RESET = "\x1b[0m";
// The colour of a verdict or severity; empty when it has none.
std::string_view verdict_color(std::string_view verdict);

struct ScannedFile {
  std::string file;  // as listed: relative to the root, or the target as typed
  std::uint64_t lines = 0;
  std::uint64_t findings = 0;
};

// The result record of a run.
struct ScanResult {
  std::string repo;
  std::vector<ScannedFile> files_scanned;
  // Per scanned file: the path its findings carry, and its findings.
  std::vector<std::string> finding_paths;
  std::vector<HitsByKind> hits_by_file;
  std::uint64_t total = 0;  // findings, runs counted in full
  std::unique_ptr<SnippetStore> snippets = std::make_unique<SnippetStore>();
  // Files found but not readable: path and reason, for one line on stderr each.
  std::vector<std::pair<std::string, std::string>> unreadable;

  std::uint64_t red() const;
  std::uint64_t yellow() const;
  base::Json score() const;
};

// Normal path form: repeated separators and "." components removed, a
// trailing separator dropped, ".." kept, "" is ".".
std::string normal_path(std::string_view path);
// The parent directory of `path` in normal path form ("." for a bare name).
std::string parent_path(std::string_view path);

// Scans the listed instruction files under `repo_path`.
ScanResult scan_repo(const std::string& repo_path);
// Scans the one file `target`, named exactly as typed.
ScanResult scan_single_file(const std::string& target);

// Writers to a stdio stream. They build the text piecewise, so a result with
// many findings is never held as one document.
void print_report(const ScanResult& result, std::FILE* out);
void write_json(const ScanResult& result, std::FILE* out);
void write_sarif(const ScanResult& result, std::FILE* out);

// Exit status for a target that does not exist or cannot be read.
inline constexpr int kTargetError = 2;

// The tressick command line; returns the exit status: 0 for GREEN (and for
// JSON or SARIF output), 1 for YELLOW or RED (and without arguments),
// kTargetError for a target that cannot be scanned.
int run_tressick(int argc, char** argv, std::FILE* out, std::FILE* err);

}  // namespace bastrel::scanner
