// Audit log lines: the record field parser, the field decoder, the grouping
// of an event's records into one credential read, and the follower that cuts
// the log into lines.
//
// Checks beyond "no crash":
// - the fields of a record, written back as key=value tokens, parse to the
//   same fields; a hexadecimal field decodes to valid UTF-8;
// - the grouping emits the same set of (pid, path) reads whether the records
//   of distinct events come in the order given, grouped event by event, or
//   interleaved round-robin (a record's own event keeps its order); with the
//   clock standing still no read is emitted twice, and every emitted path is
//   a credential path;
// - once the clock has moved past the group lifetime, the open groups are
//   collected;
// - the log follower, reading a log written in two parts, hands out every
//   complete line, and a line longer than its cap in pieces of the cap.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/regex.h"
#include "base/text.h"
#include "chain_detector/auditd_watcher.h"
#include "chain_detector/credential_guard.h"
#include "fuzz/harness.h"
#include "platform/log_follower.h"
#include "testing/fake_clock.h"

namespace {

using bastrel::detector::decode_audit_field;
using bastrel::detector::EventAccumulator;
using bastrel::detector::parse_audit_fields;
namespace fuzz = bastrel::fuzz;

// Lines read per input: far below the accumulator's memory of recent reads
// (4096), which would forget reads beyond it and emit one again; and every
// line makes it look at every open group.
constexpr std::size_t kMaxLines = 256;

using Read = std::pair<int, std::string>;

// Every read the accumulator emits while `lines` are fed in order.
std::vector<Read> emitted(const std::vector<std::string_view>& lines) {
  bastrel::testing::FakeClock clock;
  std::vector<Read> reads;
  EventAccumulator acc(
      [&](const std::string& path, int pid, const std::string& comm) {
        (void)comm;
        FUZZ_CHECK(!path.empty());
        FUZZ_CHECK(bastrel::detector::is_credential_path(path));
        reads.emplace_back(pid, path);
      },
      10.0, &clock);
  for (std::string_view line : lines) acc.feed_line(line);

  // Past the lifetime every group is gone: one more record, of an event no
  // line named, leaves only its own group.
  clock.advance(11.0);
  acc.feed_line("type=EOE msg=audit(1.000:184467440737095516150): ");
  FUZZ_CHECK(acc.open_groups() <= 1);
  return reads;
}

void check_fields(std::string_view text) {
  const auto fields = parse_audit_fields(text);
  // Written back with the one entry whose quotes do not pair (only the last
  // token of the text can be one) at the end, the tokens parse the same.
  std::string again;
  std::string odd;
  for (const auto& [key, value] : fields) {
    std::string token = key + "=" + value;
    FUZZ_CHECK(key.find('=') == std::string::npos);
    if (std::count(token.begin(), token.end(), '"') % 2 != 0) {
      FUZZ_CHECK(odd.empty());
      odd = std::move(token);
      continue;
    }
    again += token;
    again += ' ';
  }
  again += odd;
  FUZZ_CHECK(parse_audit_fields(again) == fields);

  for (const auto& [key, value] : fields) {
    const std::string decoded = decode_audit_field(&value);
    const bool hex = !value.empty() && value.size() % 2 == 0 &&
                     value.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (hex) FUZZ_CHECK(bastrel::base::is_valid_utf8(decoded));
  }
  FUZZ_CHECK(decode_audit_field(nullptr).empty());
}

// The lines a follower with a line cap of `cap` hands out for `text`: each
// complete line in pieces of `cap` bytes, the last piece holding the rest (an
// empty line is one empty piece); of an unfinished last line, the pieces that
// leave at most `cap` bytes held back.
std::vector<std::string> expected_pieces(std::string_view text, std::size_t cap) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t nl = text.find('\n');
    std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    while (line.size() > cap) {
      out.emplace_back(line.substr(0, cap));
      line.remove_prefix(cap);
    }
    if (nl == std::string_view::npos) return out;
    out.emplace_back(line);
    text.remove_prefix(nl + 1);
  }
}

// The follower's lines when the log is written in two parts with a read
// after each, against the lines of the whole text.
void check_follower(std::string_view text, std::size_t cap) {
  using bastrel::platform::LogFollower;
  const std::filesystem::path path = fuzz::temp_dir() / "audit.log";
  std::vector<std::string> pieces;
  auto collect = [&](std::string_view line) { pieces.emplace_back(line); };

  fuzz::write_file(path, text.substr(0, text.size() / 2));
  LogFollower follower(path.string(), cap);
  follower.open(LogFollower::OpenAt::kStart);
  follower.read_lines(collect);
  fuzz::append_file(path, text.substr(text.size() / 2));
  follower.read_lines(collect);
  FUZZ_CHECK(follower.at_end());
  FUZZ_CHECK(follower.buffered() <= cap);
  FUZZ_CHECK(pieces == expected_pieces(text, cap));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view text = fuzz::as_text(data, size);
  std::vector<std::string_view> lines = fuzz::split_lines(text);
  if (lines.size() > kMaxLines) lines.resize(kMaxLines);

  for (std::string_view line : lines) {
    const std::size_t at = line.find("): ");
    check_fields(at == std::string_view::npos ? line : line.substr(at + 3));
  }

  // The records of each event, found as the accumulator finds an event's
  // serial; lines without one are ignored by it wherever they stand.
  static const auto serial_re =
      bastrel::base::Regex::compile(R"(audit\(\d+\.\d+:(\d+)\))", bastrel::base::kNoFlags);
  std::vector<std::string> order;  // serials by first appearance
  std::map<std::string, std::vector<std::string_view>> events;
  for (std::string_view line : lines) {
    auto m = serial_re->search_match(line);
    if (!m || !m->groups[1]) continue;
    auto [it, fresh] = events.try_emplace(*m->groups[1]);
    if (fresh) order.push_back(it->first);
    it->second.push_back(line);
  }
  std::vector<std::string_view> grouped;
  for (const std::string& serial : order) {
    const auto& records = events[serial];
    grouped.insert(grouped.end(), records.begin(), records.end());
  }
  std::vector<std::string_view> round_robin;
  for (std::size_t i = 0; round_robin.size() < grouped.size(); ++i) {
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
      const auto& records = events[*it];
      if (i < records.size()) round_robin.push_back(records[i]);
    }
  }

  const std::vector<Read> as_given = emitted(lines);
  const std::set<Read> reads(as_given.begin(), as_given.end());
  FUZZ_CHECK(reads.size() == as_given.size());
  const std::vector<Read> by_event = emitted(grouped);
  FUZZ_CHECK(std::set<Read>(by_event.begin(), by_event.end()) == reads);
  const std::vector<Read> interleaved = emitted(round_robin);
  FUZZ_CHECK(std::set<Read>(interleaved.begin(), interleaved.end()) == reads);

  // One follower reads a part of at most 1 MiB per call.
  if (text.size() <= bastrel::platform::kMaxLogLine) {
    check_follower(text, bastrel::platform::kMaxLogLine);
    check_follower(text, 1 + (size == 0 ? 0 : data[0] % 64));
  }
  return 0;
}
