// config.json as the agent reads it: read_config_file, config_value and the
// --check-config report over a program directory holding the file; and the
// JSON writer (base/pyjson) on every value the parser gives.
//
// Checks beyond "no crash":
// - the file gives an object exactly when the text parses as a JSON object,
//   and then the same object; otherwise an error that does not quote the
//   text read last;
// - any parsed value written with py_dumps, compact or indented, parses
//   back equal;
// - config_value gives a text value as it is, and any other value as JSON
//   text that parses back to it;
// - the report has its four lines, says of the API key only "set" or "not
//   set", and ends with status 2 and one error line exactly when the file
//   cannot be used.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "agent/check_config.h"
#include "agent/transport.h"
#include "base/pyjson.h"
#include "fuzz/harness.h"

namespace {

namespace fuzz = bastrel::fuzz;
using bastrel::base::Json;

std::size_t count_lines(const std::string& text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bastrel::agent;
  fuzz::quiet_logs();
  const std::string_view text = fuzz::as_text(data, size);
  const std::filesystem::path dir = fuzz::temp_dir() / "program";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "config.json";
  fuzz::write_file(file, text);

  const ConfigFile config = read_config_file(file);
  FUZZ_CHECK(config.found);
  const std::optional<Json> parsed = fuzz::try_parse_json(text);
  if (parsed && parsed->is_object()) {
    FUZZ_CHECK(config.object.has_value());
    FUZZ_CHECK(*config.object == *parsed);
    FUZZ_CHECK(config.error.empty());
  } else {
    FUZZ_CHECK(!config.object.has_value());
    FUZZ_CHECK(!config.error.empty());
    FUZZ_CHECK(config.error.find("last read") == std::string::npos);
  }

  if (parsed) {
    FUZZ_CHECK(fuzz::try_parse_json(bastrel::base::py_dumps(*parsed)) == *parsed);
    FUZZ_CHECK(fuzz::try_parse_json(bastrel::base::py_dumps_indent(*parsed, 2)) == *parsed);
  }

  std::optional<std::string> api_key;
  if (config.object) {
    for (const char* key : {"server_url", "api_key"}) {
      const std::optional<std::string> value = config_value(*config.object, key);
      auto it = config.object->find(key);
      if (it == config.object->end() || it->is_null()) {
        FUZZ_CHECK(!value.has_value());
      } else if (it->is_string()) {
        FUZZ_CHECK(value == it->get<std::string>());
      } else {
        FUZZ_CHECK(value.has_value());
        FUZZ_CHECK(fuzz::try_parse_json(*value) == *it);
      }
    }
    api_key = config_value(*config.object, "api_key");
  }

  std::ostringstream out;
  std::ostringstream err;
  const int status = check_config(dir, std::nullopt, out, err);
  FUZZ_CHECK(count_lines(out.str()) == 4);
  const bool key_set = api_key && !api_key->empty();
  FUZZ_CHECK(out.str().find(key_set ? "\nAPI key: set\n" : "\nAPI key: not set\n") !=
             std::string::npos);
  if (config.object) {
    FUZZ_CHECK(status == 0);
    FUZZ_CHECK(err.str().empty());
  } else {
    FUZZ_CHECK(status == 2);
    FUZZ_CHECK(count_lines(err.str()) == 1);
    FUZZ_CHECK(err.str().back() == '\n');
  }
  return 0;
}
