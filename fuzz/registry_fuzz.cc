// The pattern registry file (registry/patterns.json) and its matching:
// read_registry_file, PatternMatcher's load, match_command and match_process.
// The input is the file's text, then optionally a NUL byte and command lines
// (one per line) to match. The registry's patterns are plain lower-cased
// substrings, not regular expressions, so there is no pattern compilation to
// reach here.
//
// Checks beyond "no crash":
// - the matcher loads what read_registry_file reads; every pattern text and
//   source is lower-case ASCII and every function pattern holds a dot;
// - every command pattern finds its own entry in a command line made of its
//   text and its first required source, in any ASCII case; every function
//   pattern finds its entry through match_process;
// - matching ignores ASCII case; match_process gives match_command's entries
//   first; no entry is given twice.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/registry.h"
#include "base/text.h"
#include "fuzz/harness.h"

namespace {

namespace fuzz = bastrel::fuzz;
using bastrel::agent::PatternEntry;
using bastrel::agent::PatternMatcher;

constexpr std::size_t kMaxChecked = 64;  // patterns self-matched per input

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

bool has_ascii_upper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Entries are given once per id, as the first one that hit: an entry is
// found when one with its id is.
bool holds(const std::vector<PatternEntry>& hits, const PatternEntry& entry) {
  return std::any_of(hits.begin(), hits.end(),
                     [&](const PatternEntry& e) { return e.id == entry.id; });
}

void check_unique(const std::vector<PatternEntry>& hits) {
  for (std::size_t i = 0; i < hits.size(); ++i) {
    for (std::size_t j = i + 1; j < hits.size(); ++j) FUZZ_CHECK(!(hits[i].id == hits[j].id));
  }
}

void check_command(const PatternMatcher& matcher, std::string_view command) {
  const std::vector<PatternEntry> commands = matcher.match_command(command);
  const std::vector<PatternEntry> processes = matcher.match_process(command);
  check_unique(commands);
  check_unique(processes);
  FUZZ_CHECK(processes.size() >= commands.size());
  FUZZ_CHECK(std::equal(commands.begin(), commands.end(), processes.begin()));
  FUZZ_CHECK(matcher.match_command(ascii_upper(command)) == commands);
  FUZZ_CHECK(matcher.match_process(bastrel::base::ascii_lower(command)) == processes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t nul = text.find('\0');
  const std::string_view file_text = text.substr(0, nul);
  const std::string_view commands = nul == std::string_view::npos ? "" : text.substr(nul + 1);

  const std::filesystem::path dir = fuzz::temp_dir() / "program";
  std::filesystem::create_directories(dir / "registry");
  const std::filesystem::path file = dir / "registry" / "patterns.json";
  fuzz::write_file(file, file_text);

  const bastrel::agent::RegistryFile read = bastrel::agent::read_registry_file(file);
  FUZZ_CHECK(read.found);
  const PatternMatcher matcher(dir);
  FUZZ_CHECK(matcher.command_patterns.size() == read.command_patterns.size());
  FUZZ_CHECK(matcher.function_patterns.size() == read.function_patterns.size());

  for (std::size_t i = 0; i < matcher.command_patterns.size(); ++i) {
    const auto& p = matcher.command_patterns[i];
    FUZZ_CHECK(p.text == read.command_patterns[i].text);
    FUZZ_CHECK(p.entry != nullptr);
    FUZZ_CHECK(*p.entry == *read.command_patterns[i].entry);
    FUZZ_CHECK(!has_ascii_upper(p.text));
    for (const std::string& source : p.requires_source) FUZZ_CHECK(!has_ascii_upper(source));
    if (i >= kMaxChecked) continue;
    // Its own text (and a source it needs) makes a command line it finds.
    std::string command = p.text;
    if (!p.requires_source.empty()) command += " " + p.requires_source.front();
    FUZZ_CHECK(holds(matcher.match_command(command), *p.entry));
    FUZZ_CHECK(holds(matcher.match_command(ascii_upper(command)), *p.entry));
    check_command(matcher, command);
  }
  for (std::size_t i = 0; i < matcher.function_patterns.size(); ++i) {
    const auto& p = matcher.function_patterns[i];
    FUZZ_CHECK(p.text == read.function_patterns[i].text);
    FUZZ_CHECK(p.entry != nullptr);
    FUZZ_CHECK(!has_ascii_upper(p.text));
    FUZZ_CHECK(p.text.find('.') != std::string::npos);
    if (i >= kMaxChecked) continue;
    FUZZ_CHECK(holds(matcher.match_process("python -c 'import x; " + ascii_upper(p.text) + "()'"),
                     *p.entry));
  }

  for (std::string_view command : fuzz::split_lines(commands)) check_command(matcher, command);
  return 0;
}
