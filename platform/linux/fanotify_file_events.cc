// File records from fanotify.
//
// One notification group (FAN_CLASS_NOTIF) that reports, for each event, the
// file handle of the directory and the entry's name (DFID_NAME), the handle
// of the object itself when there is one (FID), and a pidfd of the acting
// process. Marks are inode marks on the watched directories and files, never
// on a mount or a filesystem, so activity elsewhere never reaches the queue.
//
// Paths: every watched object is entered in a table under its filesystem id
// and file handle when it is watched (name_to_handle_at gives the encoding
// the kernel uses in events). An event's directory handle finds the watched
// directory, joined with the entry's name; an event on a watched file is
// found by the file's own handle. Nothing is opened per event.
//
// The acting process: /proc/PID/stat is read, then the pidfd the kernel gave
// with the event is asked whether the process is still unreaped. If it is,
// the pid cannot have passed to another process before the read, so what
// /proc said was about the actor.

#include "platform/linux/fanotify_file_events.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/linux/batch_pace.h"
#include "platform/linux/fd.h"
#include "platform/linux/proc_files.h"

namespace bastrel::platform::linux_impl {
namespace {

// The kernel creates a pidfd in our descriptor table for every event it
// copies out, all at once per read(2); a buffer of this size holds some 150
// events, which keeps that well below the usual descriptor limit.
constexpr std::size_t kReadBufferBytes = 16 * 1024;
// One read() takes at most this many buffers, so that a host writing files
// faster than we read cannot keep the reader in one call for ever. The queue
// holds 16384 events by default: a full queue takes about a hundred.
constexpr int kMaxBuffersPerRead = 1024;

// What each watch kind asks of the kernel. Every directory mark also asks for
// its own removal or move (FAN_ONDIR is needed for a directory's own events),
// so that a directory that goes away, whatever it was watched for, leaves the
// table instead of lending its old path to what happens in it afterwards.
constexpr std::uint64_t kDirSelfMask = FAN_DELETE_SELF | FAN_MOVE_SELF | FAN_ONDIR;
constexpr std::uint64_t kDirWritesMask = FAN_CLOSE_WRITE | FAN_MOVED_TO | FAN_EVENT_ON_CHILD;
constexpr std::uint64_t kDirReadsMask = FAN_ACCESS | FAN_EVENT_ON_CHILD;
constexpr std::uint64_t kDirSubdirsMask =
    FAN_CREATE | FAN_MOVED_TO | FAN_DELETE | FAN_MOVED_FROM | FAN_ONDIR;
// A watched file: its reads, and its own removal or move for the same reason.
constexpr std::uint64_t kFileMask = FAN_ACCESS | FAN_DELETE_SELF | FAN_MOVE_SELF;

std::uint64_t mask_for(WatchKinds kinds, bool is_dir) {
  if (!is_dir) return kFileMask;
  std::uint64_t mask = kDirSelfMask;
  if (kinds.writes) mask |= kDirWritesMask;
  if (kinds.reads) mask |= kDirReadsMask;
  if (kinds.subdirs) mask |= kDirSubdirsMask;
  return mask;
}

WatchKinds union_of(WatchKinds a, WatchKinds b) {
  return {a.writes || b.writes, a.reads || b.reads, a.subdirs || b.subdirs};
}

std::string error_text(const std::string& path, const char* what, int err) {
  std::string text = "watch " + path + ": ";
  if (what != nullptr) text += std::string(what) + ": ";
  return text + std::strerror(err);
}

// The path a descriptor stands for when given to a call that takes a path
// but not an O_PATH descriptor (fanotify_mark).
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string join(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// "/a/b/" and "/a/b" are the same directory: the table keys on the latter.
std::string normalized(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Where a filesystem id and a file handle meet in a table key.
std::string make_key(const void* fsid, int handle_type, const void* bytes, std::size_t size) {
  std::string key(static_cast<const char*>(fsid), sizeof(__kernel_fsid_t));
  key.append(reinterpret_cast<const char*>(&handle_type), sizeof handle_type);
  key.append(static_cast<const char*>(bytes), size);
  return key;
}

// Room for any file handle the kernel makes.
struct HandleBuffer {
  alignas(file_handle) unsigned char raw[sizeof(file_handle) + MAX_HANDLE_SZ];
  file_handle* get() { return reinterpret_cast<file_handle*>(raw); }
};

// Which object a watch is on: its file handle as the kernel encodes it in
// events, and the mount it was reached through (for opening it by handle).
struct Identity {
  std::string key;
  int mount_id = -1;
  int handle_type = 0;
  std::string handle;
};

// The handle of what `fd` (or `path`, relative to it) names. Returns 0 or
// the errno.
int handle_of(int dirfd, const char* path, int flags, HandleBuffer& buf, int& mount_id) {
  buf.get()->handle_bytes = MAX_HANDLE_SZ;
  return ::name_to_handle_at(dirfd, path, buf.get(), &mount_id, flags) == 0 ? 0 : errno;
}

// Identifies the object `path` leads to (links followed), by path: nothing
// is opened.
int identify_path(const std::string& path, Identity& id, const char*& step) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) {
    step = "statfs";
    return errno;
  }
  HandleBuffer buf;
  if (int err = handle_of(AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW, buf, id.mount_id); err != 0) {
    step = err == EOPNOTSUPP ? "the filesystem gives no file handles" : "name_to_handle_at";
    return err;
  }
  const file_handle* fh = buf.get();
  id.handle_type = fh->handle_type;
  id.handle.assign(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes);
  id.key = make_key(&fs.f_fsid, fh->handle_type, fh->f_handle, fh->handle_bytes);
  return 0;
}

// The whole of a small file (a /proc file), or false.
bool read_small_file(const char* path, std::string& out) {
  out.clear();
  Fd fd(open_at(AT_FDCWD, path, O_RDONLY));
  if (!fd.ok()) return false;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// The acting process as /proc showed it; `known` false when it could not be
// confirmed to be that process.
struct Actor {
  bool known = false;
  std::uint64_t start_ticks = 0;
  int ppid = 0;
  std::string comm;
};

Actor read_actor(int pid, int pidfd, std::string& scratch) {
  Actor actor;
  if (pid <= 0 || pidfd < 0) return actor;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  if (!read_small_file(path, scratch)) return actor;
  StatFields fields;
  if (parse_stat(scratch, fields) < 22) return actor;
  // Signal 0 through the pidfd succeeds until the process is reaped (an
  // ended process its parent has not waited for still counts). Asked after
  // the read, it proves the pid was still the pidfd's process when read.
  if (::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) != 0) return actor;
  actor.known = true;
  actor.start_ticks = fields.start_ticks;
  actor.ppid = fields.ppid;
  actor.comm = std::string(fields.comm);
  return actor;
}

// One event as read from the queue.
struct Event {
  std::uint64_t mask = 0;
  int pid = 0;
  Fd pidfd;
  // The directory the event happened in, and the entry's name ("." or empty
  // when the event is about the directory itself).
  bool has_dir = false;
  std::string dir_key;
  std::string name;
  // The object itself, when the kernel reported it.
  bool has_object = false;
  std::string object_key;
};

// Reads a FID, DFID or DFID_NAME record of `len` bytes into a table key and,
// for DFID_NAME, the name after the handle. False when it does not fit.
bool parse_fid_record(const char* rec, std::size_t len, bool with_name, std::string& key,
                      std::string* name) {
  constexpr std::size_t kFsidAt = offsetof(fanotify_event_info_fid, fsid);
  constexpr std::size_t kHandleAt = offsetof(fanotify_event_info_fid, handle);
  constexpr std::size_t kBytesAt = kHandleAt + sizeof(file_handle);
  if (len < kBytesAt) return false;
  unsigned int handle_bytes = 0;
  int handle_type = 0;
  std::memcpy(&handle_bytes, rec + kHandleAt + offsetof(file_handle, handle_bytes),
              sizeof handle_bytes);
  std::memcpy(&handle_type, rec + kHandleAt + offsetof(file_handle, handle_type),
              sizeof handle_type);
  if (handle_bytes > MAX_HANDLE_SZ || handle_bytes > len - kBytesAt) return false;
  key = make_key(rec + kFsidAt, handle_type, rec + kBytesAt, handle_bytes);
  if (!with_name) return true;
  const char* text = rec + kBytesAt + handle_bytes;
  const std::size_t room = len - kBytesAt - handle_bytes;
  const void* nul = std::memchr(text, '\0', room);
  if (nul == nullptr) return false;
  name->assign(text, static_cast<const char*>(nul));
  return true;
}

class FanotifyFileEvents final : public FileEventSource {
 public:
  FanotifyFileEvents(Fd fan, Fd wake_fd)
      : fan_(std::move(fan)), wake_fd_(std::move(wake_fd)), buf_(kReadBufferBytes) {}

  std::string kind() const override { return "fanotify"; }
  bool watch(const std::string& path, WatchKinds kinds, std::string* error) override;
  void unwatch(const std::string& path) override;
  std::vector<std::string> watched() const override;
  std::size_t read(std::chrono::milliseconds timeout, const FileRecordSink& sink) override;
  void wake() override;
  std::uint64_t overflows() const override { return overflows_.load(std::memory_order_relaxed); }

 private:
  struct Watch {
    std::string path;
    WatchKinds kinds;
    bool is_dir = false;
    std::uint64_t mask = 0;  // what the kernel was asked for
    Identity id;
  };

  // All under mu_.
  Watch* find_key(const std::string& key);
  Watch* find_path(const std::string& path);
  // Whether `w.path` still names the watched object.
  bool still_there(const Watch& w) const;
  // Takes the kernel's mark off the watched object, wherever it is now.
  // Nothing when it no longer exists (its marks went with it).
  void remove_mark(const Watch& w);
  // Drops the watch at `path` and every watch below it, taking their marks
  // off when `remove_marks`. Each watched directory below it is reported
  // removed; `path` itself is the caller's to report.
  void forget_tree(const std::string& path, bool remove_marks, std::vector<FileRecord>& out);
  // A directory entry `path` gone (deleted or, when `moved`, moved away).
  void entry_removed(const std::string& path, bool moved, std::vector<FileRecord>& out);
  // The watched object itself deleted or moved.
  void object_gone(const Watch& w, bool moved, std::vector<FileRecord>& out);
  // Turns one event into records appended to `out`.
  void resolve(const Event& ev, std::vector<FileRecord>& out);

  // Reader thread only.
  std::size_t drain(const FileRecordSink& sink);
  void parse(const char* data, std::size_t size, std::vector<Event>& out);

  const Fd fan_;
  // Lives as long as the object, so that wake() never writes to a closed
  // descriptor.
  const Fd wake_fd_;
  std::atomic<std::uint64_t> overflows_{0};

  mutable std::mutex mu_;
  std::unordered_map<std::string, Watch> watches_;  // by key
  // Path to key, ordered so that the watches below a directory are one range.
  std::map<std::string, std::string> keys_by_path_;

  std::vector<char> buf_;  // reader thread only
  std::string scratch_;    // reader thread only
  BatchPace pace_;         // reader thread only
};

FanotifyFileEvents::Watch* FanotifyFileEvents::find_key(const std::string& key) {
  auto it = watches_.find(key);
  return it == watches_.end() ? nullptr : &it->second;
}

FanotifyFileEvents::Watch* FanotifyFileEvents::find_path(const std::string& path) {
  auto it = keys_by_path_.find(path);
  return it == keys_by_path_.end() ? nullptr : find_key(it->second);
}

bool FanotifyFileEvents::still_there(const Watch& w) const {
  HandleBuffer buf;
  int mount_id = -1;
  if (handle_of(AT_FDCWD, w.path.c_str(), AT_SYMLINK_FOLLOW, buf, mount_id) != 0) return false;
  const file_handle* fh = buf.get();
  return mount_id == w.id.mount_id && fh->handle_type == w.id.handle_type &&
         std::string_view(reinterpret_cast<const char*>(fh->f_handle), fh->handle_bytes) ==
             w.id.handle;
}

void FanotifyFileEvents::remove_mark(const Watch& w) {
  // Still where it was: removed by path, opening nothing (an open of a
  // credential directory or file is what audit rules record as a read).
  if (still_there(w)) {
    (void)::fanotify_mark(fan_.get(), FAN_MARK_REMOVE, w.mask, AT_FDCWD, w.path.c_str());
    return;
  }
  // Opening by handle needs any directory of the same mount: the nearest
  // existing one above the old path is nearly always it.
  Fd mount_dir;
  for (std::string dir = parent_of(w.path);; dir = parent_of(dir)) {
    mount_dir.reset(open_at(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (mount_dir.ok() || dir == "/") break;
  }
  if (!mount_dir.ok()) return;
  HandleBuffer buf;
  int mount_id = -1;
  if (handle_of(mount_dir.get(), "", AT_EMPTY_PATH, buf, mount_id) != 0 ||
      mount_id != w.id.mount_id) {
    return;
  }
  file_handle* fh = buf.get();
  fh->handle_bytes = static_cast<unsigned int>(w.id.handle.size());
  fh->handle_type = w.id.handle_type;
  std::memcpy(fh->f_handle, w.id.handle.data(), w.id.handle.size());
  Fd object(::open_by_handle_at(mount_dir.get(), fh, O_PATH | O_CLOEXEC));
  if (!object.ok()) return;  // ESTALE: deleted, and its marks with it
  (void)::fanotify_mark(fan_.get(), FAN_MARK_REMOVE, w.mask, AT_FDCWD,
                        fd_path(object.get()).c_str());
}

void FanotifyFileEvents::forget_tree(const std::string& path, bool remove_marks,
                                     std::vector<FileRecord>& out) {
  if (Watch* w = find_path(path)) {
    if (remove_marks) remove_mark(*w);
    watches_.erase(keys_by_path_[path]);
    keys_by_path_.erase(path);
  }
  const std::string prefix = join(path, "");
  for (auto it = keys_by_path_.lower_bound(prefix);
       it != keys_by_path_.end() && it->first.starts_with(prefix);) {
    auto w = watches_.find(it->second);
    if (w != watches_.end()) {
      if (remove_marks) remove_mark(w->second);
      if (w->second.is_dir) {
        FileRecord record;
        record.access = FileAccess::kDirRemoved;
        record.path = it->first;
        out.push_back(std::move(record));
      }
      watches_.erase(w);
    }
    it = keys_by_path_.erase(it);
  }
}

void FanotifyFileEvents::entry_removed(const std::string& path, bool moved,
                                       std::vector<FileRecord>& out) {
  FileRecord record;
  record.access = FileAccess::kDirRemoved;
  record.path = path;
  out.push_back(std::move(record));
  // A watch on the entry is dropped, unless the path names its object again
  // by now (moved away and back): the event was about the past.
  Watch* w = find_path(path);
  if (w != nullptr && still_there(*w)) return;
  forget_tree(path, moved, out);
}

void FanotifyFileEvents::object_gone(const Watch& w, bool moved, std::vector<FileRecord>& out) {
  if (moved && still_there(w)) return;  // moved back, or watched again under its new path
  const std::string path = w.path;
  if (w.is_dir) {
    // A directory's own deletion comes together with its parent's entry
    // event (just before it, unless something still held the directory);
    // when the parent is watched for subdirectories, that one reports it.
    const Watch* parent = moved ? nullptr : find_path(parent_of(path));
    if (parent == nullptr || !parent->is_dir || !parent->kinds.subdirs) {
      FileRecord record;
      record.access = FileAccess::kDirRemoved;
      record.path = path;
      out.push_back(std::move(record));
    }
  }
  forget_tree(path, moved, out);
}

void FanotifyFileEvents::resolve(const Event& ev, std::vector<FileRecord>& out) {
  const std::uint64_t mask = ev.mask;
  const bool ondir = (mask & FAN_ONDIR) != 0;
  auto add = [&out](FileAccess access, std::string path) {
    FileRecord record;
    record.access = access;
    record.path = std::move(path);
    out.push_back(std::move(record));
  };

  // The watched directory the event happened in, or the one it is about
  // (its own events name it as their directory, with the name ".").
  const bool about_dir_itself = ev.has_dir && (ev.name.empty() || ev.name == ".");
  const Watch* dir = ev.has_dir ? find_key(ev.dir_key) : nullptr;
  if (dir != nullptr && !dir->is_dir) dir = nullptr;
  const Watch* parent = about_dir_itself ? nullptr : dir;
  // A watched file, found by its own handle.
  const Watch* file = nullptr;
  if (!ondir && ev.has_object) {
    file = find_key(ev.object_key);
    if (file != nullptr && file->is_dir) file = nullptr;
  }

  if (ondir) {
    // A subdirectory's access (a listing) is no file read; entries coming
    // and going are.
    if (parent != nullptr && parent->kinds.subdirs) {
      const std::string path = join(parent->path, ev.name);
      const bool appeared = (mask & (FAN_CREATE | FAN_MOVED_TO)) != 0;
      const bool vanished = (mask & (FAN_DELETE | FAN_MOVED_FROM)) != 0;
      const bool moved = (mask & FAN_MOVED_FROM) != 0;
      if (appeared && vanished) {
        // The kernel merged two events on one name by one process; which
        // came last shows in whether a directory is there now.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
          entry_removed(path, moved, out);
          add(FileAccess::kDirCreated, path);
        } else {
          add(FileAccess::kDirCreated, path);
          entry_removed(path, moved, out);
        }
      } else if (appeared) {
        add(FileAccess::kDirCreated, path);
      } else if (vanished) {
        entry_removed(path, moved, out);
      }
    }
  } else {
    // One process's read and write of one file, both still queued, are
    // merged into one event, which no longer says which came first.
    if ((mask & FAN_ACCESS) != 0) {
      if (parent != nullptr && parent->kinds.reads) {
        add(FileAccess::kRead, join(parent->path, ev.name));
      } else if (file != nullptr && file->kinds.reads) {
        add(FileAccess::kRead, file->path);
      }
    }
    if ((mask & (FAN_CLOSE_WRITE | FAN_MOVED_TO)) != 0 && parent != nullptr &&
        parent->kinds.writes) {
      add(FileAccess::kWrite, join(parent->path, ev.name));
    }
  }

  if ((mask & (FAN_DELETE_SELF | FAN_MOVE_SELF)) != 0) {
    const Watch* gone = about_dir_itself ? dir : file;
    if (gone != nullptr) {
      const Watch copy = *gone;  // forgetting it frees it
      object_gone(copy, (mask & FAN_DELETE_SELF) == 0, out);
    }
  }
}

bool FanotifyFileEvents::watch(const std::string& raw_path, WatchKinds kinds, std::string* error) {
  auto fail = [&](const char* what, int err) {
    if (error != nullptr) *error = error_text(raw_path, what, err);
    return false;
  };
  if (!kinds.writes && !kinds.reads && !kinds.subdirs) return fail("nothing asked for", EINVAL);
  const std::string path = normalized(raw_path);
  if (path.empty() || path.front() != '/') return fail("not an absolute path", EINVAL);

  // Everything is done by path, opening nothing: an open of a credential
  // file or directory, even one that reads nothing (O_PATH), is recorded as
  // a read by the audit rules of any instance watching it. The object is
  // identified before and after it is marked, so that a path that changed
  // meanwhile is refused rather than watched under the wrong name.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(nullptr, errno);
  const bool is_dir = S_ISDIR(st.st_mode);
  if (!is_dir) {
    if (kinds.writes || kinds.subdirs) return fail("only reads can be watched on a file", ENOTDIR);
    if (!S_ISREG(st.st_mode)) return fail("not a directory or a regular file", EINVAL);
  }
  Identity id;
  const char* step = nullptr;
  if (int err = identify_path(path, id, step); err != 0) return fail(step, err);

  std::lock_guard lock(mu_);
  Watch* same = find_key(id.key);
  // A path watched before that now names another object: the old watch is
  // stale (its object replaced without our seeing it yet).
  if (Watch* old = find_path(path); old != nullptr && old != same) {
    remove_mark(*old);
    watches_.erase(keys_by_path_[path]);
    keys_by_path_.erase(path);
  }
  const WatchKinds all = same != nullptr ? union_of(same->kinds, kinds) : kinds;
  const std::uint64_t mask = mask_for(all, is_dir);
  // Marking adds to what the object's mark asked for already.
  const unsigned int flags = FAN_MARK_ADD | (is_dir ? FAN_MARK_ONLYDIR : 0u);
  if (::fanotify_mark(fan_.get(), flags, mask, AT_FDCWD, path.c_str()) != 0) {
    const int err = errno;
    return fail(
        err == ENOSPC ? "fanotify_mark (fs.fanotify.max_user_marks reached)" : "fanotify_mark",
        err);
  }
  Identity marked;
  if (identify_path(path, marked, step) != 0 || marked.key != id.key) {
    if (same == nullptr) {
      (void)::fanotify_mark(fan_.get(), FAN_MARK_REMOVE, mask, AT_FDCWD, path.c_str());
    }
    return fail("the path changed while it was being watched", EAGAIN);
  }
  if (same != nullptr) {
    // Reached by another name now (moved, or a file's other link).
    if (same->path != path) {
      keys_by_path_.erase(same->path);
      same->path = path;
      keys_by_path_[path] = id.key;
    }
    same->kinds = all;
    same->mask = mask;
    return true;
  }
  Watch w;
  w.path = path;
  w.kinds = all;
  w.is_dir = is_dir;
  w.mask = mask;
  w.id = id;
  keys_by_path_[path] = id.key;
  watches_.emplace(id.key, std::move(w));
  return true;
}

void FanotifyFileEvents::unwatch(const std::string& raw_path) {
  const std::string path = normalized(raw_path);
  std::lock_guard lock(mu_);
  Watch* w = find_path(path);
  if (w == nullptr) return;
  remove_mark(*w);
  watches_.erase(keys_by_path_[path]);
  keys_by_path_.erase(path);
}

std::vector<std::string> FanotifyFileEvents::watched() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> paths;
  paths.reserve(keys_by_path_.size());
  for (const auto& [path, key] : keys_by_path_) paths.push_back(path);
  return paths;
}

void FanotifyFileEvents::wake() {
  std::uint64_t one = 1;
  // Fails only when the counter is saturated, which still wakes the reader.
  (void)!::write(wake_fd_.get(), &one, sizeof one);
}

std::size_t FanotifyFileEvents::read(std::chrono::milliseconds timeout,
                                     const FileRecordSink& sink) {
  const auto start = std::chrono::steady_clock::now();
  // A read that may wait and is not gathering learns from its wait whether
  // anything is queued: no read of an empty queue first. (On a quiet host
  // every system call saved here is saved several times a second.)
  std::size_t handed =
      timeout.count() > 0 && pace_.gather_left(start).count() == 0 ? 0 : drain(sink);
  const auto deadline = start + timeout;
  // Events that make no record (a listing, a file created in a directory
  // watched for subdirectories) do not end the wait; a record, a wake() or
  // the time-out does.
  while (handed == 0) {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    if (left <= std::chrono::milliseconds::zero()) break;
    // While files keep changing, the next events gather for a moment
    // instead of waking the reader one by one; wake() still ends the wait.
    const auto gather = pace_.gather_left(now);
    const WaitResult waited =
        gather.count() > 0 ? wait_readable_or_woken(wake_fd_.get(), -1, std::min(gather, left))
                           : wait_readable_or_woken(wake_fd_.get(), fan_.get(), left);
    // After a gather the queue is read whatever ended the wait; after a
    // plain wait only when it holds something or a wake-up came.
    if (gather.count() > 0 || waited != WaitResult::kTimedOut) handed += drain(sink);
    if (waited == WaitResult::kWoken) break;
  }
  if (handed > 0) pace_.took(std::chrono::steady_clock::now());
  return handed;
}

std::size_t FanotifyFileEvents::drain(const FileRecordSink& sink) {
  std::size_t handed = 0;
  std::vector<Event> events;
  std::vector<FileRecord> records;
  std::vector<std::size_t> owners;  // records[i] came from events[owners[i]]
  for (int taken = 0; taken < kMaxBuffersPerRead;) {
    ssize_t n = ::read(fan_.get(), buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: the queue is empty. Anything else is not ours to mend here.
    if (n <= 0) break;
    ++taken;
    events.clear();
    parse(buf_.data(), static_cast<std::size_t>(n), events);

    records.clear();
    owners.clear();
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < events.size(); ++i) {
        resolve(events[i], records);
        owners.resize(records.size(), i);
      }
    }

    // Every pidfd of this buffer was made by the one read(2) above. A
    // process confirmed alive after it held its pid all along, so a later
    // event of the same pid in this buffer is the same process.
    std::unordered_map<int, Actor> actors;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const Event& ev = events[owners[i]];
      FileRecord& record = records[i];
      record.pid = ev.pid > 0 ? ev.pid : 0;
      if (!ev.pidfd.ok()) continue;
      auto it = actors.find(ev.pid);
      if (it == actors.end()) {
        Actor actor = read_actor(ev.pid, ev.pidfd.get(), scratch_);
        if (!actor.known) continue;
        it = actors.emplace(ev.pid, std::move(actor)).first;
      }
      record.start_ticks = it->second.start_ticks;
      record.ppid = it->second.ppid;
      record.comm = it->second.comm;
    }
    events.clear();  // closes the pidfds
    for (const FileRecord& record : records) sink(record);
    handed += records.size();
  }
  return handed;
}

void FanotifyFileEvents::parse(const char* data, std::size_t size, std::vector<Event>& out) {
  // Events, and the records in them, are aligned to 4 bytes only, so both
  // are copied out rather than read in place (FAN_EVENT_OK and
  // FAN_EVENT_NEXT would read an 8-byte aligned structure where there is
  // none); the checks are the same.
  std::size_t off = 0;
  while (size - off >= FAN_EVENT_METADATA_LEN) {
    fanotify_event_metadata meta;
    std::memcpy(&meta, data + off, sizeof meta);
    if (meta.event_len < FAN_EVENT_METADATA_LEN || meta.event_len > size - off) return;
    const char* body = data + off;
    const std::size_t len = meta.event_len;
    off += len;
    if (meta.vers != FANOTIFY_METADATA_VERSION) continue;  // not a layout we know
    // No descriptor comes with events when handles are reported; should one
    // come, it is not kept open.
    if (meta.fd >= 0) ::close(meta.fd);
    if (meta.metadata_len < FAN_EVENT_METADATA_LEN || meta.metadata_len > len) continue;

    Event ev;
    ev.mask = meta.mask;
    ev.pid = meta.pid;
    std::size_t at = meta.metadata_len;
    while (len - at >= sizeof(fanotify_event_info_header)) {
      fanotify_event_info_header hdr;
      std::memcpy(&hdr, body + at, sizeof hdr);
      if (hdr.len < sizeof hdr || hdr.len > len - at) break;
      const char* rec = body + at;
      at += hdr.len;
      switch (hdr.info_type) {
        case FAN_EVENT_INFO_TYPE_PIDFD:
          if (hdr.len >= sizeof(fanotify_event_info_pidfd)) {
            fanotify_event_info_pidfd info;
            std::memcpy(&info, rec, sizeof info);
            // FAN_NOPIDFD: the process was reaped; FAN_EPIDFD: no pidfd made.
            if (info.pidfd >= 0) ev.pidfd.reset(info.pidfd);
          }
          break;
        case FAN_EVENT_INFO_TYPE_FID:
          ev.has_object = parse_fid_record(rec, hdr.len, false, ev.object_key, nullptr);
          break;
        case FAN_EVENT_INFO_TYPE_DFID_NAME:
          ev.has_dir = parse_fid_record(rec, hdr.len, true, ev.dir_key, &ev.name);
          break;
        case FAN_EVENT_INFO_TYPE_DFID:
          ev.has_dir = parse_fid_record(rec, hdr.len, false, ev.dir_key, nullptr);
          ev.name.clear();
          break;
        default:
          break;
      }
    }
    if ((meta.mask & FAN_Q_OVERFLOW) != 0) {
      overflows_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    out.push_back(std::move(ev));
  }
}

}  // namespace

std::unique_ptr<FileEventSource> open_fanotify_file_events(std::string* reason) {
  auto fail = [reason](const char* what, int err,
                       const char* hint) -> std::unique_ptr<FileEventSource> {
    if (reason != nullptr) {
      *reason = std::string("fanotify: ") + what + ": " + std::strerror(err);
      if (hint != nullptr) *reason += std::string(" (") + hint + ")";
    }
    return nullptr;
  };
  Fd fan(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_DFID_NAME |
                             FAN_REPORT_FID | FAN_REPORT_PIDFD,
                         O_RDONLY | O_LARGEFILE | O_CLOEXEC));
  if (!fan.ok()) {
    int err = errno;
    const char* hint = nullptr;
    if (err == EPERM) hint = "needs CAP_SYS_ADMIN";
    if (err == ENOSYS) hint = "not built into this kernel";
    if (err == EINVAL) hint = "this kernel lacks file-handle, name or pidfd reporting";
    return fail("fanotify_init", err, hint);
  }
  Fd wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_fd.ok()) return fail("eventfd", errno, nullptr);
  return std::make_unique<FanotifyFileEvents>(std::move(fan), std::move(wake_fd));
}

}  // namespace bastrel::platform::linux_impl

namespace bastrel::platform {

OpenedFileEvents open_file_events() {
  OpenedFileEvents out;
  out.source = linux_impl::open_fanotify_file_events(&out.reason);
  return out;
}

}  // namespace bastrel::platform
