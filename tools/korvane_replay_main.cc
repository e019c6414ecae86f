// korvane-replay [--version] [FILE]: feeds OS events, one JSON record per line, from FILE
// or standard input through one chain engine over the whole chain library and
// prints every returned match as one JSON line. A line that is not a valid
// event is reported on standard error with its number, skipped, and makes the
// exit status 1.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <istream>
#include <string>
#include <string_view>

#include "base/pyjson.h"
#include "base/text.h"
#include "base/version.h"
#include "chain_detector/chains.h"
#include "chain_detector/engine.h"
#include "chain_detector/events.h"

namespace {

using bastrel::base::Json;
namespace detector = bastrel::detector;

bool is_blank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

int replay(std::istream& in) {
  detector::ChainEngine engine(detector::CHAINS);
  int status = 0;
  std::string line;
  std::string out;
  long number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (is_blank(line)) continue;
    Json record;
    try {
      record = bastrel::base::parse_json(line);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "korvane-replay: line %ld: not valid JSON: %s\n", number,
                   bastrel::base::escape_controls(e.what()).c_str());
      status = 1;
      continue;
    }
    std::string error;
    auto event = detector::event_from_dict(record, &error);
    if (!event) {
      std::fprintf(stderr, "korvane-replay: line %ld: not a valid event: %s\n", number,
                   bastrel::base::escape_controls(error).c_str());
      status = 1;
      continue;
    }
    for (const detector::ChainMatch& match : engine.ingest(std::move(*event))) {
      out.clear();
      bastrel::base::py_dump_to(out, match.to_dict());
      out += '\n';
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
  }
  if (in.bad()) {
    std::fprintf(stderr, "korvane-replay: read error after line %ld\n", number);
    status = 1;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 ||
      (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help"))) {
    std::fprintf(stderr, "usage: korvane-replay [--version] [FILE]\n");
    return argc > 2 ? 2 : 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("korvane-replay %.*s\n", static_cast<int>(bastrel::base::VERSION.size()),
                bastrel::base::VERSION.data());
    return 0;
  }
  try {
    if (argc == 2 && std::string_view(argv[1]) != "-") {
      std::ifstream file(argv[1], std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "korvane-replay: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
      }
      return replay(file);
    }
    return replay(std::cin);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-replay: %s\n", e.what());
    return 1;
  }
}
