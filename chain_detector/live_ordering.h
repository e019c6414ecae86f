#pragma once
// The live reader's thread: it takes the kernel's process records and the
// file-event reader's records, puts them in the order they happened and
// hands them, one at a time, to LiveRecords and to the file-record handler.
// The waits between the sources live here: a connection waits a moment for
// the audit log, a connection or a program started from a drop directory
// waits for the writes and reads before it, and the poll waits for the
// reader to have handled what came before its snapshot.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>

#include "base/mutex.h"
#include "chain_detector/event_builder.h"
#include "chain_detector/file_access_watcher.h"
#include "chain_detector/live_records.h"
#include "chain_detector/process_snapshot.h"
#include "platform/process_events.h"

namespace bastrel::base {
class Clock;
}  // namespace bastrel::base

namespace bastrel::detector {

class LiveOrdering {
 public:
  using FileHandler = std::function<void(const FileActivity&)>;
  struct Parts {
    // Started (attached), not yet read.
    std::shared_ptr<platform::ProcessEventSource> source;
    LiveRecords& records;
    FileHandler on_file;
    const EventBuilder& builder;
    base::Clock& clock;
    // Whether a credential read is audited: connections then wait for it.
    bool audited;
  };
  explicit LiveOrdering(Parts parts);
  // Ends the reader and detaches the source.
  ~LiveOrdering();
  LiveOrdering(const LiveOrdering&) = delete;
  LiveOrdering& operator=(const LiveOrdering&) = delete;

  // Where the file records come from (may be null): the reader waits for it
  // to have taken what came before a record that must follow them.
  void set_file_watcher(FileAccessWatcher* watcher) { file_watcher_ = watcher; }
  // Seeds the process cache with `baseline` and starts the reader thread.
  void start(const ProcessSnapshot& baseline);
  bool started() const { return thread_.joinable(); }
  // Whether the reader runs and takes the file records.
  bool running() const { return running_.load(); }
  // Ends the reader (unless called from it) and detaches the source. Any
  // thread.
  void stop();

  // The file-event reader's sink: the record is queued for the live reader
  // when it runs, else handled here.
  void take_file_access(const FileActivity& access);
  // Waits (briefly) until the reader has handled every record queued before
  // `through`, so the poll knows what the live source already reported.
  void wait_drained(std::chrono::steady_clock::time_point through);

  platform::ProcessEventSource& source() { return *parts_.source; }

 private:
  struct QueuedRecord {
    std::variant<platform::ProcessRecord, FileActivity> record;
    std::chrono::steady_clock::time_point due;
  };
  void loop(std::stop_token stop);
  // Handles every queued record that is due, in order.
  void handle_due();
  // When the connect record first in the queue needs a reverse lookup, has
  // the addresses of every connect record due by `through` looked up in one
  // batch.
  void name_due_connections(std::chrono::steady_clock::time_point through);
  // Queues behind what waits already; beyond the queue's cap the oldest is
  // handled at once.
  void enqueue(QueuedRecord queued);
  void handle(const QueuedRecord& queued);
  // Moves the file records taken up to `through` to the queue, first waiting
  // for the file-event reader to have taken everything before it when
  // `catch_up` is set.
  void pull_file_records(std::chrono::steady_clock::time_point through, bool catch_up);
  // Gives the cache the fork and exec records of the file record's process
  // that wait in the queue behind it.
  void cache_ahead(const platform::FileRecord& file, double now);
  void mark_drained(std::chrono::steady_clock::time_point through);

  Parts parts_;
  FileAccessWatcher* file_watcher_ = nullptr;
  std::mutex stop_mu_;  // guards the thread's start and end
  std::jthread thread_;
  std::atomic<bool> running_{false};
  // Records waiting to be handled in order (reader thread only).
  std::deque<QueuedRecord> queue_;
  // File records taken by the file-event reader, waiting for this reader,
  // oldest first.
  base::Mutex file_mu_;
  std::deque<FileActivity> file_records_ GUARDED_BY(file_mu_);
  // Whether a file record has woken the reader since it last got ready to
  // wait: the later ones need not.
  std::atomic<bool> file_wake_sent_{false};
  // How far the reader has drained the kernel's queue.
  base::Mutex drained_mu_;
  std::condition_variable drained_cv_;
  std::chrono::steady_clock::time_point drained_through_ GUARDED_BY(drained_mu_){};
};

}  // namespace bastrel::detector
