// The event reader of korvane-replay: JSON lines read as OS events
// (parse_json, event_from_dict) and fed to one chain engine over the whole
// chain library, line by line as the program does.
//
// Checks beyond "no crash":
// - an event read from a line, written in its record form and read again,
//   writes the same record text (the record form is a fixed point);
// - a second engine fed the re-read events returns the same matches, in the
//   same order, as the engine fed the events read from the lines;
// - every match names a chain of the library with its severity, has matched
//   events with the root pid of the first one, and is written as one line of
//   JSON that parses again.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pyjson.h"
#include "chain_detector/chains.h"
#include "chain_detector/engine.h"
#include "chain_detector/event_text.h"
#include "chain_detector/events.h"
#include "fuzz/harness.h"

namespace {

namespace detector = bastrel::detector;
namespace fuzz = bastrel::fuzz;
using bastrel::base::Json;
using bastrel::base::py_dumps;

// The program's test for a line it skips.
bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// The matches as korvane-replay prints them, with their invariants checked.
std::vector<std::string> printed(const std::vector<detector::ChainMatch>& matches) {
  std::vector<std::string> lines;
  for (const detector::ChainMatch& match : matches) {
    auto chain = detector::CHAINS_BY_ID.find(match.chain_id);
    FUZZ_CHECK(chain != detector::CHAINS_BY_ID.end());
    FUZZ_CHECK(match.severity == chain->second->severity);
    FUZZ_CHECK(!match.matched_events.empty());
    FUZZ_CHECK(match.root_pid == match.matched_events.front()->pid);
    std::string line = py_dumps(match.to_dict());
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(fuzz::try_parse_json(line).has_value());
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  std::istringstream in{std::string(fuzz::as_text(data, size))};
  detector::ChainEngine engine(detector::CHAINS);
  detector::ChainEngine reread_engine(detector::CHAINS);
  std::string line;
  while (std::getline(in, line)) {
    if (is_blank(line)) continue;
    // The replay tool's direct reader agrees with the document path on every
    // line: the same event, or the same refusal.
    detector::EventTextError kind = detector::EventTextError::kNone;
    std::string direct_error;
    std::optional<detector::OSEvent> read_directly =
        detector::event_from_json_text(line, &kind, &direct_error);
    std::optional<Json> record = fuzz::try_parse_json(line);
    if (!record) {
      FUZZ_CHECK(!read_directly && kind == detector::EventTextError::kNotJson);
      continue;
    }
    std::string error;
    std::optional<detector::OSEvent> event = detector::event_from_dict(*record, &error);
    if (!event) {
      FUZZ_CHECK(!error.empty());
      FUZZ_CHECK(!read_directly && kind == detector::EventTextError::kNotEvent &&
                 direct_error == error);
      continue;
    }
    FUZZ_CHECK(read_directly && *read_directly == *event);

    const std::string text = py_dumps(event->to_dict());
    std::string written;
    detector::append_event_json(written, *event);
    FUZZ_CHECK(written == text);
    std::optional<Json> again = fuzz::try_parse_json(text);
    FUZZ_CHECK(again.has_value());
    std::optional<detector::OSEvent> reread = detector::event_from_dict(*again, &error);
    FUZZ_CHECK(reread.has_value());
    FUZZ_CHECK(py_dumps(reread->to_dict()) == text);

    const std::vector<std::string> direct = printed(engine.ingest(std::move(*event)));
    const std::vector<std::string> second =
        printed(reread_engine.ingest(std::make_shared<const detector::OSEvent>(*reread)));
    FUZZ_CHECK(direct == second);
  }
  return 0;
}
