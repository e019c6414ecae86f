// Directory-change notifications on Linux, over inotify.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/dir_watch.h"
#include "platform/linux/batch_pace.h"

namespace bastrel::platform {

// Turns inotify records into directory-change notifications through two separate types: a raw
// instance that hands records straight to its caller, and an observer that feeds handlers from its
// own thread. In the observer, schedule() adds kernel watches, start() launches the loop, and each
// batch goes from drain() through handle() to the handlers of the watch concerned. The two halves
// of a rename are joined by cookie, and a half left alone becomes a creation or a deletion.
// Observer and thread share one reference-counted state, whose mutex covers the watch table and
// the finished flag. An eventfd ends the loop.
static_assert(INOTIFY_CLOSE_WRITE == IN_CLOSE_WRITE);
static_assert(INOTIFY_MOVED_TO == IN_MOVED_TO);
static_assert(INOTIFY_ISDIR == IN_ISDIR);

// Calls the one callback that matches the kind; a value outside the enumeration calls none.
void DirChangeHandler::dispatch(const DirChangeEvent& event) {
  switch (event.kind) {
    case DirChangeEvent::Kind::kCreated:
      on_created(event);
      break;
    case DirChangeEvent::Kind::kModified:
      on_modified(event);
      break;
    case DirChangeEvent::Kind::kClosed:
      on_closed(event);
      break;
    case DirChangeEvent::Kind::kMoved:
      on_moved(event);
      break;
    case DirChangeEvent::Kind::kDeleted:
      on_deleted(event);
      break;
  }
}

namespace {

// Reads errno itself, so call it straight after the failed system call, before anything else can
// overwrite errno.
std::system_error errno_error(const char* what) {
  return std::system_error(errno, std::generic_category(), what);
}

// Appends every pending event of a non-blocking inotify descriptor to `out`.
void drain(int fd, std::vector<InotifyRecord>& out) {
  // The kernel writes whole events only, so a read never ends in the middle of one. The alignment
  // lets the bytes be viewed as inotify_event headers in place.
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The normal way out: the loop reads until the queue is empty, which relies on the
      // descriptor being non-blocking.
      if (errno == EAGAIN) return;
      throw errno_error("inotify read");
    }
    if (n == 0) return;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      InotifyRecord rec;
      rec.wd = ev->wd;
      rec.mask = ev->mask;
      rec.cookie = ev->cookie;
      // The length counts the padding, so the string is built up to the first NUL. Events about
      // the watched directory itself have length 0 and leave the name empty.
      if (ev->len > 0) rec.name = std::string(ev->name);  // NUL-padded
      out.push_back(std::move(rec));
      // Steps over header and padded name. With a 16-byte header and the name "a" padded to 16
      // bytes, the next event starts 32 bytes further on.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

// Waits up to timeout_ms (-1: no limit) for `fd` to be readable or for
// `wake_fd` (when >= 0) to be signalled. Returns which happened.
struct Readiness {
  bool readable = false;
  bool woken = false;
};
Readiness wait_readable(int fd, int wake_fd, int timeout_ms) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int r = ::poll(fds, wake_fd >= 0 ? 2 : 1, timeout_ms);
  if (r < 0) {
    // A signal looks like a time-out with nothing ready, so callers must cope with returning
    // early.
    if (errno == EINTR) return {};
    throw errno_error("poll");
  }
  Readiness out;
  // Error and hang-up count as readable so that the read that follows reports the actual failure.
  out.readable = r > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
  out.woken = wake_fd >= 0 && r > 0 && (fds[1].revents & POLLIN) != 0;
  return out;
}

class LinuxInotifyInstance final : public InotifyInstance {
 public:
  LinuxInotifyInstance() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0) throw errno_error("inotify_init1");
  }
  ~LinuxInotifyInstance() override { ::close(fd_); }

  // The mask reaches the kernel unconverted, which the static_asserts at the top make valid for
  // the INOTIFY_ constants.
  int add_watch(const std::string& directory, std::uint32_t mask) override {
    int wd = ::inotify_add_watch(fd_, directory.c_str(), mask);
    if (wd < 0) throw errno_error("inotify_add_watch");
    return wd;
  }

  // Waits once, then takes everything queued. The result is empty after a time-out or an
  // interrupting signal, and a timeout of 0 only checks.
  std::vector<InotifyRecord> read_events(int timeout_ms) override {
    std::vector<InotifyRecord> out;
    if (wait_readable(fd_, -1, timeout_ms).readable) drain(fd_, out);
    return out;
  }

 private:
  int fd_;
};

// IN_ONLYDIR makes adding a watch fail for a path that is not a directory.
constexpr std::uint32_t kObserverMask =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ONLYDIR;

// How long the first half of a rename waits for its second half before the
// entry counts as moved out of sight (deleted).
constexpr std::chrono::milliseconds kMovePairWait{250};

// The observer's state, shared with its dispatch thread so that a thread left
// running after a join time-out never touches freed memory.
struct ObserverState {
  struct Watch {
    std::string directory;
    std::shared_ptr<DirChangeHandler> handler;
  };
  struct PendingMove {
    int wd;
    std::string name;
    bool is_directory;
    std::chrono::steady_clock::time_point seen;
  };

  int inotify_fd = -1;
  int wake_fd = -1;

  std::mutex mu;  // guards watches_by_wd and finished
  // A list per descriptor, because inotify returns the same descriptor when one directory is added
  // again, perhaps for another handler.
  std::unordered_map<int, std::vector<Watch>> watches_by_wd;
  bool finished = false;
  std::condition_variable finished_cv;

  // Dispatch thread only: rename sources waiting for their destination.
  std::map<std::uint32_t, PendingMove> pending_moves;

  // Runs when the last owner, observer or thread, lets go. The -1 defaults let it also clean up
  // after a constructor that failed halfway.
  ~ObserverState() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // Returns a copy so that handlers run without mu held and may call schedule() themselves. An
  // unknown descriptor gives an empty list.
  std::vector<Watch> watches_of(int wd) {
    std::lock_guard lock(mu);
    auto it = watches_by_wd.find(wd);
    if (it == watches_by_wd.end()) return {};
    return it->second;
  }

  static void deliver(const std::shared_ptr<DirChangeHandler>& handler,
                      const DirChangeEvent& event) {
    // A handler owns its errors; one that throws loses only this notification.
    try {
      handler->dispatch(event);
    } catch (...) {
    }
  }

  void deliver_simple(int wd, const std::string& name, bool is_dir, DirChangeEvent::Kind kind) {
    for (const Watch& w : watches_of(wd)) {
      DirChangeEvent ev;
      ev.kind = kind;
      ev.is_directory = is_dir;
      ev.src_path = w.directory + "/" + name;
      deliver(w.handler, ev);
    }
  }

  // Tells the handlers of both directories about one rename, with both paths in the event. The
  // early return also guarantees that front() has an element to name.
  void deliver_move(const PendingMove& from, int to_wd, const std::string& to_name, bool is_dir) {
    std::vector<Watch> src = watches_of(from.wd);
    std::vector<Watch> dst = watches_of(to_wd);
    if (src.empty() || dst.empty()) return;
    DirChangeEvent ev;
    ev.kind = DirChangeEvent::Kind::kMoved;
    ev.is_directory = is_dir;
    ev.src_path = src.front().directory + "/" + from.name;
    ev.dest_path = dst.front().directory + "/" + to_name;
    // A handler that watches both ends hears of the move once.
    std::vector<const DirChangeHandler*> told;
    for (const auto* list : {&src, &dst}) {
      for (const Watch& w : *list) {
        bool seen = false;
        for (const auto* h : told) seen = seen || h == w.handler.get();
        if (seen) continue;
        told.push_back(w.handler.get());
        deliver(w.handler, ev);
      }
    }
  }

  void handle(const InotifyRecord& rec) {
    using K = DirChangeEvent::Kind;
    // An overflow record belongs to no watch and carries no name, so there is no path to report.
    if (rec.mask & IN_Q_OVERFLOW) return;
    if (rec.mask & IN_IGNORED) {  // the directory went away
      std::lock_guard lock(mu);
      watches_by_wd.erase(rec.wd);
      return;
    }
    // Paths are built from the entry name, so a record without one cannot be reported.
    if (rec.name.empty()) return;
    const bool is_dir = (rec.mask & IN_ISDIR) != 0;
    // Nothing is delivered yet: whether this is a move or a deletion depends on whether a record
    // with the same cookie follows.
    if (rec.mask & IN_MOVED_FROM) {
      pending_moves.insert_or_assign(
          rec.cookie, PendingMove{rec.wd, rec.name, is_dir, std::chrono::steady_clock::now()});
      return;
    }
    if (rec.mask & IN_MOVED_TO) {
      auto it = pending_moves.find(rec.cookie);
      if (it != pending_moves.end()) {
        // Taken out before erase() destroys the entry it refers to.
        PendingMove from = std::move(it->second);
        pending_moves.erase(it);
        deliver_move(from, rec.wd, rec.name, is_dir);
      } else {
        // Moved in from a directory this observer does not watch.
        deliver_simple(rec.wd, rec.name, is_dir, K::kCreated);
      }
      return;
    }
    if (rec.mask & IN_CREATE) deliver_simple(rec.wd, rec.name, is_dir, K::kCreated);
    if (rec.mask & IN_MODIFY) deliver_simple(rec.wd, rec.name, is_dir, K::kModified);
    if (rec.mask & IN_CLOSE_WRITE) deliver_simple(rec.wd, rec.name, is_dir, K::kClosed);
    if (rec.mask & IN_DELETE) deliver_simple(rec.wd, rec.name, is_dir, K::kDeleted);
  }

  // Scans the whole map, since it is ordered by cookie and not by age. A source seen at 1000 ms is
  // kept at 1200 ms and reported as deleted from 1250 ms on.
  void expire_moves() {
    auto now = std::chrono::steady_clock::now();
    for (auto it = pending_moves.begin(); it != pending_moves.end();) {
      if (now - it->second.seen < kMovePairWait) {
        ++it;
        continue;
      }
      // Moved somewhere this observer does not watch: gone from here.
      PendingMove m = std::move(it->second);
      it = pending_moves.erase(it);
      deliver_simple(m.wd, m.name, m.is_directory, DirChangeEvent::Kind::kDeleted);
    }
  }

  void run() {
    // A busy directory wakes this thread once per batch, not per change.
    linux_impl::BatchPace pace;
    for (;;) {
      // Without waiting moves the thread may sleep until something happens. With one, it looks
      // every 50 ms, so the deletion is reported even if no further event arrives.
      int timeout = pending_moves.empty() ? -1 : 50;
      Readiness r;
      if (auto gather = pace.gather_left(std::chrono::steady_clock::now()); gather.count() > 0) {
        // Changes keep coming: let the next ones gather, then take them all.
        const int gather_ms = static_cast<int>(gather.count());
        // Sleeps on the eventfd alone, so new changes do not cut the pause short but stop() does.
        // A waiting move caps it: 80 ms left to gather becomes 50, while 20 stays 20.
        if (wait_readable(wake_fd, -1, timeout < 0 ? gather_ms : std::min(timeout, gather_ms))
                .readable) {
          return;
        }
        // Not polled, only assumed; if nothing came, drain() returns at once with an empty batch.
        r.readable = true;
      } else {
        r = wait_readable(inotify_fd, wake_fd, timeout);
        // Leaves before draining, so changes still queued when stop() is called are not delivered.
        if (r.woken) return;
      }
      std::vector<InotifyRecord> batch;
      if (r.readable) drain(inotify_fd, batch);
      if (!batch.empty()) pace.took(std::chrono::steady_clock::now());
      for (const InotifyRecord& rec : batch) handle(rec);
      // Comes after the batch, so a destination just read is paired before its source can expire.
      expire_moves();
    }
  }

  void mark_finished() {
    {
      // Set under the mutex that join() waits with, so the wake-up cannot slip between its check
      // and its sleep.
      std::lock_guard lock(mu);
      finished = true;
    }
    finished_cv.notify_all();
  }
};

class InotifyObserver final : public DirObserver {
 public:
  // If either call fails, the state's destructor closes what was opened.
  InotifyObserver() : state_(std::make_shared<ObserverState>()) {
    state_->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state_->inotify_fd < 0) throw errno_error("inotify_init1");
    state_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (state_->wake_fd < 0) throw errno_error("eventfd");
  }

  // A daemon observer gives its thread two seconds and then lets it go; otherwise the destructor
  // waits until the thread ends.
  ~InotifyObserver() override {
    stop();
    if (daemon_) {
      join(std::chrono::seconds(2));
    } else if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Works before or after start(), as the table is changed under mu. A path that cannot be watched
  // throws and leaves the table untouched.
  void schedule(std::shared_ptr<DirChangeHandler> handler, const std::string& directory) override {
    int wd = ::inotify_add_watch(state_->inotify_fd, directory.c_str(), kObserverMask);
    if (wd < 0) throw errno_error("inotify_add_watch");
    // Trailing slashes go so that joined paths have one separator: "/tmp/x//" becomes "/tmp/x",
    // while "/" stays.
    std::string dir = directory;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::lock_guard lock(state_->mu);
    auto& list = state_->watches_by_wd[wd];
    for (const auto& w : list) {
      if (w.directory == dir && w.handler == handler) return;  // already scheduled
    }
    list.push_back({std::move(dir), std::move(handler)});
  }

  void set_daemon(bool daemon) override { daemon_ = daemon; }

  // Works once per observer: started_ is never cleared, not even by stop() or join().
  void start() override {
    std::lock_guard lock(control_mu_);
    if (started_) throw std::logic_error("observer already started");
    started_ = true;
    // Captures the shared state and not the observer, which may be destroyed while a detached
    // thread still runs.
    thread_ = std::thread([state = state_] {
      pthread_setname_np(pthread_self(), "dir-watch");
      // An exception leaving a thread function would end the program.
      try {
        state->run();
      } catch (...) {
        // The mechanism failed under us (poll or read error); stop delivering.
      }
      state->mark_finished();
    });
  }

  void stop() override {
    // The counter is never read back, so the eventfd stays readable. Repeated calls are harmless,
    // and a stop() before start() ends the loop on its first wait.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(state_->wake_fd, &one, sizeof one);
  }

  // Returns true once the thread has ended, and also when there is none to wait for, as before
  // start().
  bool join(std::chrono::duration<double> timeout) override {
    std::lock_guard control(control_mu_);
    if (!thread_.joinable()) return true;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // asked from a handler: the thread ends after it returns
      return false;
    }
    std::unique_lock lock(state_->mu);
    // std::thread has no timed join, so the wait is on the finished flag; the real join below then
    // has almost nothing left to wait for.
    bool done = state_->finished_cv.wait_for(lock, timeout, [&] { return state_->finished; });
    lock.unlock();
    if (done) {
      thread_.join();
    } else {
      thread_.detach();  // it keeps its own reference to the state
    }
    return done;
  }

  std::string_view backend() const override { return "inotify"; }

 private:
  std::shared_ptr<ObserverState> state_;
  std::mutex control_mu_;  // guards started_ and thread_
  bool started_ = false;
  bool daemon_ = true;
  std::thread thread_;
};

}  // namespace

// Answers without probing; if the kernel refuses an instance, make_dir_observer() throws.
bool dir_watch_available() { return true; }

std::unique_ptr<DirObserver> make_dir_observer() { return std::make_unique<InotifyObserver>(); }

bool inotify_available() { return true; }

std::unique_ptr<InotifyInstance> make_inotify_instance() {
  return std::make_unique<LinuxInotifyInstance>();
}

}  // namespace bastrel::platform
