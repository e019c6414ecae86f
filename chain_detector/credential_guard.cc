/*
 * Turns an observed file access into zero or more decisions. check() drops paths outside the
 * credential pattern, sorts the rest into a category, settles who the accessor is (the given pid,
 * or a scan of open files) and compares each lower-cased name with that category's set. In enforce
 * mode kill_process() runs before the event is built, so the event carries the outcome. The state
 * that changes after construction is the allowlist: build_allowlist() makes a whole new map from
 * the built-in one and an optional JSON file, and a mutex guards the pointer to it.
 */
#include "chain_detector/credential_guard.h"

#include <csignal>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/clock.h"
#include "base/log.h"
#include "base/regex.h"
#include "base/text.h"
#include "chain_detector/chains.h"
#include "chain_detector/self_identity.h"
#include "platform/process_table.h"
#include "platform/signals.h"

namespace bastrel::detector {
namespace {

base::Logger& log() { return base::detector_logger("credential_guard"); }

// Compiled on first use and kept for the life of the process; C++ makes the initialisation of a
// local static thread-safe, so concurrent check() calls need no lock here.
const base::Regex& credential_re() {
  static const std::shared_ptr<const base::Regex> re =
      base::Regex::compile(CREDENTIAL_PATHS_EXPANDED, base::kIgnoreCase);
  return *re;
}

// Pairs a category name with the source of its regex. The position in the array matters twice: it
// sets the priority, and it is the index that links a compiled pattern back to its name.
struct CategoryPattern {
  const char* category;
  const char* pattern;
};

// Tried in this order; the first match names the category.
constexpr CategoryPattern kCategoryPatterns[] = {
    {"ssh", R"(/\.ssh/)"},
    {"cloud_aws", R"(/\.aws/)"},
    {"cloud_gcp", R"(/\.config/gcloud/)"},
    {"cloud_azure", R"(/\.azure/)"},
    {"cloud_k8s", R"(/\.kube/)"},
    {"env_files", R"(/\.env($|\.)|/\.envrc$|/secrets\.(json|ya?ml)$)"},
    {"vcs", R"(/\.gh/|/\.git-credentials|/\.config/git/|/\.netrc$|/\.gitconfig$|/\.glab-cli/)"},
    {"registry_npm", R"(/\.npmrc$)"},
    {"registry_pypi", R"(/\.pypirc$)"},
    {"registry_cargo", R"(/\.cargo/credentials)"},
    {"registry_gem", R"(/\.gem/credentials)"},
    {"registry_docker",
     R"(/\.docker/config\.json|/\.config/containers/auth\.json|/\.helm/registry/)"},
    {"browser",
     R"(/Chrome/|/BraveSoftware/|/Microsoft Edge/|/microsoft-edge/|/firefox/|/Firefox/)"},
    {"crypto_wallet",
     R"(/\.electrum/|/\.bitcoin/|/\.dogecoin/|/\.litecoin/|/Exodus/|/Atomic/|/Ledger Live/|/Trezor Suite/|/keystore/UTC--)"},
    {"database",
     R"(/\.pgpass$|/\.my\.cnf$|/\.mongorc|/\.dbeaver-data/|/\.snowsql/|/\.databricks/)"},
    {"shell_history", R"(/\.(bash|zsh|fish)_history$|/\.history$|PSReadLine/ConsoleHost_history)"},
    {"ide_ai", R"(/\.cursor/|/\.claude/|/github-copilot/|/\.aider/|/\.continue/config\.json)"},
    {"saas_tokens", R"(/Slack/|/discord/|/TelegramDesktop/|/Signal/)"},
};

// The compiled patterns, in the same order and number as kCategoryPatterns. classify_category()
// relies on that: entry i here must belong to entry i there.
const std::vector<std::shared_ptr<const base::Regex>>& category_res() {
  static const std::vector<std::shared_ptr<const base::Regex>> res = [] {
    std::vector<std::shared_ptr<const base::Regex>> v;
    for (const CategoryPattern& c : kCategoryPatterns) {
      v.push_back(base::Regex::compile(c.pattern, base::kIgnoreCase));
    }
    return v;
  }();
  return res;
}

// Process names are compared lower-cased on both sides, with the Unicode
// case mappings the rest of the detector compares names by.
std::string lower(std::string_view s) { return base::unicode_lower(s); }

// Merges `path` into `allowlist`. A failure leaves what was merged before it
// and is returned as text.
std::optional<std::string> merge_custom(Allowlist& allowlist, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "cannot open " + path;
  std::stringstream buf;
  buf << in.rdbuf();
  // A failure in the middle of reading shows up as badbit on the input stream; without this test a
  // truncated text would go on to the parser.
  if (in.bad()) return "cannot read " + path;
  base::Json doc;
  try {
    doc = base::parse_json(buf.str());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  if (!doc.is_object()) return "top level of " + path + " is not a JSON object";
  // Categories are merged one at a time straight into the caller's map, so an error return keeps
  // the categories already handled and leaves out those that follow.
  for (const auto& [category, value] : doc.items()) {
    if (!value.is_array()) {
      return "value of \"" + category + "\" is not a list of process names";
    }
    // Category keys are compared as written, while process names are lower-cased. A key "SSH"
    // would therefore become a category of its own, which classify_category() never returns.
    auto existing = allowlist.find(category);
    if (existing != allowlist.end()) {
      // Names before a bad entry stay, as they would when added one by one.
      for (const base::Json& name : value) {
        if (!name.is_string()) {
          return "entry of \"" + category + "\" is not a process name: " + name.dump();
        }
        existing->second.insert(lower(name.get<std::string>()));
      }
    } else {
      // A new category is added only once its whole list is good.
      std::set<std::string> names;
      for (const base::Json& name : value) {
        if (!name.is_string()) {
          return "entry of \"" + category + "\" is not a process name: " + name.dump();
        }
        names.insert(lower(name.get<std::string>()));
      }
      allowlist.emplace(category, std::move(names));
    }
  }
  return std::nullopt;
}

// Starts from a copy, so BUILTIN_ALLOWLIST itself stays untouched. A missing path, an empty one or
// one that is not a regular file gives the built-in list without a warning. A file that fails part
// way is logged, and the map is still returned with what was merged up to then.
std::shared_ptr<const Allowlist> build_allowlist(const std::optional<std::string>& custom_path) {
  auto allowlist = std::make_shared<Allowlist>(BUILTIN_ALLOWLIST);
  if (custom_path && !custom_path->empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*custom_path, ec)) {
      std::optional<std::string> error;
      // merge_custom() returns the failures it foresees as text; an exception from elsewhere in it
      // is turned into the same text here, so a bad file cannot make construction or a reload fail
      // by that route.
      try {
        error = merge_custom(*allowlist, *custom_path);
      } catch (const std::exception& e) {
        error = std::string(e.what());
      }
      if (error) {
        log().warn("Failed to load custom allowlist: {}", *error);
      } else {
        log().info("Loaded custom allowlist from {}", *custom_path);
      }
    }
  }
  return allowlist;
}

// Whether the process now holding `pid` (pinned by `handle`) is still the
// accessor we decided on.
bool still_same_process(const platform::ProcessHandle& handle, const std::string& proc_name) {
  // Without a reported name there is nothing to compare, so the start time given when the handle
  // was opened is the only identity check left.
  if (proc_name.empty() || proc_name == "<unknown>") return true;
  platform::ProcessTable* table = platform::system_process_table();
  if (table == nullptr) return true;
  platform::ProcessResult<platform::ProcessBrief> brief = table->process(handle.pid());
  // Only a definite "no such process" counts as a different process. With another lookup error the
  // identity stays unconfirmed but accepted, and send_signal() then reports its own result.
  if (!brief.ok()) return brief.error != platform::ProcessError::kNoSuchProcess;
  // The audit comm is the kernel's name, cut at 15 bytes; the table may show
  // the longer name that begins with it.
  return brief.value.name.starts_with(proc_name);
}

}  // namespace

// The keys must be spelled as in kCategoryPatterns, and the names must be lower-case, because
// check() lowers the accessor's name but not these. An empty set, as for "browser", means that
// every accessor is reported unless a custom file adds names.
const Allowlist BUILTIN_ALLOWLIST = {
    {"ssh",
     {"ansible", "ansible-playbook", "git", "git-remote-https", "git-remote-ssh", "mosh-server",
      "rsync", "scp", "sftp", "ssh", "ssh-add", "ssh-agent", "ssh-keygen", "sshd"}},
    {"cloud_aws",
     {"aws", "boto3", "cdk", "pulumi", "python", "python3", "sam", "serverless", "terraform"}},
    {"cloud_gcp", {"bq", "gcloud", "gsutil", "pulumi", "python", "python3", "terraform"}},
    {"cloud_azure", {"az", "func", "pulumi", "python", "python3", "terraform"}},
    {"cloud_k8s", {"argocd", "helm", "k9s", "kubectl", "kubectx", "kubens", "pulumi", "terraform"}},
    {"env_files",
     {"direnv", "docker", "docker-compose", "node", "php", "podman", "python", "python3", "ruby"}},
    {"vcs", {"gh", "git", "git-credential-manager", "git-credential-store", "glab", "hub"}},
    {"registry_npm", {"corepack", "npm", "npx", "pnpm", "yarn"}},
    {"registry_pypi", {"flit", "pdm", "pip", "pip3", "poetry", "python", "python3", "twine", "uv"}},
    {"registry_cargo", {"cargo", "rustup"}},
    {"registry_gem", {"bundle", "bundler", "gem", "ruby"}},
    {"registry_docker", {"buildah", "crane", "docker", "helm", "podman", "skopeo"}},
    {"browser", {}},
    {"crypto_wallet", {}},
    {"database",
     {"datagrip", "dbeaver", "mongo", "mongosh", "mysql", "pgadmin", "psql", "redis-cli"}},
    {"shell_history", {}},
    {"ide_ai", {"claude", "code", "cursor", "windsurf"}},
    {"saas_tokens", {}},
};

std::string_view guard_mode_value(GuardMode mode) {
  switch (mode) {
    case GuardMode::DETECT:
      return "detect";
    case GuardMode::SHADOW:
      return "shadow";
    case GuardMode::ENFORCE:
      return "enforce";
  }
  // Reached only for a value outside the three enumerators; the switch has no default.
  return "detect";
}

// The match is exact, case included: "DETECT" gives nullopt, which the constructor turns into an
// exception.
std::optional<GuardMode> parse_guard_mode(std::string_view value) {
  if (value == "detect") return GuardMode::DETECT;
  if (value == "shadow") return GuardMode::SHADOW;
  if (value == "enforce") return GuardMode::ENFORCE;
  return std::nullopt;
}

// The order of these assignments is the order of the keys in the output, and the tests compare it.
base::Json GuardEvent::to_dict() const {
  base::Json d = base::Json::object();
  d["timestamp"] = timestamp;
  d["mode"] = mode;
  d["path"] = path;
  d["pid"] = pid;
  d["process_name"] = process_name;
  d["category"] = category;
  d["action"] = action;
  d["reason"] = reason;
  return d;
}

const std::vector<std::string>& guard_categories() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const CategoryPattern& c : kCategoryPatterns) v.emplace_back(c.category);
    return v;
  }();
  return names;
}

// Independent of the category patterns: a path may be a credential path with category "unknown",
// or fit a category and still not be a credential path. check() asks this first.
bool is_credential_path(std::string_view path) { return credential_re().search(path); }

// The first match wins, so the order of the table decides overlaps: "/home/u/.aws/.env" fits both
// cloud_aws and env_files and is classified as cloud_aws, which comes earlier.
std::string classify_category(std::string_view path) {
  const auto& res = category_res();
  for (std::size_t i = 0; i < res.size(); ++i) {
    if (res[i]->search(path)) return kCategoryPatterns[i].category;
  }
  return "unknown";
}

namespace {
// Called from the initializer list for mode_, the first member, so an invalid mode throws before
// the allowlist file is opened.
GuardMode mode_or_throw(std::string_view mode) {
  std::optional<GuardMode> parsed = parse_guard_mode(mode);
  if (!parsed) {
    throw std::invalid_argument("invalid credential guard mode '" + std::string(mode) +
                                "' (expected detect, shadow or enforce)");
  }
  return *parsed;
}
}  // namespace

// An empty callback is replaced by one that does nothing, because calling an empty std::function
// throws; check() can then call it without a test.
CredentialGuard::CredentialGuard(std::string_view mode,
                                 std::optional<std::string> custom_allowlist_path,
                                 EventCallback event_callback, SelfIdentity* self)
    : mode_(mode_or_throw(mode)),
      event_callback_(event_callback ? std::move(event_callback) : [](const GuardEvent&) {}),
      self_(self),
      allowlist_(build_allowlist(custom_allowlist_path)) {
  log().info("CredentialGuard initialized; mode={}; categories={}", guard_mode_value(mode_),
             allowlist_->size());
}

// Copies the pointer under the lock and nothing more. The map it points to is const and stays
// alive as long as the caller holds the copy, even if a reload replaces it meanwhile.
std::shared_ptr<const Allowlist> CredentialGuard::current_allowlist() const {
  std::lock_guard lock(allowlist_mu_);
  return allowlist_;
}

Allowlist CredentialGuard::allowlist() const { return *current_allowlist(); }

void CredentialGuard::reload_allowlist(std::optional<std::string> custom_path) {
  // Built before the lock is taken, since it may read and parse a file; running checks wait only
  // for the pointer swap.
  std::shared_ptr<const Allowlist> fresh = build_allowlist(custom_path);
  {
    std::lock_guard lock(allowlist_mu_);
    allowlist_ = std::move(fresh);
  }
  log().info("Credential guard allowlist reloaded");
}

base::Json CredentialGuard::stats() const {
  // Both counts come from one snapshot, so a reload in between cannot mix two allowlists. A name
  // listed in several categories, such as "terraform", is counted once for each.
  std::shared_ptr<const Allowlist> allowlist = current_allowlist();
  std::size_t total = 0;
  for (const auto& [category, names] : *allowlist) total += names.size();
  base::Json s = base::Json::object();
  s["mode"] = std::string(guard_mode_value(mode_));
  s["categories"] = allowlist->size();
  s["total_allowed_procs"] = total;
  return s;
}

std::vector<GuardEvent> CredentialGuard::check(const std::string& path, std::optional<int> pid,
                                               std::optional<std::string> proc_name,
                                               std::optional<std::uint64_t> start_ticks) {
  std::vector<GuardEvent> events;
  // Ordinary paths leave here, before the allowlist is fetched and before any process scan, which
  // is the expensive part.
  if (!is_credential_path(path)) return events;

  const std::string category = classify_category(path);
  // This pointer must live until the end of the call: `allowed` below refers into the map it owns.
  std::shared_ptr<const Allowlist> allowlist = current_allowlist();
  static const std::set<std::string> kNone;
  // "unknown" has no entry unless a custom file adds one, so by default every accessor of such a
  // path is unexpected.
  auto found = allowlist->find(category);
  const std::set<std::string>& allowed = found != allowlist->end() ? found->second : kNone;

  std::vector<Accessor> accessors;
  // A pid of 0 or less counts as no pid. The name that came with it is dropped too, and the scan
  // supplies its own names.
  if (pid && *pid > 0) {
    std::string name = proc_name.value_or("");
    if (name.empty()) name = "<unknown>";
    accessors.push_back({*pid, std::move(name), start_ticks});
  } else {
    accessors = find_accessors(path);
  }
  if (self_ != nullptr) {
    // Our own programs read what they watch; found with the path open or
    // named by the record, they are neither reported nor killed.
    const bool found_any = !accessors.empty();
    // An unknown start time is passed on as 0.
    std::erase_if(accessors, [&](const Accessor& a) {
      return self_->is_ours(a.pid, a.start_ticks.value_or(0));
    });
    // Tells two empty lists apart: when all accessors found were our own, the access is explained
    // and nothing is reported; when none was found at all, it is still reported below as
    // unresolved.
    if (found_any && accessors.empty()) return events;
  }

  const double now = base::system_clock().now();
  const std::string mode(guard_mode_value(mode_));

  // With no process to act on, the action is "detected" in every mode, enforce included.
  if (accessors.empty()) {
    GuardEvent ev{now,         mode,     path,       0,
                  "<unknown>", category, "detected", "credential path accessed; PID unresolved"};
    event_callback_(ev);
    log().info("GUARD detected | {} | {} | pid=unknown", category, path);
    events.push_back(std::move(ev));
    return events;
  }

  for (const Accessor& accessor : accessors) {
    // Only the comparison uses the lower-cased name; the event, the log line and the kill keep the
    // name as reported.
    if (allowed.count(lower(accessor.name)) != 0) continue;
    const std::string who = accessor.name + " (pid " + std::to_string(accessor.pid) + ")";
    std::string action;
    std::string reason;
    switch (mode_) {
      case GuardMode::DETECT:
        action = "detected";
        reason = who + " not in " + category + " allowlist";
        break;
      case GuardMode::SHADOW:
        action = "would_kill";
        reason = "WOULD HAVE KILLED " + who + " \u2014 not in " + category + " allowlist";
        break;
      case GuardMode::ENFORCE:
        // The kill comes before the event is built, so action and reason tell what happened, not
        // what was intended.
        if (kill_process(accessor.pid, accessor.name, accessor.start_ticks)) {
          action = "killed";
          reason = "KILLED " + who + " \u2014 not in " + category + " allowlist";
        } else {
          action = "kill_failed";
          reason = "KILL FAILED " + who + " \u2014 not in " + category + " allowlist";
        }
        break;
    }
    GuardEvent ev{now, mode, path, accessor.pid, accessor.name, category, action, reason};
    // Runs on the checking thread with no lock held. An exception from it is not caught here and
    // reaches the caller of check().
    event_callback_(ev);
    log().warn("GUARD {} | {} | {} | pid={} proc={} | mode={}", action, category, path,
               accessor.pid, accessor.name, mode);
    events.push_back(std::move(ev));
  }
  return events;
}

std::vector<CredentialGuard::Accessor> CredentialGuard::find_accessors(const std::string& path) {
  std::vector<Accessor> found;
  platform::ProcessTable* table = platform::system_process_table();
  if (table == nullptr) return found;
  try {
    platform::SnapshotOptions options;
    // Only pid, name and start time are used below, so the costlier parts of the snapshot are
    // switched off.
    options.exe = false;
    options.argv = false;
    options.sockets = false;
    for (const platform::ProcessInfo& proc : table->snapshot(options)) {
      platform::ProcessResult<std::vector<std::string>> files = table->open_files(proc.pid);
      if (!files.ok()) {
        // Processes that ended since the snapshot, or whose files may not be read, are passed
        // over. A different error ends the scan, and the accessors found so far are returned.
        if (files.error == platform::ProcessError::kNoSuchProcess ||
            files.error == platform::ProcessError::kAccessDenied) {
          continue;
        }
        log().debug("_find_accessors scan failed: {}", files.message);
        return found;
      }
      for (const std::string& file : files.value) {
        if (file == path) {
          std::optional<std::uint64_t> ticks;
          // A start time of 0 means unknown here and becomes nullopt, so that kill_process() is
          // not asked to match it.
          if (proc.start_ticks != 0) ticks = proc.start_ticks;
          found.push_back({proc.pid, proc.name, ticks});
          // One entry per process, even when it holds the path open through several descriptors.
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    log().debug("_find_accessors scan failed: {}", e.what());
  }
  return found;
}

// The order is fixed: pin, confirm, signal. If the handle cannot be opened, `st` keeps the error
// from open() and no signal is sent. True means that SIGKILL was sent, not that the process has
// ended.
bool CredentialGuard::kill_process(int pid, const std::string& proc_name,
                                   std::optional<std::uint64_t> start_ticks) {
  platform::ProcessStatus st;
  // The handle pins the process before its identity is confirmed, so a pid
  // reused since the access was seen is never signalled.
  platform::ProcessHandle handle = platform::ProcessHandle::open(pid, &st, start_ticks);
  if (handle.valid() && !still_same_process(handle, proc_name)) {
    // A changed name is treated like an exited accessor: it is logged as gone, and check() reports
    // "kill_failed".
    st = {platform::ProcessError::kNoSuchProcess, "pid now names another process"};
  } else if (handle.valid()) {
    st = handle.send_signal(SIGKILL);
  }
  switch (st.error) {
    case platform::ProcessError::kNone:
      log().warn("KILLED pid={} proc={}", pid, proc_name);
      return true;
    case platform::ProcessError::kNoSuchProcess:
      log().info("Process already gone: pid={} proc={}", pid, proc_name);
      return false;
    case platform::ProcessError::kAccessDenied:
      log().error(
          "PERMISSION DENIED killing pid={} proc={}; credential_guard needs sufficient privileges",
          pid, proc_name);
      return false;
    // Leaves the switch for the general message below, the one that includes the error text.
    case platform::ProcessError::kOther:
      break;
  }
  log().error("Kill failed pid={} proc={}: {}", pid, proc_name, st.message);
  return false;
}

}  // namespace bastrel::detector
