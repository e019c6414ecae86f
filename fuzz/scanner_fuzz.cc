// Feeds arbitrary bytes to the instruction-file scanner: as the content of
// an instruction file and of a JSON settings file (the first byte chooses),
// and to the JSON checks directly. Nothing may crash, hang or leak; the
// streaming JSON check and the line scan must agree with each other.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "scanner/json_check.h"
#include "scanner/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bastrel::scanner;
  if (size == 0) return 0;
  const bool as_json = (data[0] & 1) != 0;
  ++data;
  --size;
  const std::string path =
      (bastrel::fuzz::temp_dir() / (as_json ? "settings.json" : "instructions.md")).string();
  bastrel::fuzz::write_file(path, bastrel::fuzz::as_text(data, size));
  const auto findings = scan_file(path);
  ::unlink(path.c_str());
  for (const IFSFinding& f : findings) {
    if (f.file != path) std::abort();
    if (f.line == 0 && f.pattern_id != "P4-JSON" && f.pattern_id != "P1-JSON") std::abort();
  }

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Fed whole or in two pieces, the streaming check gives the same answer.
  const bool valid = is_valid_json(text);
  JsonStreamCheck pieces;
  pieces.feed(text.substr(0, size / 2));
  pieces.feed(text.substr(size / 2));
  if (pieces.finish() != valid) std::abort();
  if (valid) scan_json_config("x.json", text);
  return 0;
}
