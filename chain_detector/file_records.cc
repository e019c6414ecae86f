#include "chain_detector/file_records.h"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "chain_detector/chains.h"
#include "chain_detector/poll_diff.h"
#include "platform/process_table.h"

namespace bastrel::detector {
namespace {

base::Logger& log() { return base::detector_logger("collector"); }

constexpr double OVERFLOW_WARNING_INTERVAL_SECONDS = 60.0;

std::string parent_dir(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

void FileRecords::on_fs_write(const std::string& path) {
  // The file-event source reports this write too, with its writer.
  if (watcher_ != nullptr && watcher_->covers_writes(parent_dir(path))) return;
  // An error of the guard goes back to the watcher, and no event is made.
  parts_.guard.check(path);
  OSEvent event;
  event.event_type = EventType::FILE_WRITE;
  event.timestamp = parts_.clock.now();
  event.pid = 0;
  event.file_path = path;
  event.extra.set("source", "fs_watcher");
  parts_.feed.ingest_all({std::make_shared<const OSEvent>(std::move(event))});
}

void FileRecords::on_fs_read(const std::string& path, int pid, const std::string& comm) {
  // A read of our own (another instance placing its watches, say) is no
  // one's business.
  if (parts_.feed.is_ours(pid, 0)) return;
  // Reported already by the file-event source, which reports the same reads
  // with more: one read, one event.
  if (watcher_ != nullptr && !parts_.reported.claim_read(pid, path, parts_.clock.now())) return;
  try {
    parts_.guard.check(path, pid, comm);
  } catch (const std::exception& e) {
    log().error("credential_guard.check failed on read\n{}", e.what());
  } catch (...) {
    log().error("credential_guard.check failed on read");
  }
  OSEvent event;
  event.event_type = EventType::FILE_WRITE;
  event.timestamp = parts_.clock.now();
  event.pid = pid;
  event.lineage = table_lineage(parts_.table, pid, LINEAGE_MAX_DEPTH, &event.proc_start_ticks);
  // A reader that has already exited is still known to the live source's
  // cache, with its ancestors.
  if (event.proc_start_ticks == 0 && parts_.live && pid > 0) {
    if (std::optional<ProcSnapshot> known = parts_.cache.find(pid)) {
      event.lineage = parts_.cache.lineage(pid);
      event.proc_start_ticks = known->start_ticks;
    }
  }
  if (!event.lineage.empty()) event.ppid = event.lineage.front();
  event.process_name = comm;
  event.file_path = path;
  event.extra = ExtraMap{{"source", "auditd"}, {"access", "read"}, {"parent_name", ""}};
  parts_.feed.ingest_all({std::make_shared<const OSEvent>(std::move(event))});
}

FileRecords::Actor FileRecords::actor_of(const platform::FileRecord& record) {
  ProcessCache& cache = parts_.cache;
  Actor actor;
  actor.process.pid = record.pid;
  if (record.pid <= 0) return actor;
  // The cache knows the process when its start was recorded, also after it
  // exited; a start time read from the live process must agree.
  if (std::optional<ProcSnapshot> known = cache.find(record.pid);
      known && (record.start_ticks == 0 || known->start_ticks == 0 ||
                known->start_ticks == record.start_ticks)) {
    actor.process = std::move(*known);
    actor.process.connections.clear();
    actor.lineage = cache.lineage(record.pid);
    actor.parent_name = cache.parent_name(record.pid);
    return actor;
  }
  if (record.start_ticks == 0) return actor;  // gone, and never known
  // Alive but not (yet) known to the cache: what the record read from it.
  actor.process.ppid = record.ppid;
  actor.process.start_ticks = record.start_ticks;
  actor.process.name = record.comm;
  if (record.ppid > 1 && record.ppid != record.pid) {
    if (std::optional<ProcSnapshot> parent = cache.find(record.ppid)) {
      actor.lineage.push_back(record.ppid);
      std::vector<std::int64_t> above = cache.lineage(record.ppid, LINEAGE_MAX_DEPTH - 1);
      actor.lineage.insert(actor.lineage.end(), above.begin(), above.end());
      actor.parent_name = parent->name;
      return actor;
    }
  }
  actor.lineage = table_lineage(parts_.table, record.pid);
  if (!actor.lineage.empty()) {
    auto parent = parts_.table.process(static_cast<int>(actor.lineage.front()));
    if (parent.ok()) actor.parent_name = parent.value.name;
  }
  return actor;
}

void FileRecords::on_file_activity(const FileActivity& activity) {
  const platform::FileRecord& r = activity.record;
  const bool read = r.access == platform::FileAccess::kRead;
  const double now = parts_.clock.now();
  // Reads matter where they are of credentials, as the audit watcher's do,
  // or of the system's password hashes.
  if (read && !activity.system_secret && !is_credential_path(r.path)) return;
  if (parts_.feed.is_ours(r.pid, r.start_ticks)) return;
  if (read && r.pid > 0 && !parts_.reported.claim_read(r.pid, r.path, now)) return;
  Actor actor = actor_of(r);
  try {
    if (r.pid > 0) {
      std::optional<std::uint64_t> start_ticks;
      if (actor.process.start_ticks != 0) start_ticks = actor.process.start_ticks;
      parts_.guard.check(r.path, r.pid, actor.process.name, start_ticks);
    } else {
      parts_.guard.check(r.path);
    }
  } catch (const std::exception& e) {
    log().error("credential_guard.check failed on {}\n{}", read ? "read" : "write", e.what());
  }
  OSEvent event;
  event.event_type = EventType::FILE_WRITE;
  event.timestamp = now;
  event.pid = r.pid;
  event.process_name = actor.process.name;
  event.lineage = std::move(actor.lineage);
  if (!event.lineage.empty()) event.ppid = event.lineage.front();
  event.proc_start_ticks = actor.process.start_ticks;
  event.file_path = r.path;
  std::vector<ExtraMap::Entry> extra{{"source", "fanotify"}};
  if (read) extra.emplace_back("access", "read");
  if (r.pid > 0) extra.emplace_back("parent_name", actor.parent_name);
  event.extra = ExtraMap(std::move(extra));
  parts_.feed.ingest_all({std::make_shared<const OSEvent>(std::move(event))});
}

void FileRecords::report_overflows(double now) {
  if (watcher_ == nullptr) return;
  const std::uint64_t total = watcher_->overflows();
  if (total > overflows_seen_) overflows_unreported_ += total - overflows_seen_;
  overflows_seen_ = total;
  if (overflows_unreported_ == 0) return;
  if (last_overflow_warning_ && now - *last_overflow_warning_ < OVERFLOW_WARNING_INTERVAL_SECONDS) {
    return;
  }
  log().warn("File event source lost records: its queue overflowed {} times (since start: {})",
             overflows_unreported_, total);
  overflows_unreported_ = 0;
  last_overflow_warning_ = now;
}

}  // namespace bastrel::detector
