// Resolver log lines: DnsLogTailer::process_line and looks_like_ip, then
// lookup of what was stored. The tail thread is never started; the clock is
// a fake one, so nothing expires unless the target moves it.
//
// Checks beyond "no crash":
// - after every line, each address answered so far looks up to the name of
//   its latest answer (a reply or cached line whose address looks like one
//   and whose name is neither empty, "." nor "<root>"; trailing dots are
//   removed from the name after that test);
// - a tailer of three entries never holds more, and what it still holds is
//   that latest name;
// - a stored name never ends with a dot and holds no blank or line break;
//   a line of valid UTF-8 stores valid UTF-8;
// - an ASCII text that looks like an address holds only hex digits, colons
//   and dots (no line break passes the end anchors);
// - once the clock is past the TTL, every lookup misses and empties the map.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex.h"
#include "base/text.h"
#include "chain_detector/dns_log_tailer.h"
#include "fuzz/harness.h"
#include "testing/fake_clock.h"

namespace {

using bastrel::detector::DnsLogTailer;
namespace fuzz = bastrel::fuzz;

constexpr double kTtl = 900.0;

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void check_ip_shape(std::string_view text) {
  if (!DnsLogTailer::looks_like_ip(text)) return;
  FUZZ_CHECK(!text.empty());
  if (is_ascii(text)) {
    FUZZ_CHECK(text.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos);
  }
}

void check_name(const std::string& name) {
  FUZZ_CHECK(name.empty() || name.back() != '.');
  FUZZ_CHECK(name.find_first_of(" \t\r\n\v\f") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view text = fuzz::as_text(data, size);
  check_ip_shape(text);

  static const auto reply_re =
      bastrel::base::Regex::compile(bastrel::detector::REPLY_RE, bastrel::base::kNoFlags);

  bastrel::testing::FakeClock clock;
  DnsLogTailer tailer("/nonexistent/dns.log", 0.5, kTtl, 8192, clock);
  DnsLogTailer small("/nonexistent/dns.log", 0.5, kTtl, 3, clock);
  std::map<std::string, std::string> latest;  // address -> name of its latest answer

  for (std::string_view line : fuzz::split_lines(text)) {
    check_ip_shape(line);
    tailer.process_line(line);
    small.process_line(line);
    FUZZ_CHECK(small.size() <= 3);

    // What the line answers, as the header describes it.
    if (auto m = reply_re->search_match(line); m && m->groups[1] && m->groups[2]) {
      const std::string& ip = *m->groups[2];
      std::string name = *m->groups[1];
      check_ip_shape(ip);
      if (DnsLogTailer::looks_like_ip(ip) && !name.empty() && name != "." && name != "<root>") {
        while (!name.empty() && name.back() == '.') name.pop_back();
        if (bastrel::base::is_valid_utf8(line)) FUZZ_CHECK(bastrel::base::is_valid_utf8(name));
        latest[ip] = name;
      }
    }

    for (const auto& [ip, name] : latest) {
      const std::optional<std::string> found = tailer.lookup(ip);
      FUZZ_CHECK(found.has_value());
      FUZZ_CHECK(*found == name);
      check_name(*found);
      if (auto kept = small.lookup(ip)) FUZZ_CHECK(*kept == name);
    }
    FUZZ_CHECK(tailer.size() == latest.size());
  }
  // Lookups of whatever the input holds never find what was not stored.
  for (std::string_view word : fuzz::split(text, " ")) {
    if (auto found = tailer.lookup(word)) FUZZ_CHECK(latest.count(std::string(word)) == 1);
  }

  clock.advance(kTtl + 1.0);
  for (const auto& [ip, name] : latest) FUZZ_CHECK(!tailer.lookup(ip).has_value());
  FUZZ_CHECK(tailer.size() == 0);
  return 0;
}
