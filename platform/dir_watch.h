#pragma once
// Directory-change notifications.
//
// Two layers:
//  - DirObserver: watches directories (never their subtrees) and hands each
//    notification (created, modified, closed after writing, moved, deleted) to
//    the DirChangeHandler scheduled on that directory, on one dispatch thread
//    of its own. Each OS has its own native mechanism; backend() names it.
//  - InotifyInstance: raw inotify, for code that wants the Linux mechanism
//    itself. Only Linux has it; elsewhere inotify_available() is false.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace bastrel::platform {

// One notification about an entry of a watched directory.
struct DirChangeEvent {
  enum class Kind { kCreated, kModified, kClosed, kMoved, kDeleted };
  Kind kind = Kind::kCreated;
  bool is_directory = false;
  std::string src_path;   // absolute path of the entry
  std::string dest_path;  // moves only: where the entry went; empty otherwise
};

// Receives the notifications of the directories it is scheduled on. Every
// operation does nothing by default; override the kinds you want. Called on
// the observer's dispatch thread, one notification at a time.
class DirChangeHandler {
 public:
  virtual ~DirChangeHandler() = default;
  virtual void on_created(const DirChangeEvent&) {}
  virtual void on_modified(const DirChangeEvent&) {}
  virtual void on_closed(const DirChangeEvent&) {}
  virtual void on_moved(const DirChangeEvent&) {}
  virtual void on_deleted(const DirChangeEvent&) {}

  // Calls the operation that matches `event.kind`.
  void dispatch(const DirChangeEvent& event);
};

// Watches directories and runs their handlers on one dispatch thread.
// Thread-safe. Destroying a running observer stops it and waits for its
// thread (up to 2 seconds).
class DirObserver {
 public:
  virtual ~DirObserver() = default;

  // Watches `directory` (not its subdirectories) for `handler`. Allowed before
  // and after start(). Throws std::system_error when the watch cannot be added
  // (no such directory, no permission, watch limit reached).
  virtual void schedule(std::shared_ptr<DirChangeHandler> handler,
                        const std::string& directory) = 0;

  // A daemon thread does not hold the process at exit: the program may end
  // while it runs (the thread then never calls out again). On by default.
  virtual void set_daemon(bool daemon) = 0;

  // Starts the dispatch thread. Throws std::system_error when the native
  // mechanism cannot be set up, std::logic_error when already started.
  virtual void start() = 0;

  // Asks the dispatch thread to end; returns at once. Safe to call twice.
  virtual void stop() = 0;

  // Waits up to `timeout` for the dispatch thread to end. True when it has
  // ended (or never started). After a time-out the thread is left to end on
  // its own; the handlers it holds stay alive until it does.
  virtual bool join(std::chrono::duration<double> timeout) = 0;

  // Short lower-case name of the native mechanism, e.g. "inotify".
  virtual std::string_view backend() const = 0;
};

// True when this system has a directory-change facility.
bool dir_watch_available();

// A new, not yet started observer on this system's native mechanism.
// Throws std::runtime_error when dir_watch_available() is false.
std::unique_ptr<DirObserver> make_dir_observer();

// --- Raw inotify (Linux) ---------------------------------------------------

// Event bits, as the kernel defines them.
inline constexpr std::uint32_t INOTIFY_CLOSE_WRITE = 0x00000008;
inline constexpr std::uint32_t INOTIFY_MOVED_TO = 0x00000080;
inline constexpr std::uint32_t INOTIFY_ISDIR = 0x40000000;

struct InotifyRecord {
  int wd = -1;
  std::uint32_t mask = 0;
  std::uint32_t cookie = 0;  // pairs the two halves of a rename
  std::string name;          // entry name inside the watched directory; may be empty
};

// One inotify instance, closed on destruction. Not thread-safe: one thread
// adds watches and reads.
class InotifyInstance {
 public:
  virtual ~InotifyInstance() = default;
  // Adds a watch for `mask` on `directory`; returns its watch descriptor.
  // Throws std::system_error.
  virtual int add_watch(const std::string& directory, std::uint32_t mask) = 0;
  // Waits up to `timeout_ms` for events and returns every pending one, in
  // order; empty after the time-out. Throws std::system_error.
  virtual std::vector<InotifyRecord> read_events(int timeout_ms) = 0;
};

// True when raw inotify is available on this system.
bool inotify_available();

// Creates an instance. Throws std::system_error (e.g. the per-user instance
// limit), std::runtime_error when inotify_available() is false.
std::unique_ptr<InotifyInstance> make_inotify_instance();

}  // namespace bastrel::platform
