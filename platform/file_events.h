#pragma once
// Live file records from the kernel, each naming the process that acted: a
// file closed after writing (or moved in) in a watched directory, a file read
// in a watched directory or a watched file, and directories appearing in or
// leaving a watched directory (so that the caller can follow a tree).
//
// Watches are placed on single directories and single files, never on a
// whole filesystem or mount: activity anywhere else costs nothing. A watched
// directory reports its direct entries only; the caller adds a watch per
// subdirectory it wants.
//
// The kernel's queue is fixed in size; when it overflows, records are lost.
// Each overflow is counted (see overflows()), never silently dropped.
//
// Thread-safety: read() from one reader thread; watch(), unwatch(),
// watched(), wake() and overflows() from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bastrel::platform {

enum class FileAccess {
  kWrite,       // a file closed after writing, or moved into the directory
  kRead,        // a file's contents read
  kDirCreated,  // a directory created or moved into the watched directory
  kDirRemoved,  // a watched directory, or a directory entry of one, removed or moved away
};

struct FileRecord {
  FileAccess access = FileAccess::kWrite;
  // Absolute: the watched directory joined with the entry's name, or the
  // watched file itself.
  std::string path;
  // The acting process (thread-group id); 0 when the kernel gave none.
  int pid = 0;
  // Read from the acting process while /proc still showed it, and confirmed
  // to be that very process: its start time in /proc clock ticks (the 22nd
  // field of /proc/PID/stat), its parent and its kernel name. start_ticks is
  // 0, and the other two empty, when it was already gone (ended and reaped).
  std::uint64_t start_ticks = 0;
  int ppid = 0;
  std::string comm;
};

using FileRecordSink = std::function<void(const FileRecord&)>;

// What a watch reports.
struct WatchKinds {
  bool writes = false;   // directory: files closed after writing, files moved in
  bool reads = false;    // directory: its files read; file: the file read
  bool subdirs = false;  // directory: directories created, moved in, removed, moved away
};

class FileEventSource {
 public:
  virtual ~FileEventSource() = default;

  // "fanotify".
  virtual std::string kind() const = 0;

  // Watches a directory (its direct entries) or a file (reads only). A path
  // already watched gets the union of both kinds. Returns false and sets
  // `error` when the kernel refuses (missing path, unsupported filesystem,
  // the mark limit reached).
  virtual bool watch(const std::string& path, WatchKinds kinds, std::string* error) = 0;
  // Ends a watch. A directory that was removed loses its watch by itself;
  // calling this for it anyway is harmless.
  virtual void unwatch(const std::string& path) = 0;
  // The paths watched now, in no particular order.
  virtual std::vector<std::string> watched() const = 0;

  // Waits up to `timeout` for records (or for wake()), then hands every
  // record waiting to `sink`, in the order the kernel queued them. Returns
  // the number handed. A zero timeout only takes what is already there.
  virtual std::size_t read(std::chrono::milliseconds timeout, const FileRecordSink& sink) = 0;
  // Ends a read()'s wait at once. Any thread.
  virtual void wake() = 0;

  // Times the kernel's queue overflowed since the source was opened (each
  // lost an unknown number of records). Any thread.
  virtual std::uint64_t overflows() const = 0;
};

struct OpenedFileEvents {
  std::unique_ptr<FileEventSource> source;  // null when none could be opened
  std::string reason;                       // why not, when null
};

// Opens this host's file-event source, with no watch yet. On a platform
// without one, or without the privilege, returns null with the reason.
OpenedFileEvents open_file_events();

}  // namespace bastrel::platform
