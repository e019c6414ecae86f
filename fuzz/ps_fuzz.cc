// The process sweep's reading of the listing tool's output ("ps axo
// pid,command"): scan_listing over a fixed registry whose patterns include
// one that every command line hits, so that every line that is read gives a
// finding.
//
// Checks beyond "no crash":
// - the listing read whole gives the same findings as its lines read one by
//   one under a header of their own;
// - a finding's pid is a non-empty word; its process name holds no slash
//   and no white space and is never a protected process; its command prefix
//   is valid UTF-8 of at most 80 characters; its record form writes as JSON.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protected_processes.h"
#include "agent/registry.h"
#include "agent/sweep.h"
#include "base/pyjson.h"
#include "base/text.h"
#include "fuzz/harness.h"

namespace {

namespace fuzz = bastrel::fuzz;
using bastrel::agent::Finding;
using bastrel::agent::PatternMatcher;

constexpr const char* kRegistry = R"({"patterns": [
  {"id": "miner", "name": "Miner", "severity": "HIGH",
   "runtime": {"type": "command_match", "patterns": ["xmrig", "--donate-level"]}},
  {"id": "revsh", "name": "Reverse shell",
   "runtime": {"type": "command_match", "patterns": ["/dev/tcp/"], "requires_source": ["bash"]}},
  {"id": "pickle", "runtime": {"type": "function_call", "module": "pickle", "functions": ["loads"]}},
  {"id": 7, "name": "Every line", "runtime": {"type": "command_match", "patterns": [""]}}
]})";

const PatternMatcher& matcher() {
  static const PatternMatcher* m = [] {
    const std::filesystem::path dir = fuzz::temp_dir() / "sweep";
    std::filesystem::create_directories(dir / "registry");
    fuzz::write_file(dir / "registry" / "patterns.json", kRegistry);
    return new PatternMatcher(dir);
  }();
  return *m;
}

bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (bastrel::base::py_isspace(bastrel::base::utf8_next(s, i))) return true;
  }
  return false;
}

void check_finding(const Finding& f) {
  FUZZ_CHECK(!f.pid.empty());
  FUZZ_CHECK(!has_space(f.pid));
  FUZZ_CHECK(f.process.find('/') == std::string::npos);
  FUZZ_CHECK(!has_space(f.process));
  FUZZ_CHECK(!bastrel::agent::is_excluded_process(f.process));
  FUZZ_CHECK(bastrel::base::is_valid_utf8(f.command_prefix));
  FUZZ_CHECK(bastrel::base::utf8_length(f.command_prefix) <= bastrel::agent::COMMAND_PREFIX_CHARS);
  FUZZ_CHECK(!bastrel::base::py_dumps(f.to_dict()).empty());
}

std::vector<std::string> dumped(const std::vector<Finding>& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings) out.push_back(bastrel::base::py_dumps(f.to_dict()));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view text = fuzz::as_text(data, size);
  std::vector<Finding> whole;
  bastrel::agent::scan_listing(matcher(), text, whole);
  for (const Finding& f : whole) check_finding(f);

  // The same lines one at a time: the listing as the sweep reads it is its
  // text with bad bytes replaced, less the white space around it.
  const std::string fixed = bastrel::base::utf8_replace_invalid(text);
  const std::vector<std::string_view> lines = fuzz::split_lines(bastrel::base::py_strip(fixed));
  std::vector<Finding> by_line;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    bastrel::agent::scan_listing(matcher(), "PID COMMAND\n" + std::string(lines[i]), by_line);
  }
  FUZZ_CHECK(dumped(whole) == dumped(by_line));
  return 0;
}
