// The chain-file reader: any text read as an operator's chain file.
//
// Checks beyond "no crash" (yaml-cpp's exceptions included):
// - a file is either refused with at least one problem and no chains, or
//   gives chains and no problem;
// - every problem names the file and a line from 1 on;
// - every chain read has steps, an id of a-z, 0-9 and _, the "never" class
//   unless it states one, and ATT&CK ids;
// - an engine can be built over the chains read (every pattern compiles).
#include <cstddef>
#include <cstdint>
#include <string>

#include "chain_detector/chain_file.h"
#include "chain_detector/engine.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detector = bastrel::detector;
  bastrel::fuzz::quiet_logs();
  const detector::ParsedChainFile parsed =
      detector::parse_chain_file(bastrel::fuzz::as_text(data, size), "fuzz.yaml");
  FUZZ_CHECK(parsed.errors.empty() || parsed.chains.empty());
  for (const std::string& e : parsed.errors) {
    FUZZ_CHECK(e.rfind("fuzz.yaml:", 0) == 0);
    FUZZ_CHECK(e.size() > 10 && e[10] >= '1' && e[10] <= '9');
  }
  FUZZ_CHECK(parsed.chains.size() == parsed.chain_lines.size());
  for (const detector::ChainDefinition& c : parsed.chains) {
    FUZZ_CHECK(!c.steps.empty());
    FUZZ_CHECK(!c.chain_id.empty());
    for (char ch : c.chain_id) {
      FUZZ_CHECK((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_');
    }
    FUZZ_CHECK(c.enforcement.has_value());
    FUZZ_CHECK(!c.attack.empty());
    FUZZ_CHECK(c.source == "fuzz.yaml");
  }
  if (!parsed.chains.empty()) detector::ChainEngine engine(parsed.chains);
  return 0;
}
