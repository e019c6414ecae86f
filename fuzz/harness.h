#pragma once
// What the fuzz targets share: a check that stops the run with a message
// (libFuzzer keeps the input that made it fail), the input split into lines
// or parts, a private temporary directory for the APIs that take a path, and
// quiet loggers so that the parsers' warnings do not slow every run.
//
// Each target defines LLVMFuzzerTestOneInput; the same source is linked
// either with libFuzzer or with replay_main.cc, which runs it over stored
// inputs as a test.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.h"

// Ends the process with the failed condition named when `cond` is false.
#define FUZZ_CHECK(cond)                                                   \
  do {                                                                     \
    if (!(cond)) ::bastrel::fuzz::check_failed(#cond, __FILE__, __LINE__); \
  } while (false)

namespace bastrel::fuzz {

[[noreturn]] void check_failed(const char* condition, const char* file, int line);

// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string_view()
                   : std::string_view(reinterpret_cast<const char*>(data), size);
}

// The text cut at every '\n' (the newlines dropped). A text that ends with
// a newline has no empty last line; an empty text has no lines.
std::vector<std::string_view> split_lines(std::string_view text);

// The text cut at every occurrence of `separator`.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);

// A directory of this process only, made on the first call and removed when
// the process exits normally.
const std::filesystem::path& temp_dir();

// Writes `bytes` to `path`, replacing the file; aborts on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// Appends `bytes` to `path`; aborts on failure.
void append_file(const std::filesystem::path& path, std::string_view bytes);

// Turns off every logger of the system (once per process).
void quiet_logs();

// The text parsed as the programs parse outside JSON (base::parse_json), or
// nullopt when they would refuse it.
std::optional<base::Json> try_parse_json(std::string_view text);

}  // namespace bastrel::fuzz
