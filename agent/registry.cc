/*
 * Turns a JSON registry into two flat lists of lower-cased substrings and searches command lines
 * for them. read_registry_file parses and hands problems back as a value; _load moves its lists
 * into the matcher and does the logging. pull_registry works on the file alone and never touches a
 * matcher, so a download takes effect only when refresh_registry sees true and calls reload.
 */
#include "agent/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "agent/transport.h"
#include "base/log.h"
#include "base/pyjson.h"
#include "base/text.h"
#include "platform/file_status.h"
#include "platform/host.h"

namespace bastrel::agent {
namespace {

using base::Json;

// A registry file that cannot be used from some point on.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Each word carries its article, so it can close a message such as "must be text, not a list".
std::string_view type_word(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "an object";
    default:
      return "an unusable value";
  }
}

// obj[key] as text; `fallback` when absent; a LoadError for any other type.
std::string text_field(const Json& obj, const char* key, std::string fallback,
                       std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  // A key holding null is present and therefore refused; only a missing key gets the fallback.
  if (!it->is_string()) {
    throw LoadError(fmt::format("{}: \"{}\" must be text, not {}", where, key, type_word(*it)));
  }
  return it->get<std::string>();
}

// obj[key] as a list of texts, each lower-cased; empty when absent.
std::vector<std::string> lowered_texts(const Json& obj, const char* key, std::string_view where) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end()) return out;
  if (!it->is_array()) {
    throw LoadError(fmt::format("{}: \"{}\" must be a list, not {}", where, key, type_word(*it)));
  }
  for (const Json& item : *it) {
    // One bad item costs the whole list, because the throw abandons `out`: ["x", 5] yields
    // nothing, not even "x".
    if (!item.is_string()) {
      throw LoadError(
          fmt::format("{}: \"{}\" must hold text only, not {}", where, key, type_word(item)));
    }
    out.push_back(base::ascii_lower(item.get<std::string>()));
  }
  return out;
}

// Ids are compared as JSON values, so the number 7 and the text "7" are different entries.
bool contains_id(const std::vector<PatternEntry>& entries, const Json& id) {
  for (const auto& e : entries) {
    if (e.id == id) return true;
  }
  return false;
}

// An empty file gives an empty string; nullopt is kept for a file that cannot be opened or read.
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string errno_text(int err) { return std::system_category().message(err); }

// Writes `bytes` to `path` and flushes them to the disk.
void write_synced(const std::filesystem::path& path, std::string_view bytes) {
  // The mode argument applies only when open creates the file; an existing one is truncated and
  // keeps its own.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw std::runtime_error(fmt::format("cannot open {}: {}", path.string(), errno_text(errno)));
  auto fail = [&](std::string_view what) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    throw std::runtime_error(fmt::format("cannot {} {}: {}", what, path.string(), errno_text(err)));
  };
  // A leftover file keeps its mode through O_TRUNC; the registry is private.
  if (::fchmod(fd, 0600) != 0) fail("restrict");
  // write may take fewer bytes than offered, so the accepted prefix is dropped and the rest
  // offered again. An interrupted call wrote nothing and is simply repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // The contents must reach the disk before the caller renames the file; otherwise a crash could
  // leave the final name on incomplete data.
  if (::fsync(fd) != 0) fail("flush");
  // Some file systems report a write error only at close. `fail` is not used here because it would
  // close the descriptor a second time.
  if (::close(fd) != 0) {
    throw std::runtime_error(fmt::format("cannot close {}: {}", path.string(), errno_text(errno)));
  }
}

// After a rename the directory entry itself has to reach the disk too.
void sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the rename has already taken place by now, so a failure here is not reported.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// len() of the "patterns" value: elements of a list or object, characters of
// a text. Other values have no length.
std::optional<std::size_t> element_count(const Json& patterns) {
  // Truthy values without a length, such as 5 or true, end as nullopt, which the caller turns into
  // a failed pull.
  if (patterns.is_array() || patterns.is_object()) return patterns.size();
  if (patterns.is_string()) {
    const auto& s = patterns.get_ref<const std::string&>();
    // Text that is not valid UTF-8 has no character count to give, so its bytes are counted
    // instead.
    return base::is_valid_utf8(s) ? base::utf8_length(s) : s.size();
  }
  return std::nullopt;
}

}  // namespace

PatternMatcher::PatternMatcher(std::filesystem::path program_dir) {
  if (program_dir.empty()) program_dir = platform::program_directory();
  registry_file_ = program_dir / "registry" / "patterns.json";
  _load();
}

void PatternMatcher::reload() { _load(); }

RegistryFile read_registry_file(const std::filesystem::path& file) {
  RegistryFile result;
  std::error_code ec;
  // The error_code form makes a path that cannot be examined count as missing instead of throwing.
  if (!std::filesystem::exists(file, ec)) return result;
  result.found = true;
  // Whoever could write the registry could blind the sweep to their own
  // command lines.
  if (std::string why = platform::foreign_write_access(file.string()); !why.empty()) {
    result.error = fmt::format("{} refused because {}", file.string(), why);
    return result;
  }
  // References into `result`, so patterns appended before a throw are still in what is returned.
  // If entry 1 of three is broken, entry 0's patterns stay and entry 2 is never read.
  auto& command_patterns = result.command_patterns;
  auto& function_patterns = result.function_patterns;
  try {
    std::optional<std::string> bytes = read_bytes(file);
    if (!bytes) throw LoadError(fmt::format("cannot read {}", file.string()));
    Json data = base::parse_json(*bytes);
    if (!data.is_object()) {
      throw LoadError(fmt::format("the registry must be a JSON object, not {}", type_word(data)));
    }
    auto patterns = data.find("patterns");
    // A registry without "patterns" is valid and simply empty.
    if (patterns != data.end()) {
      if (!patterns->is_array()) {
        throw LoadError(
            fmt::format("\"patterns\" must be a list of entries, not {}", type_word(*patterns)));
      }
      std::size_t index = 0;
      for (const Json& item : *patterns) {
        std::string where = fmt::format("entry {}", index++);
        if (!item.is_object()) {
          throw LoadError(fmt::format("{} must be an object, not {}", where, type_word(item)));
        }
        auto id = item.find("id");
        if (id == item.end()) throw LoadError(fmt::format("{} has no \"id\"", where));
        // Filled in before "runtime" is looked at, so a bad name stops the reading even in an
        // entry that has no patterns. An entry that no pattern refers to is dropped at the end of
        // the iteration.
        auto entry = std::make_shared<PatternEntry>();
        entry->id = *id;
        entry->name = text_field(item, "name", "", where);
        entry->severity = text_field(item, "severity", "MEDIUM", where);
        entry->family = text_field(item, "family", "", where);

        // Static so that the reference below has a lasting object to bind to; being empty, it
        // reads as a runtime without a type.
        static const Json kNoRuntime = Json::object();
        auto rt = item.find("runtime");
        const Json& runtime = rt == item.end() ? kNoRuntime : *rt;
        if (!runtime.is_object()) {
          throw LoadError(
              fmt::format("{}: \"runtime\" must be an object, not {}", where, type_word(runtime)));
        }
        auto type = runtime.find("type");
        // Not a conditional expression: its two arms would meet in a temporary string.
        std::string_view kind;
        // A missing or non-text type leaves `kind` empty. Like an unknown type, it matches neither
        // branch, and the entry adds nothing without being an error.
        if (type != runtime.end() && type->is_string()) kind = type->get_ref<const std::string&>();
        if (kind == "command_match") {
          // Both lists are read in full before the first push, so an error in either adds no
          // pattern from this entry.
          auto texts = lowered_texts(runtime, "patterns", where);
          auto sources = lowered_texts(runtime, "requires_source", where);
          // Each text becomes a pattern of its own with its own copy of the source list; only
          // `entry` is shared.
          for (auto& text : texts) command_patterns.push_back({std::move(text), sources, entry});
        } else if (kind == "function_call") {
          std::string module = text_field(runtime, "module", "", where);
          for (const auto& fn : lowered_texts(runtime, "functions", where)) {
            // Module "Pickle" with function "Load" gives "pickle.load"; the function names arrive
            // already lower-cased.
            function_patterns.push_back({base::ascii_lower(module) + "." + fn, entry});
          }
        }
      }
    }
  } catch (const std::exception& e) {
    result.error = e.what();
  }
  return result;
}

void PatternMatcher::_load() {
  auto& log = base::agent_logger();
  RegistryFile file = read_registry_file(registry_file_);
  // Replaced before the outcome is examined, so a missing or refused file empties the matcher, and
  // the counts logged below are those of the new lists.
  command_patterns = std::move(file.command_patterns);
  function_patterns = std::move(file.function_patterns);
  if (!file.found) {
    log.warn("No pattern registry found — running without detection");
  } else if (file.error) {
    log.warn("Registry load failed: {}", *file.error);
  } else {
    log.info("Registry loaded: {} command + {} function patterns", command_patterns.size(),
             function_patterns.size());
  }
}

std::vector<PatternEntry> PatternMatcher::match_command(std::string_view command) const {
  return match_lowered(base::ascii_lower(command));
}

std::vector<PatternEntry> PatternMatcher::match_lowered(const std::string& lowered) const {
  std::vector<PatternEntry> hits;
  for (const auto& p : command_patterns) {
    // An empty text is found at position 0 of every command line, so such a pattern depends on its
    // source list alone.
    if (lowered.find(p.text) == std::string::npos) continue;
    // The sources are alternatives: one of them anywhere in the command line is enough, before or
    // after the pattern text.
    if (!p.requires_source.empty()) {
      bool source_present = false;
      for (const auto& s : p.requires_source) {
        if (lowered.find(s) != std::string::npos) {
          source_present = true;
          break;
        }
      }
      if (!source_present) continue;
    }
    // Two registry entries may share an id; the one whose pattern comes first in the list is
    // reported, with its name and severity.
    if (!contains_id(hits, p.entry->id)) hits.push_back(*p.entry);
  }
  return hits;
}

std::vector<PatternEntry> PatternMatcher::match_process(std::string_view cmdline) const {
  // Lower-cased once for both passes.
  const std::string lowered = base::ascii_lower(cmdline);
  std::vector<PatternEntry> hits = match_lowered(lowered);
  for (const auto& p : function_patterns) {
    if (lowered.find(p.text) == std::string::npos) continue;
    // `hits` already holds the command hits, so an id reported there is not repeated for a
    // function pattern.
    if (!contains_id(hits, p.entry->id)) hits.push_back(*p.entry);
  }
  return hits;
}

bool pull_registry(const ServerClient& server, const std::filesystem::path& registry_file,
                   std::chrono::milliseconds timeout) {
  if (!server.has_url() || !server.has_key()) return false;
  auto& log = base::agent_logger();
  try {
    platform::HttpResponse reply = server.get("/api/registry", timeout);
    // A cancelled request is logged as information, not as a warning, and so is kept out of the
    // exception path below.
    if (reply.cancelled) {
      log.info("Registry pull {}", reply.error);
      return false;
    }
    if (!reply.transport_ok()) throw std::runtime_error(reply.error);
    if (!reply.ok()) throw std::runtime_error(fmt::format("HTTP status {}", reply.status));

    Json data = base::parse_json(reply.body);
    const Json* patterns = nullptr;
    // A reply that is valid JSON but not an object leaves `patterns` null and is handled like one
    // without the key.
    if (data.is_object()) {
      auto it = data.find("patterns");
      if (it != data.end()) patterns = &*it;
    }
    if (patterns == nullptr || !base::py_truthy(*patterns)) {
      log.warn("Registry pull: unexpected/empty response — keeping current patterns");
      return false;
    }
    // Counted before anything is written, so that a reply whose "patterns"
    // cannot be counted never replaces the stored file.
    std::optional<std::size_t> count = element_count(*patterns);
    if (!count) {
      throw std::runtime_error(fmt::format("\"patterns\" is {}, not a list", type_word(*patterns)));
    }

    const std::string new_hash = md5_hex(reply.body);
    // Compared with the bytes on disk, not with what the matcher holds. A missing or unreadable
    // file has no hash and is always written.
    if (auto current = read_bytes(registry_file); current && md5_hex(*current) == new_hash) {
      return false;
    }

    const std::filesystem::path dir = registry_file.parent_path();
    std::filesystem::create_directories(dir);
    // In the same directory as the target, so the rename stays within one file system and swaps
    // the file in one step.
    const std::filesystem::path tmp = dir / (registry_file.filename().string() + ".tmp");
    write_synced(tmp, reply.body);
    std::filesystem::rename(tmp, registry_file);
    sync_directory(dir);

    // The count is of entries: one entry with two texts is 1 here but 2 command patterns when
    // loaded.
    log.info("Registry updated from server: {} patterns ({})", *count, new_hash.substr(0, 8));
    return true;
  } catch (const std::exception& e) {
    log.warn("Registry pull failed — keeping current patterns: {}", e.what());
    return false;
  }
}

void refresh_registry(PatternMatcher& matcher, const ServerClient& server) {
  auto& log = base::agent_logger();
  try {
    // False covers an unchanged file, a failed pull and a missing URL or key alike; in each case
    // the lists in memory stay as they are.
    if (!pull_registry(server, matcher.registry_file())) return;
    matcher.reload();
    log.info("Patterns reloaded: {} command + {} function", matcher.command_patterns.size(),
             matcher.function_patterns.size());
  } catch (const std::exception& e) {
    log.warn("Registry refresh skipped: {}", e.what());
  }
}

}  // namespace bastrel::agent
