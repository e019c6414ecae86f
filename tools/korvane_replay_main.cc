// korvane-replay [--version] [--chains PATH]... [FILE]: feeds OS events, one JSON
// record per line, from FILE or standard input through one chain engine over
// the built-in chain library and the chain files given (a file, or a
// directory of *.yaml; repeatable), and prints every returned match as one
// JSON line. A line that is not a valid event, or a chain file that is
// refused, is reported on standard error, and makes the exit status 1; the
// rest is replayed all the same.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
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
#include "chain_detector/event_text.h"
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

// Hands out the lines of a file descriptor, read in large blocks. A line is
// what std::getline would give: the bytes up to a newline, or up to the end.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) { buffer_.resize(kBlock); }

  // The next line, or false at the end of the input or on a read error.
  bool next(std::string_view* line) {
    for (;;) {
      const char* begin = buffer_.data() + start_;
      const char* newline = static_cast<const char*>(std::memchr(begin, '\n', filled_ - start_));
      if (newline != nullptr) {
        *line = std::string_view(begin, static_cast<std::size_t>(newline - begin));
        start_ += line->size() + 1;
        return true;
      }
      if (at_end_) {
        if (start_ == filled_) return false;
        *line = std::string_view(begin, filled_ - start_);
        start_ = filled_;
        return true;
      }
      fill();
    }
  }

  bool failed() const { return failed_; }

 private:
  static constexpr std::size_t kBlock = 1 << 20;

  void fill() {
    // Keep the partial line, at the front; grow only for a line longer than the buffer.
    const std::size_t kept = filled_ - start_;
    if (start_ > 0) std::memmove(buffer_.data(), buffer_.data() + start_, kept);
    start_ = 0;
    filled_ = kept;
    if (buffer_.size() - filled_ < kBlock / 2) buffer_.resize(buffer_.size() * 2);
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data() + filled_, buffer_.size() - filled_);
      if (n > 0) {
        filled_ += static_cast<std::size_t>(n);
        return;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed_ = true;
      at_end_ = true;
      return;
    }
  }

  int fd_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t filled_ = 0;
  bool at_end_ = false;
  bool failed_ = false;
};

int replay(int fd, std::vector<detector::ChainDefinition> chains, int status) {
  detector::ChainEngine engine(std::move(chains));
  LineReader reader(fd);
  std::string_view line;
  std::string out;
  std::string error;
  long number = 0;
  while (reader.next(&line)) {
    ++number;
    if (is_blank(line)) continue;
    detector::EventTextError kind = detector::EventTextError::kNone;
    auto event = detector::event_from_json_text(line, &kind, &error);
    if (!event) {
      std::fprintf(
          stderr, "korvane-replay: line %ld: %s: %s\n", number,
          kind == detector::EventTextError::kNotJson ? "not valid JSON" : "not a valid event",
          bastrel::base::escape_controls(error).c_str());
      status = 1;
      continue;
    }
    for (const detector::ChainMatch& match : engine.ingest(std::move(*event))) {
      out.clear();
      detector::append_match_json(out, match);
      out += '\n';
      std::fwrite(out.data(), 1, out.size(), stdout);
    }
  }
  if (reader.failed()) {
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
      const int fd = ::open(input->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        std::fprintf(stderr, "korvane-replay: cannot open %s: %s\n", input->c_str(),
                     std::strerror(errno));
        return 1;
      }
      const int result = replay(fd, std::move(set.chains), status);
      ::close(fd);
      return result;
    }
    return replay(STDIN_FILENO, std::move(set.chains), status);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvane-replay: %s\n", e.what());
    return 1;
  }
}
