/*
 * Builds the set of detection chains from the built-in library plus YAML files named directly or
 * found in directories. Each file is parsed and checked in full before anything from it is kept,
 * so it contributes either everything or only a refusal report. Disables are collected along the
 * way and applied once all paths are read, which makes their effect independent of file order.
 * Load problems are returned as data in the per-file reports; a later step turns those into
 * levelled messages for the log.
 */
#include "chain_detector/chain_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "chain_detector/chain_file_reader.h"
#include "chain_detector/chains.h"
#include "chain_detector/engine.h"
#include "chain_detector/events.h"

namespace bastrel::detector {
namespace {

using chain_file_detail::in_quotes;
using chain_file_detail::Reader;

// Why `path` (a file or a chains directory) may not be trusted, or nullopt.
std::optional<std::string> untrusted_reason(const std::filesystem::path& path) {
  // stat() follows symlinks, so the owner and mode judged here are those of the target.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // reading it reports the failure
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return "owned by uid " + std::to_string(st.st_uid) +
           ", not by root or the agent's user; a chain file can switch detections off";
  }
  // Either write bit is enough: mode 0664 & 0022 leaves 0020, so the file is refused and shown as
  // "0664", while 0644 leaves 0 and passes.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("writable by group or others (mode ") + mode +
           "); a chain file can switch detections off";
  }
  return std::nullopt;
}

// Holds the state of a single load. load() moves the result out at the end, so each instance
// serves one call.
class SetLoader {
 public:
  explicit SetLoader(const ChainLoadOptions& options) : options_(options) {}

  ChainSet load(const std::vector<std::filesystem::path>& paths);

 private:
  void load_file(const std::filesystem::path& path, bool top_level);
  // Records `path` as refused for `problem`.
  void refuse(const std::string& path, const std::string& problem) {
    ChainFileReport report;
    report.path = path;
    report.refused = true;
    report.errors.push_back(path + ": " + problem);
    set_.files.push_back(std::move(report));
  }

  ChainLoadOptions options_;
  ChainSet set_;
  // Covers the built-in chains too, and keeps an id even after its chain is disabled.
  std::map<std::string, std::string, std::less<>> file_by_id_;  // where each loaded id came from
  // A file that was read but then refused for its content stays in here, so naming it again gives
  // a warning, not a second refusal.
  std::set<std::string> loaded_files_;                          // canonical paths
  // The index lets a disable that matches nothing put its warning on the report of the file that
  // asked for it. It stays valid because reports are only ever appended.
  std::vector<std::pair<std::size_t, ChainDisable>> disables_;  // with the report index
};

// Reads one file and, if it has no errors, the files it includes. `top_level` is false for an
// included file, which limits the recursion to one level.
void SetLoader::load_file(const std::filesystem::path& path, bool top_level) {
  ChainFileReport report;
  report.path = path.string();
  std::error_code ec;
  // Resolving symlinks and dot segments lets two spellings of one path count as the same file.
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (!ec && loaded_files_.contains(canonical.string())) {
    report.warnings.push_back(report.path + ": already loaded; read once only");
    set_.files.push_back(std::move(report));
    return;
  }
  if (std::filesystem::is_directory(path, ec)) {
    return refuse(report.path, "is a directory (an include names files only)");
  }
  if (options_.require_trusted_files) {
    if (auto why = untrusted_reason(path)) {
      return refuse(report.path, "refused: " + *why);
    }
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return refuse(report.path, std::string("cannot read: ") + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return refuse(report.path, std::string("cannot read: ") + std::strerror(errno));
  }
  if (!ec) loaded_files_.insert(canonical.string());

  ParsedChainFile parsed = parse_chain_file(text.str(), report.path);
  // This error refuses the included file itself; the file that included it is already loaded by
  // then and stays so.
  if (!top_level && !parsed.includes.empty()) {
    const auto& inc = parsed.includes.front();
    parsed.errors.push_back(report.path + ":" + std::to_string(inc.line) + ": " + inc.field +
                            ": an included file may not include further files");
  }
  // Checked before anything is kept, so a missing include refuses the including file as a whole.
  // An include that exists but fails later is refused in its own report.
  if (top_level) {
    for (const auto& inc : parsed.includes) {
      std::error_code exists_ec;
      if (!std::filesystem::exists(inc.path, exists_ec)) {
        parsed.errors.push_back(report.path + ":" + std::to_string(inc.line) + ": " + inc.field +
                                ": " + in_quotes(inc.path) + " does not exist");
      } else if (std::filesystem::is_directory(inc.path, exists_ec)) {
        parsed.errors.push_back(report.path + ":" + std::to_string(inc.line) + ": " + inc.field +
                                ": " + in_quotes(inc.path) +
                                " is a directory; include names files");
      }
    }
  }
  // The first file to load an id keeps it. If one file holds a and b and a later one holds b and
  // c, the later file is refused entirely, so c is not loaded either.
  for (std::size_t i = 0; i < parsed.chains.size(); ++i) {
    const std::string& id = parsed.chains[i].chain_id;
    if (auto it = file_by_id_.find(id); it != file_by_id_.end()) {
      parsed.errors.push_back(report.path + ":" + std::to_string(parsed.chain_lines[i]) +
                              ": chains[" + std::to_string(i) + "].id: " + in_quotes(id) +
                              " is already loaded from " + it->second +
                              "; a chain is changed by disabling it and adding one under a new id");
    }
  }
  if (!parsed.errors.empty()) {
    report.refused = true;
    report.errors = std::move(parsed.errors);
    set_.files.push_back(std::move(report));
    return;
  }
  report.chains = parsed.chains.size();
  // Taken before the report is appended, so it is the slot this report will occupy. Includes load
  // afterwards and get later slots.
  const std::size_t index = set_.files.size();
  for (ChainDefinition& chain : parsed.chains) {
    // The id must be copied into the map before the next statement moves the chain away.
    file_by_id_.emplace(chain.chain_id, report.path);
    set_.chains.push_back(std::move(chain));
  }
  for (ChainDisable& d : parsed.disables) disables_.emplace_back(index, std::move(d));
  set_.files.push_back(std::move(report));
  for (const auto& inc : parsed.includes) load_file(inc.path, false);
}

ChainSet SetLoader::load(const std::vector<std::filesystem::path>& paths) {
  // The built-in chains go in first, so a file that reuses one of their ids is the one refused.
  // The count is taken before disables and is not lowered when one removes a built-in chain.
  set_.chains = chain_library();
  set_.builtin_chains = set_.chains.size();
  for (const ChainDefinition& c : set_.chains) {
    file_by_id_.emplace(c.chain_id, std::string(BUILTIN_CHAIN_FILE) + " (built in)");
  }
  for (const std::filesystem::path& path : paths) {
    std::error_code ec;
    // A path that does not exist also takes this branch; load_file then fails to open it and
    // records the refusal.
    if (!std::filesystem::is_directory(path, ec)) {
      load_file(path, true);
      continue;
    }
    // The directory is checked as well as its files, since write access to it is enough to add or
    // replace files inside.
    if (options_.require_trusted_files) {
      if (auto why = untrusted_reason(path)) {
        refuse(path.string(), "refused: " + *why);
        continue;
      }
    }
    std::vector<std::filesystem::path> files;
    // A failed increment sets `ec` and ends the loop. The directory is then refused as a whole,
    // without loading the names gathered so far.
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".") || !name.ends_with(".yaml")) continue;
      std::error_code kind_ec;
      if (std::filesystem::is_directory(it->path(), kind_ec)) continue;
      files.push_back(it->path());
    }
    if (ec) {
      refuse(path.string(), "cannot list: " + ec.message());
      continue;
    }
    // Directory iteration order is unspecified, and order decides which file wins an id clash.
    // Sorting is textual, so 10-a.yaml loads before 9-b.yaml.
    std::sort(files.begin(), files.end());
    for (const auto& f : files) load_file(f, true);
  }

  // Remembers ids already removed, so a second disable of the same chain is skipped silently and
  // does not warn that no such chain is loaded.
  std::set<std::string, std::less<>> disabled;
  for (auto& [index, d] : disables_) {
    if (disabled.contains(d.chain_id)) continue;
    const std::string& id = d.chain_id;
    auto it = std::find_if(set_.chains.begin(), set_.chains.end(),
                           [&](const ChainDefinition& c) { return c.chain_id == id; });
    // An unknown id is only a warning: the file that named it keeps its chains and is not marked
    // refused.
    if (it == set_.chains.end()) {
      set_.files[index].warnings.push_back(d.file + ":" + std::to_string(d.line) + ": " + d.field +
                                           ": no chain " + in_quotes(d.chain_id) +
                                           " is loaded; nothing disabled");
      continue;
    }
    set_.chains.erase(it);
    disabled.insert(d.chain_id);
    set_.disabled.push_back({d.chain_id, d.file});
  }
  // The explicit move is needed because `set_` is a member, which a plain return would copy.
  return std::move(set_);
}

}  // namespace

ParsedChainFile parse_chain_file(std::string_view text, const std::string& file, bool builtin) {
  return Reader(file, builtin).read(text);
}

// Warnings do not count against the result, and a set with no file reports yields true.
bool ChainSet::all_loaded() const {
  return std::none_of(files.begin(), files.end(),
                      [](const ChainFileReport& f) { return f.refused; });
}

ChainSet load_chain_set(const std::vector<std::filesystem::path>& paths,
                        const ChainLoadOptions& options) {
  return SetLoader(options).load(paths);
}

// Messages follow load order, with each file's status ahead of its warnings, and the disabled
// chains come last.
std::vector<ChainSetMessage> describe_chain_set(const ChainSet& set) {
  using Level = ChainSetMessage::Level;
  std::vector<ChainSetMessage> out;
  for (const ChainFileReport& f : set.files) {
    if (f.refused) {
      // Only the first error is spelled out: a file with three errors shows that one plus "(and 2
      // more errors)".
      std::string text = "Chain file refused: " + (f.errors.empty() ? f.path : f.errors.front());
      if (f.errors.size() > 1) {
        text += " (and " + std::to_string(f.errors.size() - 1) + " more errors)";
      }
      // A file with warnings and no chains, such as one named twice, gets only its warnings. One
      // with neither, for example holding just disables that matched, is still reported as loaded
      // with 0 chains.
      out.push_back({Level::ERROR, std::move(text)});
    } else if (f.warnings.empty() || f.chains > 0) {
      out.push_back({Level::INFO, "Chain file loaded: " + f.path + " (" + std::to_string(f.chains) +
                                      " chains)"});
    }
    for (const std::string& w : f.warnings) out.push_back({Level::WARNING, "Chain file: " + w});
  }
  for (const DisabledChain& d : set.disabled) {
    out.push_back({Level::WARNING, "Chain disabled: " + d.chain_id + " (by " + d.file + ")"});
  }
  return out;
}

std::string_view to_string(ChainSetMessage::Level level) {
  switch (level) {
    case ChainSetMessage::Level::INFO:
      return "INFO";
    case ChainSetMessage::Level::WARNING:
      return "WARNING";
    case ChainSetMessage::Level::ERROR:
      return "ERROR";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

// The text is passed as an argument, not as the format string, so braces in a path or id are
// printed as they are.
void log_chain_set(const ChainSet& set, base::Logger& log) {
  for (const ChainSetMessage& m : describe_chain_set(set)) {
    switch (m.level) {
      case ChainSetMessage::Level::INFO:
        log.info("{}", m.text);
        break;
      case ChainSetMessage::Level::WARNING:
        log.warn("{}", m.text);
        break;
      case ChainSetMessage::Level::ERROR:
        log.error("{}", m.text);
        break;
    }
  }
}

}  // namespace bastrel::detector
