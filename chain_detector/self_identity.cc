#include "chain_detector/self_identity.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <unistd.h>

#include "platform/host.h"
#include "platform/process_table.h"
#include "platform/signals.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;

// Our programs' names, and where the package installs them.
constexpr std::string_view kProgramNames[] = {"korvane", "korvane-events"};
constexpr std::string_view kInstalledPrograms[] = {"/opt/varnel-bastrel/korvane",
                                                   "/usr/bin/korvane-events"};
constexpr std::string_view kHelperPrograms[] = {"auditctl", "ps"};

// Remembered answers before the table is emptied.
constexpr std::size_t kMaxKnown = 8192;

std::vector<std::string> default_program_paths() {
  std::vector<std::string> paths;
  const fs::path own = platform::executable_path();
  if (!own.empty()) paths.push_back(own.string());
  const fs::path dir = own.parent_path();
  for (std::string_view name : kProgramNames) {
    if (!dir.empty()) {
      paths.push_back((dir / name).string());
      // A build tree keeps each program in its component's folder.
      paths.push_back((dir.parent_path() / "agent" / name).string());
      paths.push_back((dir.parent_path() / "tools" / name).string());
    }
  }
  for (std::string_view path : kInstalledPrograms) paths.emplace_back(path);
  return paths;
}

// `name` as an absolute path: itself when it is one, else its first match on
// the search path (without PATH, /bin and /usr/bin).
std::vector<std::string> resolve_helper(const std::string& name) {
  if (name.starts_with('/')) return {name};
  const char* env = std::getenv("PATH");
  const std::string search = env != nullptr ? env : "/bin:/usr/bin";
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t colon = search.find(':', start);
    if (colon == std::string::npos) colon = search.size();
    const std::string dir = search.substr(start, colon - start);
    if (!dir.empty() && dir.front() == '/') found.push_back(dir + "/" + name);
    start = colon + 1;
  }
  for (const char* dir : {"/sbin", "/usr/sbin"}) found.push_back(std::string(dir) + "/" + name);
  return found;
}

void add_identity(std::vector<platform::FileIdentity>& ids, const std::string& path) {
  const std::optional<platform::FileIdentity> id = platform::file_identity(path);
  if (!id) return;
  for (const platform::FileIdentity& known : ids) {
    if (known == *id) return;
  }
  ids.push_back(*id);
}

}  // namespace

SelfIdentity::SelfIdentity(SelfIdentityOptions options)
    : table_(options.process_table ? options.process_table : platform::system_process_table()),
      self_pid_(static_cast<int>(::getpid())) {
  const std::vector<std::string> programs =
      options.program_paths ? *options.program_paths : default_program_paths();
  for (const std::string& path : programs) {
    add_identity(programs_, path);
    paths_.push_back(path);
  }
  std::vector<std::string> helpers;
  if (options.helper_programs) {
    helpers = *options.helper_programs;
  } else {
    for (std::string_view name : kHelperPrograms) helpers.emplace_back(name);
  }
  for (const std::string& helper : helpers) {
    for (const std::string& path : resolve_helper(helper)) {
      add_identity(helpers_, path);
      paths_.push_back(path);
      // The search path may name a link; the file it leads to is what a
      // process shows as its executable.
      std::error_code ec;
      const fs::path real = fs::canonical(path, ec);
      if (!ec && real != path) paths_.push_back(real.string());
    }
  }
}

SelfIdentity& SelfIdentity::of_this_program() {
  // Never destroyed: detector threads may ask until the process ends.
  static auto* identity = new SelfIdentity();
  return *identity;
}

bool SelfIdentity::is_program(const platform::FileIdentity& id) const {
  for (const platform::FileIdentity& p : programs_) {
    if (p == id) return true;
  }
  return false;
}

bool SelfIdentity::is_helper(const platform::FileIdentity& id) const {
  for (const platform::FileIdentity& h : helpers_) {
    if (h == id) return true;
  }
  return false;
}

bool SelfIdentity::may_be_ours(const std::string& exe) const {
  for (const std::string& path : paths_) {
    if (path == exe) return true;
  }
  return false;
}

void SelfIdentity::program_started(int pid, std::uint64_t start_ticks, const std::string& exe) {
  if (pid <= 0) return;
  const bool maybe_ours = may_be_ours(exe);
  if (!maybe_ours && start_ticks != 0) {
    // The kernel named the file it started: not one of ours by that path. A
    // link of another name to one of our programs is thus taken for a
    // stranger, which errs on the side of reporting it.
    std::lock_guard lock(mu_);
    if (known_.size() >= kMaxKnown) known_.clear();
    known_.insert_or_assign({pid, start_ticks}, false);
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (start_ticks != 0) {
      known_.erase({pid, start_ticks});
    } else {
      std::erase_if(known_, [&](const auto& entry) { return entry.first.pid == pid; });
    }
  }
  if (maybe_ours) look_up(pid, start_ticks, 0);
}

bool SelfIdentity::is_ours(int pid, std::uint64_t start_ticks) {
  if (pid <= 0) return false;
  if (pid == self_pid_) return true;
  if (start_ticks != 0) {
    std::lock_guard lock(mu_);
    if (auto it = known_.find({pid, start_ticks}); it != known_.end()) return it->second;
  }
  return look_up(pid, start_ticks, 0).value_or(false);
}

std::optional<bool> SelfIdentity::look_up(int pid, std::uint64_t start_ticks, int depth) {
  platform::ProcessStatus status;
  const std::optional<std::uint64_t> before = platform::process_start_ticks(pid, &status);
  if (!before || (start_ticks != 0 && *before != start_ticks)) return std::nullopt;
  if (depth == 0 && start_ticks == 0) {
    std::lock_guard lock(mu_);
    if (auto it = known_.find({pid, *before}); it != known_.end()) return it->second;
  }
  const std::optional<platform::FileIdentity> program = platform::process_program(pid);
  bool ours = false;
  if (program && is_program(*program)) {
    ours = true;
  } else if (program && depth == 0 && is_helper(*program) && table_ != nullptr) {
    // A helper is ours while the parent that started it is one of our
    // programs (not a helper in turn).
    platform::ProcessResult<platform::ProcessBrief> self = table_->process(pid);
    if (self.ok() && self.value.ppid > 1) {
      ours = look_up(self.value.ppid, 0, depth + 1).value_or(false);
    }
  }
  // The answer is about the process that had this start time only if it
  // still has it: a pid reused meanwhile tells nothing.
  const std::optional<std::uint64_t> after = platform::process_start_ticks(pid, &status);
  if (!after || *after != *before) return std::nullopt;
  if (depth == 0) {
    std::lock_guard lock(mu_);
    if (known_.size() >= kMaxKnown) known_.clear();
    known_[{pid, *before}] = ours;
  }
  return ours;
}

}  // namespace bastrel::detector
