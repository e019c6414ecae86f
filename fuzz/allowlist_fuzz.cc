// The credential guard's custom allowlist file: CredentialGuard built over
// the file (merged into the built-in allowlist), its allowlist, stats and
// reload, and check() of credential reads by the listed tools. The guard runs
// in detect mode with every accessor named, so nothing is killed and /proc
// is never searched.
//
// Checks beyond "no crash":
// - the built-in allowlist survives any file; every name is lower-case;
// - a file that is an object of lists of texts is merged exactly (names
//   lower-cased); any other file adds only names and categories it holds;
// - stats count the allowlist; reloading the file gives it again, reloading
//   without a file gives the built-in one;
// - a read by a listed tool, in any ASCII case, is allowed; a read by an
//   unlisted one gives one "detected" event that names it.
#include <cctype>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.h"
#include "base/text.h"
#include "chain_detector/credential_guard.h"
#include "fuzz/harness.h"

namespace {

namespace fuzz = bastrel::fuzz;
using bastrel::base::Json;
using bastrel::detector::Allowlist;
using bastrel::detector::BUILTIN_ALLOWLIST;
using bastrel::detector::CredentialGuard;

constexpr int kPid = 4242;
constexpr std::size_t kMaxNamesChecked = 16;  // per category and input

// A credential path of each category.
struct Sample {
  const char* category;
  const char* path;
};
constexpr Sample kSamples[] = {
    {"ssh", "/home/u/.ssh/id_rsa"},
    {"cloud_aws", "/home/u/.aws/credentials"},
    {"cloud_gcp", "/home/u/.config/gcloud/credentials.db"},
    {"cloud_k8s", "/home/u/.kube/config"},
    {"env_files", "/home/u/project/.env.local"},
    {"vcs", "/home/u/.gitconfig"},
    {"registry_npm", "/home/u/.npmrc"},
    {"registry_pypi", "/home/u/.pypirc"},
    {"registry_docker", "/home/u/.docker/config.json"},
    {"database", "/home/u/.pgpass"},
    {"shell_history", "/home/u/.bash_history"},
    {"ide_ai", "/home/u/.claude/settings.json"},
    {"saas_tokens", "/home/u/.config/Slack/Cookies"},
};

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The allowlist a file of lists of texts gives; nullopt for any other file.
std::optional<Allowlist> merged(const std::optional<Json>& doc) {
  if (!doc || !doc->is_object()) return std::nullopt;
  Allowlist out = BUILTIN_ALLOWLIST;
  for (const auto& [category, value] : doc->items()) {
    if (!value.is_array()) return std::nullopt;
    std::set<std::string>& names = out[category];
    for (const Json& name : value) {
      if (!name.is_string()) return std::nullopt;
      names.insert(bastrel::base::unicode_lower(name.get<std::string>()));
    }
  }
  return out;
}

// Whether the file names `name` (lower-cased) under `category`.
bool file_names(const std::optional<Json>& doc, const std::string& category,
                const std::string& name) {
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find(category);
  if (it == doc->end() || !it->is_array()) return false;
  for (const Json& entry : *it) {
    if (entry.is_string() && bastrel::base::unicode_lower(entry.get<std::string>()) == name) {
      return true;
    }
  }
  return false;
}

void check_reads(CredentialGuard& guard, const Allowlist& allowlist) {
  for (const Sample& sample : kSamples) {
    const std::string path = sample.path;
    if (bastrel::detector::classify_category(path) != sample.category) continue;
    auto found = allowlist.find(sample.category);
    const std::set<std::string> none;
    const std::set<std::string>& allowed = found == allowlist.end() ? none : found->second;
    std::size_t checked = 0;
    for (const std::string& name : allowed) {
      if (checked++ == kMaxNamesChecked) break;
      if (name.empty()) continue;  // an empty name is taken as "<unknown>"
      FUZZ_CHECK(guard.check(path, kPid, name).empty());
      FUZZ_CHECK(guard.check(path, kPid, ascii_upper(name)).empty());
    }
    for (const char* reader : {"zz-unlisted-reader", "curl"}) {
      const std::string name = reader;
      if (allowed.count(name) != 0) continue;
      const auto events = guard.check(path, kPid, name);
      FUZZ_CHECK(events.size() == 1);
      FUZZ_CHECK(events[0].action == "detected");
      FUZZ_CHECK(events[0].pid == kPid);
      FUZZ_CHECK(events[0].process_name == name);
      FUZZ_CHECK(events[0].category == sample.category);
      FUZZ_CHECK(events[0].path == path);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::quiet_logs();
  const std::string_view text = fuzz::as_text(data, size);
  const std::filesystem::path file = fuzz::temp_dir() / "allowlist.json";
  fuzz::write_file(file, text);

  CredentialGuard guard("detect", file.string());
  const Allowlist allowlist = guard.allowlist();
  const std::optional<Json> doc = fuzz::try_parse_json(text);

  for (const auto& [category, names] : BUILTIN_ALLOWLIST) {
    auto it = allowlist.find(category);
    FUZZ_CHECK(it != allowlist.end());
    for (const std::string& name : names) FUZZ_CHECK(it->second.count(name) == 1);
  }
  std::size_t total = 0;
  for (const auto& [category, names] : allowlist) {
    total += names.size();
    for (const std::string& name : names) {
      FUZZ_CHECK(name == bastrel::base::unicode_lower(name));
      auto builtin = BUILTIN_ALLOWLIST.find(category);
      const bool is_builtin = builtin != BUILTIN_ALLOWLIST.end() && builtin->second.count(name);
      FUZZ_CHECK(is_builtin || file_names(doc, category, name));
    }
  }
  if (const std::optional<Allowlist> want = merged(doc)) FUZZ_CHECK(allowlist == *want);

  const Json stats = guard.stats();
  FUZZ_CHECK(stats["categories"] == allowlist.size());
  FUZZ_CHECK(stats["total_allowed_procs"] == total);

  check_reads(guard, allowlist);

  guard.reload_allowlist(file.string());
  FUZZ_CHECK(guard.allowlist() == allowlist);
  guard.reload_allowlist();
  FUZZ_CHECK(guard.allowlist() == BUILTIN_ALLOWLIST);
  return 0;
}
