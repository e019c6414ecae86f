/*
 * Serves process queries from a vector the test edits, with one mutex held through each call.
 * Snapshots copy the vector and blank the fields not asked for, while lookups by pid go through
 * find(), which yields either an entry or an error. Denials are kept apart from the entries, so a
 * denied pid still appears in snapshots, and set() or remove() does not lift its denial.
 */
#pragma once
// A process table that lists what the test put in it. Thread-safe.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_table.h"

namespace bastrel::testing {

class FakeProcessTable final : public platform::ProcessTable {
 public:
  // Replaces the whole table; snapshots list it in this order.
  void set(std::vector<platform::ProcessInfo> procs) {
    std::lock_guard lock(mu_);
    procs_ = std::move(procs);
  }
  // Adds a process, or replaces the one with its pid in place.
  void put(platform::ProcessInfo info) {
    std::lock_guard lock(mu_);
    for (auto& p : procs_) {
      if (p.pid == info.pid) {
        // Keeps the entry's position, so snapshot order is unchanged. If set() was given duplicate
        // pids, the first one is replaced.
        p = std::move(info);
        return;
      }
    }
    procs_.push_back(std::move(info));
  }
  void remove(int pid) {
    std::lock_guard lock(mu_);
    std::erase_if(procs_, [pid](const platform::ProcessInfo& p) { return p.pid == pid; });
  }
  // Lookups of `pid` fail with access denied from now on.
  void deny(int pid) {
    std::lock_guard lock(mu_);
    denied_.insert(pid);
  }
  int snapshots() const {
    std::lock_guard lock(mu_);
    return snapshots_;
  }

  std::vector<platform::ProcessInfo> snapshot(const platform::SnapshotOptions& options) override {
    std::lock_guard lock(mu_);
    ++snapshots_;
    std::vector<platform::ProcessInfo> out = procs_;
    // Trims the copy, so a later snapshot can still return these fields. sockets_readable stays as
    // stored even when the sockets are cleared.
    for (auto& p : out) {
      if (!options.sockets) p.sockets.clear();
      if (!options.exe) p.exe.clear();
      if (!options.argv) p.argv.clear();
    }
    return out;
  }

  platform::ProcessResult<platform::ProcessBrief> process(int pid) override {
    std::lock_guard lock(mu_);
    platform::ProcessResult<platform::ProcessBrief> r;
    // The pointer leads into procs_, so it is used and copied from before the lock is released.
    if (const platform::ProcessInfo* p = find(pid, r.error)) {
      r.value = {p->pid, p->ppid, p->name, p->start_ticks};
    }
    return r;
  }

  platform::ProcessResult<std::vector<platform::SocketInfo>> sockets(int pid) override {
    std::lock_guard lock(mu_);
    platform::ProcessResult<std::vector<platform::SocketInfo>> r;
    if (const platform::ProcessInfo* p = find(pid, r.error)) r.value = p->sockets;
    return r;
  }

  platform::ProcessResult<std::vector<std::string>> open_files(int pid) override {
    std::lock_guard lock(mu_);
    platform::ProcessResult<std::vector<std::string>> r;
    // Called just for its error: a listed pid gets no files, since the table stores none.
    find(pid, r.error);
    return r;
  }

 private:
  // The caller must hold mu_, which is not recursive.
  const platform::ProcessInfo* find(int pid, platform::ProcessError& error) const {
    // Checked before the table, so a denied pid that is not listed reports kAccessDenied, not
    // kNoSuchProcess.
    if (denied_.count(pid) != 0) {
      error = platform::ProcessError::kAccessDenied;
      return nullptr;
    }
    for (const auto& p : procs_) {
      if (p.pid == pid) return &p;
    }
    error = platform::ProcessError::kNoSuchProcess;
    return nullptr;
  }

  mutable std::mutex mu_;  // guards everything below
  std::vector<platform::ProcessInfo> procs_;
  std::set<int> denied_;
  int snapshots_ = 0;
};

// A process for the fake table.
inline platform::ProcessInfo fake_process(int pid, int ppid, std::string name, std::string exe = "",
                                          std::vector<std::string> argv = {},
                                          std::vector<platform::SocketInfo> sockets = {}) {
  platform::ProcessInfo p;
  p.pid = pid;
  p.ppid = ppid;
  p.name = std::move(name);
  p.exe = std::move(exe);
  p.argv = std::move(argv);
  p.sockets = std::move(sockets);
  p.sockets_readable = true;
  // Derived from the pid, so pid 42 gets 1042 each time. To imitate a reused pid, a test must
  // change start_ticks itself.
  p.start_ticks = 1000 + static_cast<std::uint64_t>(pid);
  return p;
}

}  // namespace bastrel::testing
