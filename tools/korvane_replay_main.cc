// korvane-replay [--version] [--chains PATH]... [FILE]: feeds OS events, one JSON
// record per line, from FILE or standard input through one chain engine over
// the built-in chain library and the chain files given (a file, or a
// directory of *.yaml; repeatable), and prints every returned match as one
// JSON line. A line that is not a valid event, or a chain file that is
// refused, is reported on standard error, and makes the exit status 1; the
// rest is replayed all the same.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.h"
#include "base/text.h"
#include "base/version.h"
#include "chain_detector/chain_file.h"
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

int replay(std::istream& in, std::vector<detector::ChainDefinition> chains, int status) {
  detector::ChainEngine engine(std::move(chains));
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

constexpr char kUsage[] = "usage: korvane-replay [--version] [--chains PATH]... [FILE]\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> chain_paths;
  std::optional<std::string> input;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fprintf(stderr, "%s", kUsage);
      return 0;
    }
    if (arg == "--version") {
      std::printf("korvane-replay %.*s\n", static_cast<int>(bastrel::base::VERSION.size()),
                  bastrel::base::VERSION.data());
      return 0;
    }
    if (arg == "--chains") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%skorvane-replay: --chains needs a path\n", kUsage);
        return 2;
      }
      chain_paths.emplace_back(argv[++i]);
    } else if (arg.starts_with("--chains=")) {
      chain_paths.emplace_back(std::string(arg.substr(9)));
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "%skorvane-replay: unknown option %s\n", kUsage,
                   bastrel::base::escape_controls(std::string(arg)).c_str());
      return 2;
    } else if (input) {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    } else {
      input = std::string(arg);
    }
  }
  try {
    // A user replaying their own files: the ownership rule of the agent does
    // not apply here.
    detector::ChainSet set = detector::load_chain_set(chain_paths);
    int status = 0;
    for (const detector::ChainFileReport& f : set.files) {
      for (const std::string& e : f.errors) {
        std::fprintf(stderr, "korvane-replay: chain file refused: %s\n",
                     bastrel::base::escape_controls(e).c_str());
      }
      for (const std::string& w : f.warnings) {
        std::fprintf(stderr, "korvane-replay: %s\n", bastrel::base::escape_controls(w).c_str());
      }
      if (f.refused) status = 1;
    }
    for (const detector::DisabledChain& d : set.disabled) {
      std::fprintf(stderr, "korvane-replay: chain %s disabled by %s\n", d.chain_id.c_str(),
                   bastrel::base::escape_controls(d.file).c_str());
    }
    if (input && *input != "-") {
      std::ifstream file(*input, std::ios::binary);
      if (!file) {
        std::fprintf(stderr, "korvane-replay: cannot open %s: %s\n", input->c_str(),
                     std::strerror(errno));
        return 1;
      }
      return replay(file, std::move(set.chains), status);
    }
    return replay(std::cin, std::move(set.chains), status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-replay: %s\n", e.what());
    return 1;
  }
}
