#pragma once
// Writes and credential reads made into FILE_WRITE events, from the three
// places that report them: the kernel's file events (with the acting
// process), the write watcher (a path only) and the audit watcher (a read
// with its pid). The kernel's file events stand in for the other two's
// reports of the same write or read. Every one passes the credential guard
// first. Called from each source's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain_detector/credential_guard.h"
#include "chain_detector/dedup.h"
#include "chain_detector/engine_feed.h"
#include "chain_detector/file_access_watcher.h"
#include "chain_detector/process_cache.h"

namespace bastrel::base {
class Clock;
}  // namespace bastrel::base

namespace bastrel::platform {
class ProcessTable;
}  // namespace bastrel::platform

namespace bastrel::detector {

class FileRecords {
 public:
  struct Parts {
    CredentialGuard& guard;
    ReportedKeys& reported;
    EngineFeed& feed;
    base::Clock& clock;
    platform::ProcessTable& table;
    // The live source's cache: it knows processes that have exited.
    ProcessCache& cache;
    // Whether the live source feeds the cache.
    bool live;
  };
  explicit FileRecords(Parts parts) : parts_(parts) {}

  // The kernel's file events, when they run (may be null).
  void set_file_watcher(FileAccessWatcher* watcher) { watcher_ = watcher; }

  // An attributed write or read from the kernel's file events.
  void on_file_activity(const FileActivity& activity);
  // The write watcher's report of a write.
  void on_fs_write(const std::string& path);
  // The audit watcher's report of a read.
  void on_fs_read(const std::string& path, int pid, const std::string& comm);
  // Logs queue overflows of the file-event source, at most once a minute
  // (poll thread).
  void report_overflows(double now);

 private:
  // The process behind a file record, as well as it can be known.
  struct Actor {
    ProcSnapshot process;
    std::vector<std::int64_t> lineage;
    std::string parent_name;
  };
  Actor actor_of(const platform::FileRecord& record);

  Parts parts_;
  FileAccessWatcher* watcher_ = nullptr;
  std::uint64_t overflows_seen_ = 0;
  std::uint64_t overflows_unreported_ = 0;
  std::optional<double> last_overflow_warning_;
};

}  // namespace bastrel::detector
