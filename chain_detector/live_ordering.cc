#include "chain_detector/live_ordering.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace bastrel::detector {
namespace {

base::Logger& log() { return base::detector_logger("collector"); }

// How long a poll waits for the live reader to catch up with the kernel.
constexpr std::chrono::milliseconds DRAIN_WAIT{250};
// The reader's longest wait for records: held forks and cache pruning need it
// to come round now and then.
constexpr std::chrono::milliseconds READ_WAIT{100};
// How long a connect record waits for the audit log to hold what happened
// before it, and how many records may wait behind it.
constexpr std::chrono::milliseconds CONNECT_SETTLE{15};
constexpr std::size_t QUEUE_MAX = 4096;
// How long a record that must come after the writes and reads before it (a
// connection, a program started from a drop directory) waits for the
// file-event reader to have taken them.
constexpr std::chrono::milliseconds FILE_CATCH_UP{50};

// The address of a queued connect record that made a connection, if it is
// one.
const std::string* connection_address(
    const std::variant<platform::ProcessRecord, FileActivity>& queued) {
  const auto* record = std::get_if<platform::ProcessRecord>(&queued);
  const auto* connect = record ? std::get_if<platform::ConnectRecord>(record) : nullptr;
  if (connect == nullptr || (connect->result != 0 && connect->result != -EINPROGRESS) ||
      connect->remote_ip.empty() || connect->remote_port == 0) {
    return nullptr;
  }
  return &connect->remote_ip;
}

}  // namespace

LiveOrdering::LiveOrdering(Parts parts) : parts_(std::move(parts)) {}

LiveOrdering::~LiveOrdering() {
  if (thread_.joinable()) {
    thread_.request_stop();
    parts_.source->wake();
    thread_.join();
  }
  parts_.source->stop();
}

void LiveOrdering::start(const ProcessSnapshot& baseline) {
  std::lock_guard lock(stop_mu_);
  if (thread_.joinable()) return;
  parts_.records.cache().seed(baseline, parts_.clock.now());
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void LiveOrdering::stop() {
  std::lock_guard lock(stop_mu_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    thread_.request_stop();
    parts_.source->wake();
    thread_.join();
  }
  running_ = false;
  // Detached here, so no kernel-side program outlives a stopped collector.
  parts_.source->stop();
}

void LiveOrdering::loop(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  // A connection waits a moment before it is handled, and every record after
  // it waits behind it, so that a credential read audited just before it
  // reaches the log, and the engine, first: the audit daemon writes a few
  // hundred microseconds after the read, the connect record is here sooner.
  const bool settle = parts_.audited;
  const platform::RecordSink sink = [&](const platform::ProcessRecord& record) {
    const auto at = Clock::now();
    const auto* exec = std::get_if<platform::ExecRecord>(&record);
    const bool connect = std::holds_alternative<platform::ConnectRecord>(record);
    // The writes and reads that happened before it go first: a connection
    // may complete a chain that began with a read, a program run from a drop
    // directory one that began with its download.
    if (connect ||
        (exec != nullptr && parts_.builder.drop_target(exec->exe, join_cmdline(exec->argv)))) {
      pull_file_records(at, true);
    }
    // Queued, not handled here: a write or read taken meanwhile may be one
    // that a record later in this batch (its process's start) must precede.
    enqueue({record, settle && connect ? at + CONNECT_SETTLE : at});
  };
  auto next_prune = Clock::now();
  while (!stop.stop_requested()) {
    try {
      const auto before = Clock::now();
      const std::size_t taken = parts_.source->read(std::chrono::milliseconds(0), sink);
      // Writes and reads taken before this pass: every record of their
      // processes' starts is in by now.
      pull_file_records(before, false);
      handle_due();
      if (taken == 0) {
        if (queue_.empty()) mark_drained(before);
        auto wake_at = before + READ_WAIT;
        if (auto due = parts_.records.next_fork_due()) wake_at = std::min(wake_at, *due);
        if (!queue_.empty()) wake_at = std::min(wake_at, queue_.front().due);
        // From here on, a file record taken wakes this reader; one taken
        // before (after this pass began) makes the next pass come at once.
        file_wake_sent_.store(false);
        {
          base::MutexLock lock(file_mu_);
          if (!file_records_.empty()) wake_at = before;
        }
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - Clock::now());
        parts_.source->read(std::clamp(wait, std::chrono::milliseconds(1), READ_WAIT), sink);
        handle_due();
      }
      const auto at = Clock::now();
      parts_.records.release_due_forks(at, parts_.clock.now());
      if (at >= next_prune) {
        parts_.records.cache().prune(parts_.clock.now());
        next_prune = at + std::chrono::seconds(1);
      }
    } catch (const std::exception& e) {
      log().error("Kernel event source: {}", e.what());
    } catch (...) {
      log().error("Kernel event source: unknown error");
    }
  }
}

void LiveOrdering::handle_due() {
  using Clock = std::chrono::steady_clock;
  parts_.records.forget_names();
  while (!queue_.empty() && queue_.front().due <= Clock::now()) {
    // The connections due now are named together before the first of them
    // is handled; they are handled in order all the same.
    name_due_connections(Clock::now());
    QueuedRecord next = std::move(queue_.front());
    queue_.pop_front();
    handle(next);
  }
  parts_.records.forget_names();
}

void LiveOrdering::name_due_connections(std::chrono::steady_clock::time_point through) {
  if (queue_.empty()) return;
  const std::string* first = connection_address(queue_.front().record);
  if (first == nullptr || !parts_.records.wants_names_for(*first)) return;
  std::vector<std::string> ips;
  for (const QueuedRecord& queued : queue_) {
    if (queued.due > through) break;
    if (const std::string* ip = connection_address(queued.record)) ips.push_back(*ip);
  }
  parts_.records.prepare_names(ips);
}

void LiveOrdering::enqueue(QueuedRecord queued) {
  queue_.push_back(std::move(queued));
  if (queue_.size() > QUEUE_MAX) {
    QueuedRecord oldest = std::move(queue_.front());
    queue_.pop_front();
    handle(oldest);
  }
}

void LiveOrdering::handle(const QueuedRecord& queued) {
  if (const auto* record = std::get_if<platform::ProcessRecord>(&queued.record)) {
    parts_.records.handle(*record);
    return;
  }
  const FileActivity& activity = std::get<FileActivity>(queued.record);
  // A file record may have been taken before its process's start records,
  // still queued behind it, were handled: the cache learns them first.
  if (activity.record.pid > 0) cache_ahead(activity.record, parts_.clock.now());
  parts_.on_file(activity);
}

void LiveOrdering::take_file_access(const FileActivity& access) {
  if (!running_.load()) {
    parts_.on_file(access);
    return;
  }
  {
    base::MutexLock lock(file_mu_);
    file_records_.push_back(access);
  }
  // One wake-up per wait of the reader: it takes all that waits when it
  // comes, and asks for the next wake-up just before it waits again.
  if (!file_wake_sent_.exchange(true)) parts_.source->wake();
}

void LiveOrdering::pull_file_records(std::chrono::steady_clock::time_point through, bool catch_up) {
  if (file_watcher_ == nullptr) return;
  if (catch_up) file_watcher_->catch_up(through, FILE_CATCH_UP);
  std::deque<FileActivity> ready;
  {
    base::MutexLock lock(file_mu_);
    while (!file_records_.empty() && file_records_.front().taken <= through) {
      ready.push_back(std::move(file_records_.front()));
      file_records_.pop_front();
    }
  }
  for (FileActivity& access : ready) {
    enqueue({std::move(access), std::chrono::steady_clock::now()});
  }
}

void LiveOrdering::cache_ahead(const platform::FileRecord& file, double now) {
  for (const QueuedRecord& queued : queue_) {
    const auto* record = std::get_if<platform::ProcessRecord>(&queued.record);
    if (record == nullptr) continue;
    if (const auto* fork = std::get_if<platform::ForkRecord>(record);
        fork != nullptr && fork->process.pid == file.pid) {
      parts_.records.cache_fork(*fork, now);
    } else if (const auto* exec = std::get_if<platform::ExecRecord>(record);
               exec != nullptr && exec->process.pid == file.pid) {
      parts_.records.cache_exec(*exec, now);
      // The program it ran when the record was taken: the one the kernel
      // named then, or, once it is gone, the first it started.
      if (file.comm.empty() || exec->process.comm == file.comm) return;
    }
  }
}

void LiveOrdering::mark_drained(std::chrono::steady_clock::time_point through) {
  {
    base::MutexLock lock(drained_mu_);
    if (through > drained_through_) drained_through_ = through;
  }
  drained_cv_.notify_all();
}

void LiveOrdering::wait_drained(std::chrono::steady_clock::time_point through) {
  parts_.source->wake();
  base::MutexLock lock(drained_mu_);
  lock.wait_for(drained_cv_, DRAIN_WAIT,
                [&]() REQUIRES(drained_mu_) { return drained_through_ >= through; });
}

}  // namespace bastrel::detector
