#pragma once
// Tells the processes of our own programs from everyone else's, so that what
// the agent and the other tools of this system do (reading the credential
// files they watch, starting `auditctl`, posting reports) never reaches the
// credential guard or a chain as an attacker's, and is never killed.
//
// A process is ours when the executable file it runs is one of our programs
// (the running program's own, and `korvane` and `korvane-events` of the same
// build or installation), compared by device and inode, never by name: a
// process that merely calls itself `korvane` is not ours. A child is ours too
// while its parent is ours (by its executable) and it runs one of the helper
// programs ours start (`auditctl`, `ps`). The start time, when known, pins
// the process: a pid reused by another process is not taken for ours.
//
// Answers are remembered per process (pid and start time), so a process seen
// while it lived is still known as ours after it has exited, when its last
// records are handled.
//
// Thread-safe: any thread may ask; the remembered answers have their own lock.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chain_detector/process_snapshot.h"
#include "platform/program_identity.h"

namespace bastrel::platform {
class ProcessTable;
}

namespace bastrel::detector {

struct SelfIdentityOptions {
  // Our programs' files. Unset: this program's executable, and `korvane` and
  // `korvane-events` beside it, in the sibling folders of a build tree and
  // where the package installs them.
  std::optional<std::vector<std::string>> program_paths;
  // Programs ours start as children, by absolute path or by name on the
  // search path. Unset: `auditctl` and `ps`.
  std::optional<std::vector<std::string>> helper_programs;
  // Where parents are looked up; null: the system's process table.
  platform::ProcessTable* process_table = nullptr;
};

class SelfIdentity {
 public:
  explicit SelfIdentity(SelfIdentityOptions options = {});

  // The one instance of this program, over its defaults.
  static SelfIdentity& of_this_program();

  // Whether `pid` is a process of our programs. `start_ticks` (clock ticks
  // after boot, see platform/signals.h) names the very process when known;
  // 0 reads it now. A process that is gone is ours only when it was seen as
  // ours while it lived.
  bool is_ours(int pid, std::uint64_t start_ticks = 0);

  // A process started a program (`exe` as its start record names it): what
  // was remembered of it no longer holds, and when `exe` names one of our
  // programs or helpers it is looked at now, while it runs, and remembered.
  void program_started(int pid, std::uint64_t start_ticks, const std::string& exe);

  // Whether `exe` names one of our programs or helpers by path.
  bool may_be_ours(const std::string& exe) const;

  // The identities of our programs and of the helpers, as found at
  // construction.
  const std::vector<platform::FileIdentity>& programs() const { return programs_; }
  const std::vector<platform::FileIdentity>& helpers() const { return helpers_; }

 private:
  // The answer for a live process, read now; nullopt when it cannot be told
  // (gone, or its start time differs from `start_ticks`).
  std::optional<bool> look_up(int pid, std::uint64_t start_ticks, int depth);
  bool is_program(const platform::FileIdentity& id) const;
  bool is_helper(const platform::FileIdentity& id) const;

  std::vector<platform::FileIdentity> programs_;
  std::vector<platform::FileIdentity> helpers_;
  std::vector<std::string> paths_;  // of programs and helpers, for may_be_ours()
  platform::ProcessTable* table_;
  // This process (the agent never forks without running another program).
  const int self_pid_;

  std::mutex mu_;  // guards known_
  std::unordered_map<ProcessStart, bool, ProcessStartHash> known_;
};

}  // namespace bastrel::detector
