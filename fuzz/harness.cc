/*
 * Backs the fuzz targets with file, text, logging and check helpers. Setup work sits in
 * function-local statics, so the temporary directory and the silenced loggers are prepared on
 * first use and kept for later inputs. Failing to make the directory, or to open or write a file,
 * prints the reason and aborts, so a target never runs on half-written data.
 */
#include "fuzz/harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "base/log.h"

namespace bastrel::fuzz {
namespace {

// The temporary directory and its removal at exit.
struct TempDir {
  TempDir() {
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
    if (base == nullptr) base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; otherwise the pattern would start at the root directory.
    if (base == nullptr || *base == '\0') base = "/tmp";
    std::string pattern = std::string(base) + "/bastrel-fuzz-XXXXXX";
    // mkdtemp overwrites the six X's in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("bastrel fuzz: mkdtemp");
      std::abort();
    }
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// The caller's flag decides between replacing and appending. Empty bytes still create the file, or
// truncate it under O_TRUNC.
void write_all(const std::filesystem::path& path, std::string_view bytes, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) {
    std::perror(("bastrel fuzz: open " + path.string()).c_str());
    std::abort();
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) {
      std::perror(("bastrel fuzz: write " + path.string()).c_str());
      std::abort();
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::fflush(stderr);
  std::abort();
}

// The views point into text, which must outlive them. "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The separator must not be empty, since each step has to shorten text. Empty text gives one empty
// part, unlike split_lines.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
      parts.push_back(text);
      return parts;
    }
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + separator.size());
  }
}

const std::filesystem::path& temp_dir() {
  static const TempDir dir;
  return dir.path;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  write_all(path, bytes, O_TRUNC);
}

void append_file(const std::filesystem::path& path, std::string_view bytes) {
  write_all(path, bytes, O_APPEND);
}

void quiet_logs() {
  static const bool done = [] {
    // The loggers are not registered with spdlog: each one the targets
    // reach is turned off by name.
    base::agent_logger().inner().set_level(spdlog::level::off);
    for (const char* module : {"auditd_watcher", "dns_log_tailer", "credential_guard", "engine"}) {
      base::detector_logger(module).inner().set_level(spdlog::level::off);
    }
    return true;
  }();
  (void)done;
}

std::optional<base::Json> try_parse_json(std::string_view text) {
  try {
    return base::parse_json(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace bastrel::fuzz
