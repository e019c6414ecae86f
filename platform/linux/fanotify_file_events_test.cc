#include "platform/linux/fanotify_file_events.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/linux/fd.h"
#include "testing/child.h"
#include "testing/wait.h"

namespace bastrel::platform::linux_impl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a loaded machine; a record that never comes fails the test
// at this deadline instead of hanging it.
constexpr auto kRecordDeadline = 10s;

constexpr WatchKinds kWrites{.writes = true};
constexpr WatchKinds kReads{.reads = true};
constexpr WatchKinds kSubdirs{.subdirs = true};

// What a record says, without the process, for comparing sequences.
struct Seen {
  FileAccess access;
  std::string path;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  static const char* const kNames[] = {"write", "read", "dir-created", "dir-removed"};
  return out << kNames[static_cast<int>(s.access)] << " " << s.path;
}

// A directory made under `base` and removed with its contents on scope exit.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& base) {
    std::string templ = base + "/bastrel-fanotify-XXXXXX";
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string sub(const std::string& name) const { return path_ + "/" + name; }
  // A new directory `name` inside; its path.
  std::string mkdir(const std::string& name) const {
    std::string p = sub(name);
    fs::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

// Writes `content` to `path` and closes it, in this process.
void write_file(const std::string& path, const std::string& content = "x") {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd.ok()) << path << ": " << std::strerror(errno);
  ASSERT_EQ(::write(fd.get(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
}

// Reads `path` to its end, in this process.
void read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.ok()) << path << ": " << std::strerror(errno);
  char buf[256];
  while (::read(fd.get(), buf, sizeof buf) > 0) {
  }
}

// Lists a directory, in this process.
void list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  ASSERT_NE(dir, nullptr) << path << ": " << std::strerror(errno);
  while (::readdir(dir) != nullptr) {
  }
  ::closedir(dir);
}

std::uint64_t inode_of(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// /proc/PID/stat as the test reads it, independently of the code under test.
struct ProcStat {
  int ppid = 0;
  std::uint64_t start_ticks = 0;
  std::string comm;
};
std::optional<ProcStat> proc_stat(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  std::size_t lp = line.find('(');
  std::size_t rp = line.rfind(')');
  if (lp == std::string::npos || rp == std::string::npos) return std::nullopt;
  ProcStat st;
  st.comm = line.substr(lp + 1, rp - lp - 1);
  std::istringstream rest(line.substr(rp + 2));
  std::vector<std::string> fields;  // fields[0] is field 3 (state)
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 20) return std::nullopt;
  st.ppid = std::stoi(fields[1]);
  st.start_ticks = std::stoull(fields[19]);
  return st;
}

// The inodes this process's fanotify group has marks on, from its fdinfo.
// Nullopt unless exactly one fanotify descriptor is open.
std::optional<std::set<std::uint64_t>> marked_inodes() {
  std::optional<std::set<std::uint64_t>> found;
  int groups = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:[fanotify]" || ec) continue;
    ++groups;
    std::set<std::uint64_t> inodes;
    std::ifstream in("/proc/self/fdinfo/" + entry.path().filename().string());
    for (std::string line; std::getline(in, line);) {
      constexpr std::string_view kMark = "fanotify ino:";
      if (!line.starts_with(kMark)) continue;
      inodes.insert(std::stoull(line.substr(kMark.size()), nullptr, 16));
    }
    found = inodes;
  }
  if (groups != 1) return std::nullopt;
  return found;
}

class FanotifyFileEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "fanotify with pidfds needs root";
    std::string reason;
    source_ = open_fanotify_file_events(&reason);
    if (source_ == nullptr) GTEST_SKIP() << reason;
    ASSERT_TRUE(tmp_.ok());
  }

  void watch(const std::string& path, WatchKinds kinds) {
    std::string error;
    ASSERT_TRUE(source_->watch(path, kinds, &error)) << path << ": " << error;
  }

  // Reads records until `done` holds or the deadline passes; whether it held.
  bool read_until(const std::function<bool()>& done) {
    return testing::step_until(
        done, [&] { source_->read(100ms, [&](const FileRecord& r) { records_.push_back(r); }); },
        kRecordDeadline);
  }
  bool read_until_path(const std::string& path) {
    return read_until([&] { return find(path) != nullptr; });
  }

  const FileRecord* find(const std::string& path) const {
    for (const FileRecord& r : records_) {
      if (r.path == path) return &r;
    }
    return nullptr;
  }

  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (const FileRecord& r : records_) out.push_back({r.access, r.path});
    return out;
  }

  std::set<std::string> watched() const {
    std::vector<std::string> paths = source_->watched();
    return {paths.begin(), paths.end()};
  }

  std::unique_ptr<FileEventSource> source_;
  std::vector<FileRecord> records_;
  ScratchDir tmp_{"/tmp"};
};

// --- writes -----------------------------------------------------------------

struct WriteCase {
  const char* name;
  // Runs before the watch is placed, then after it: `dir` is watched for
  // writes, `outside` is a sibling on the same filesystem that is not.
  std::function<void(const std::string& dir, const std::string& outside)> prepare;
  std::function<void(const std::string& dir, const std::string& outside)> act;
  std::vector<std::string> expected;  // names of the written entries of `dir`
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

const WriteCase kWriteCases[] = {
    {"WrittenAndClosed",
     nullptr,
     [](const std::string& dir, const std::string&) { write_file(dir + "/a.txt"); },
     {"a.txt"}},
    {"MovedIn",
     nullptr,
     [](const std::string& dir, const std::string& outside) {
       write_file(outside + "/b.txt");
       ASSERT_EQ(::rename((outside + "/b.txt").c_str(), (dir + "/b.txt").c_str()), 0);
     },
     {"b.txt"}},
    {"InSubdirectoryIsNotReported",
     [](const std::string& dir, const std::string&) { fs::create_directory(dir + "/sub"); },
     [](const std::string& dir, const std::string&) { write_file(dir + "/sub/c.txt"); },
     {}},
    {"DirectoryMovedInIsNotAWrite",
     [](const std::string&, const std::string& outside) { fs::create_directory(outside + "/d"); },
     [](const std::string& dir, const std::string& outside) {
       ASSERT_EQ(::rename((outside + "/d").c_str(), (dir + "/d").c_str()), 0);
     },
     {}},
    {"ReadIsNotReported",
     [](const std::string& dir, const std::string&) { write_file(dir + "/r.txt"); },
     [](const std::string& dir, const std::string&) { read_file(dir + "/r.txt"); },
     {}},
};

// The file handles of events must match the ones taken at watch time on
// each kind of filesystem: ext4 and tmpfs encode them differently.
class FanotifyWritesTest
    : public FanotifyFileEventsTest,
      public ::testing::WithParamInterface<std::tuple<WriteCase, const char*>> {};

TEST_P(FanotifyWritesTest, DirectEntriesClosedAfterWritingOrMovedIn) {
  const auto& [c, base] = GetParam();
  ScratchDir scratch(base);
  if (!scratch.ok()) GTEST_SKIP() << "cannot make a directory under " << base;
  const std::string dir = scratch.mkdir("watched");
  const std::string outside = scratch.mkdir("outside");
  if (c.prepare) c.prepare(dir, outside);
  watch(dir, kWrites);
  c.act(dir, outside);
  // Queued after whatever the case did, so reading up to it reads all of it.
  const std::string marker = dir + "/zz-marker";
  write_file(marker);
  ASSERT_TRUE(read_until_path(marker)) << "no record of the marker";

  std::vector<Seen> expected;
  for (const std::string& name : c.expected) {
    expected.push_back({FileAccess::kWrite, dir + "/" + name});
  }
  expected.push_back({FileAccess::kWrite, marker});
  EXPECT_EQ(seen(), expected);

  // This process did it all, and is reported as any other.
  const std::optional<ProcStat> self = proc_stat(::getpid());
  ASSERT_TRUE(self.has_value());
  for (const FileRecord& r : records_) {
    EXPECT_EQ(r.pid, ::getpid()) << r.path;
    EXPECT_EQ(r.start_ticks, self->start_ticks) << r.path;
    EXPECT_EQ(r.ppid, ::getppid()) << r.path;
    EXPECT_EQ(r.comm, self->comm) << r.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FanotifyWritesTest,
                         ::testing::Combine(::testing::ValuesIn(kWriteCases),
                                            ::testing::Values("/tmp", "/dev/shm")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::string(std::get<1>(info.param)) == "/tmp" ? "_Tmp"
                                                                                  : "_DevShm");
                         });

// --- the acting process -----------------------------------------------------

enum class ChildState { kReaped, kZombie, kRunning };

class FanotifyAttributionTest : public FanotifyFileEventsTest,
                                public ::testing::WithParamInterface<ChildState> {};

// A child renamed "fanwriter" writes one file. It is reaped before the read
// (nothing can be confirmed: zeros), ended but not reaped (its /proc entry is
// still its own), or waiting at its gate until the test has read.
TEST_P(FanotifyAttributionTest, ChildWriterAsProcShowedIt) {
  const ChildState state = GetParam();
  const std::string dir = tmp_.mkdir("watched");
  const std::string file = dir + "/child.txt";
  watch(dir, kWrites);

  // The child writes before it is ready; only the one that stays then waits
  // at its gate until the test has read.
  testing::ForkedChild child({.name = "fanwriter", .setup = [&file] {
                                const int fd = ::open(
                                    file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                                const bool written = fd >= 0 && ::write(fd, "x", 1) == 1;
                                if (fd >= 0) ::close(fd);
                                return written;
                              }});
  ASSERT_TRUE(child.ready()) << "the child could not write";
  const pid_t pid = child.pid();
  if (state != ChildState::kRunning) child.open();

  std::optional<ProcStat> expected;
  switch (state) {
    case ChildState::kReaped: {
      ASSERT_TRUE(child.wait_exit(kRecordDeadline).has_value());
      struct stat st;
      ASSERT_NE(::stat(("/proc/" + std::to_string(pid)).c_str(), &st), 0);
      break;
    }
    case ChildState::kZombie:
      ASSERT_TRUE(child.wait_ended(kRecordDeadline));
      expected = proc_stat(pid);
      ASSERT_TRUE(expected.has_value());
      break;
    case ChildState::kRunning:
      expected = proc_stat(pid);
      ASSERT_TRUE(expected.has_value());
      break;
  }

  ASSERT_TRUE(read_until_path(file)) << "no record of the child's write";
  const FileRecord* r = find(file);
  EXPECT_EQ(r->access, FileAccess::kWrite);
  EXPECT_EQ(r->pid, pid);
  if (state == ChildState::kReaped) {
    EXPECT_EQ(r->start_ticks, 0u);
    EXPECT_EQ(r->ppid, 0);
    EXPECT_EQ(r->comm, "");
  } else {
    EXPECT_NE(r->start_ticks, 0u);
    EXPECT_EQ(r->start_ticks, expected->start_ticks);
    EXPECT_EQ(r->ppid, ::getpid());
    EXPECT_EQ(r->comm, "fanwriter");
  }

  child.open();
  if (state != ChildState::kReaped) {
    ASSERT_TRUE(child.wait_exit(kRecordDeadline).has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(States, FanotifyAttributionTest,
                         ::testing::Values(ChildState::kReaped, ChildState::kZombie,
                                           ChildState::kRunning),
                         [](const auto& info) {
                           switch (info.param) {
                             case ChildState::kReaped:
                               return "Reaped";
                             case ChildState::kZombie:
                               return "EndedNotReaped";
                             case ChildState::kRunning:
                               return "Running";
                           }
                           return "";
                         });

// --- reads ------------------------------------------------------------------

// A directory and a single file elsewhere are watched for reads, the file's
// directory for writes only. Reading their files is reported; writing the
// directory watched for reads, reading the watched file's neighbour and
// listing directories are not.
TEST_F(FanotifyFileEventsTest, ReadsOfWatchedDirectoryEntriesAndWatchedFile) {
  const std::string dir = tmp_.mkdir("watched");
  const std::string other = tmp_.mkdir("other");
  const std::string in_dir = dir + "/a.txt";
  const std::string file = other + "/f.txt";
  const std::string neighbour = other + "/n.txt";
  const std::string marker = dir + "/zz-marker";
  const std::string marker2 = dir + "/zz-marker2";
  for (const std::string& p : {in_dir, file, neighbour, marker, marker2}) write_file(p);
  fs::create_directory(dir + "/sub");
  watch(dir, kReads);
  watch(file, kReads);
  watch(other, kWrites);

  read_file(in_dir);
  read_file(file);
  read_file(neighbour);
  read_file(marker);
  ASSERT_TRUE(read_until_path(marker)) << "no record of the first marker";
  // Read first, so that the kernel does not merge these with the reads.
  write_file(in_dir, "written, not read");
  write_file(file, "written, not read");
  list_dir(dir);
  list_dir(dir + "/sub");
  read_file(marker2);
  ASSERT_TRUE(read_until_path(marker2)) << "no record of the second marker";

  EXPECT_EQ(seen(), (std::vector<Seen>{{FileAccess::kRead, in_dir},
                                       {FileAccess::kRead, file},
                                       {FileAccess::kRead, marker},
                                       {FileAccess::kWrite, file},
                                       {FileAccess::kRead, marker2}}));
  for (const FileRecord& r : records_) EXPECT_EQ(r.pid, ::getpid()) << r.path;
}

// A watched file moved away is forgotten: its reads under the new name are
// not reported under the old, and its mark is taken off.
TEST_F(FanotifyFileEventsTest, WatchedFileMovedAwayIsForgotten) {
  const std::string file = tmp_.sub("f.txt");
  const std::string moved = tmp_.sub("g.txt");
  const std::string dir = tmp_.mkdir("watched");
  const std::string marker = dir + "/zz-marker";
  write_file(file);
  write_file(marker);
  watch(file, kReads);
  watch(dir, kReads);
  const std::uint64_t inode = inode_of(file);

  ASSERT_EQ(::rename(file.c_str(), moved.c_str()), 0);
  read_file(moved);
  read_file(marker);
  ASSERT_TRUE(read_until_path(marker)) << "no record of the marker";
  EXPECT_EQ(seen(), (std::vector<Seen>{{FileAccess::kRead, marker}}));
  EXPECT_EQ(watched(), (std::set<std::string>{dir}));
  const auto marks = marked_inodes();
  ASSERT_TRUE(marks.has_value());
  EXPECT_FALSE(marks->contains(inode));
}

// --- directories ------------------------------------------------------------

// Subdirectories made, moved in, removed and moved away; files are not
// reported by a watch for subdirectories. Reading between the steps keeps the
// kernel from merging them; the last step merges on purpose.
TEST_F(FanotifyFileEventsTest, SubdirectoriesAppearingAndLeaving) {
  const std::string dir = tmp_.mkdir("watched");
  const std::string outside = tmp_.mkdir("outside");
  fs::create_directory(outside + "/m");
  fs::create_directory(dir + "/k");
  watch(dir, kSubdirs);
  int step = 0;
  // Reads up to a marker directory made after the step; the records before it.
  auto records_of_step = [&]() -> std::vector<Seen> {
    const std::string marker = dir + "/zz-marker-" + std::to_string(step++);
    fs::create_directory(marker);
    records_.clear();
    EXPECT_TRUE(read_until_path(marker)) << "no record of " << marker;
    std::vector<Seen> out = seen();
    if (!out.empty() && out.back() == Seen{FileAccess::kDirCreated, marker}) out.pop_back();
    return out;
  };

  fs::create_directory(dir + "/c");
  write_file(dir + "/f.txt");
  write_file(outside + "/g.txt");
  ASSERT_EQ(::rename((outside + "/g.txt").c_str(), (dir + "/g.txt").c_str()), 0);
  ASSERT_EQ(::rename((outside + "/m").c_str(), (dir + "/m").c_str()), 0);
  EXPECT_EQ(records_of_step(), (std::vector<Seen>{{FileAccess::kDirCreated, dir + "/c"},
                                                  {FileAccess::kDirCreated, dir + "/m"}}));

  ASSERT_EQ(::rmdir((dir + "/c").c_str()), 0);
  ASSERT_EQ(::unlink((dir + "/f.txt").c_str()), 0);
  ASSERT_EQ(::rename((dir + "/m").c_str(), (outside + "/m").c_str()), 0);
  EXPECT_EQ(records_of_step(), (std::vector<Seen>{{FileAccess::kDirRemoved, dir + "/c"},
                                                  {FileAccess::kDirRemoved, dir + "/m"}}));

  // One process, one name, twice, before a read: the kernel merges each
  // pair into one event, and the records still come in the order it happened.
  fs::create_directory(dir + "/n");
  ASSERT_EQ(::rmdir((dir + "/n").c_str()), 0);
  ASSERT_EQ(::rmdir((dir + "/k").c_str()), 0);
  fs::create_directory(dir + "/k");
  EXPECT_EQ(records_of_step(), (std::vector<Seen>{{FileAccess::kDirCreated, dir + "/n"},
                                                  {FileAccess::kDirRemoved, dir + "/n"},
                                                  {FileAccess::kDirRemoved, dir + "/k"},
                                                  {FileAccess::kDirCreated, dir + "/k"}}));
}

// A watched directory removed, or moved away, reports itself removed,
// whatever it was watched for, and leaves the watch list. A moved one's mark
// is taken off: what happens in it later is not reported. One moved away and
// back before the read stays watched.
TEST_F(FanotifyFileEventsTest, WatchedDirectoryRemovedOrMovedAway) {
  const std::string removed = tmp_.mkdir("removed");
  const std::string removed_writes = tmp_.mkdir("removed-writes");
  const std::string moving = tmp_.mkdir("moving");
  const std::string moved = tmp_.sub("moved");
  const std::string bouncing = tmp_.mkdir("bouncing");
  const std::string marker_dir = tmp_.mkdir("marker");
  watch(removed, kSubdirs);
  watch(removed_writes, kWrites);
  watch(moving, {.writes = true, .subdirs = true});
  watch(bouncing, kWrites);
  watch(marker_dir, kWrites);
  const std::uint64_t moving_inode = inode_of(moving);

  ASSERT_EQ(::rmdir(removed.c_str()), 0);
  ASSERT_EQ(::rmdir(removed_writes.c_str()), 0);
  ASSERT_EQ(::rename(moving.c_str(), moved.c_str()), 0);
  // Moved away and back before the read: still where it was watched.
  ASSERT_EQ(::rename(bouncing.c_str(), tmp_.sub("elsewhere").c_str()), 0);
  ASSERT_EQ(::rename(tmp_.sub("elsewhere").c_str(), bouncing.c_str()), 0);
  ASSERT_TRUE(read_until_path(moving)) << "no record of the move";
  write_file(moved + "/later.txt");
  fs::create_directory(moved + "/later");
  write_file(bouncing + "/later.txt");
  write_file(marker_dir + "/m");
  ASSERT_TRUE(read_until_path(marker_dir + "/m")) << "no record of the marker";

  EXPECT_EQ(seen(), (std::vector<Seen>{{FileAccess::kDirRemoved, removed},
                                       {FileAccess::kDirRemoved, removed_writes},
                                       {FileAccess::kDirRemoved, moving},
                                       {FileAccess::kWrite, bouncing + "/later.txt"},
                                       {FileAccess::kWrite, marker_dir + "/m"}}));
  EXPECT_EQ(watched(), (std::set<std::string>{bouncing, marker_dir}));
  const auto marks = marked_inodes();
  ASSERT_TRUE(marks.has_value());
  EXPECT_FALSE(marks->contains(moving_inode));
}

// A tree watched directory by directory, as a caller following it would:
// each removal is reported once, and a subtree moved away takes every watch
// in it along.
TEST_F(FanotifyFileEventsTest, NestedWatchesRemovedOnceAndMovedTogether) {
  const std::string top = tmp_.mkdir("top");
  const std::string child = tmp_.mkdir("top/child");
  const std::string grandchild = tmp_.mkdir("top/child/grand");
  const std::string leaf = tmp_.mkdir("top/leaf");
  const std::string away = tmp_.sub("away");
  watch(top, kSubdirs);
  watch(child, kSubdirs);
  watch(grandchild, kWrites);
  watch(leaf, kWrites);
  const std::uint64_t child_inode = inode_of(child);
  const std::uint64_t grandchild_inode = inode_of(grandchild);

  ASSERT_EQ(::rmdir(leaf.c_str()), 0);
  ASSERT_EQ(::rename(child.c_str(), away.c_str()), 0);
  write_file(away + "/grand/w.txt");
  fs::create_directory(away + "/new");
  const std::string marker = top + "/zz-marker";
  fs::create_directory(marker);
  ASSERT_TRUE(read_until_path(marker)) << "no record of the marker";

  EXPECT_EQ(seen(), (std::vector<Seen>{{FileAccess::kDirRemoved, leaf},
                                       {FileAccess::kDirRemoved, child},
                                       {FileAccess::kDirRemoved, grandchild},
                                       {FileAccess::kDirCreated, marker}}));
  EXPECT_EQ(watched(), (std::set<std::string>{top}));
  const auto marks = marked_inodes();
  ASSERT_TRUE(marks.has_value());
  EXPECT_FALSE(marks->contains(child_inode));
  EXPECT_FALSE(marks->contains(grandchild_inode));
}

// --- watches ----------------------------------------------------------------

// A second watch on a path adds its kinds to the first (the path given with
// a trailing slash is the same directory); unwatch() ends both.
TEST_F(FanotifyFileEventsTest, SecondWatchAddsKindsAndUnwatchEndsIt) {
  const std::string dir = tmp_.mkdir("watched");
  const std::string marker_dir = tmp_.mkdir("marker");
  const std::string readable = dir + "/r.txt";
  write_file(readable);
  watch(dir, kWrites);
  watch(dir + "/", kReads);
  watch(marker_dir, kWrites);
  EXPECT_EQ(watched(), (std::set<std::string>{dir, marker_dir}));

  write_file(dir + "/w.txt");
  read_file(readable);
  write_file(marker_dir + "/m1");
  ASSERT_TRUE(read_until_path(marker_dir + "/m1")) << "no record of the first marker";

  source_->unwatch(dir);
  EXPECT_EQ(watched(), (std::set<std::string>{marker_dir}));
  const auto marks = marked_inodes();
  ASSERT_TRUE(marks.has_value());
  EXPECT_FALSE(marks->contains(inode_of(dir)));
  source_->unwatch(dir);  // harmless twice

  write_file(dir + "/w2.txt");
  read_file(readable);
  write_file(marker_dir + "/m2");
  ASSERT_TRUE(read_until_path(marker_dir + "/m2")) << "no record of the second marker";
  EXPECT_EQ(seen(), (std::vector<Seen>{{FileAccess::kWrite, dir + "/w.txt"},
                                       {FileAccess::kRead, readable},
                                       {FileAccess::kWrite, marker_dir + "/m1"},
                                       {FileAccess::kWrite, marker_dir + "/m2"}}));
}

TEST_F(FanotifyFileEventsTest, RefusedWatchesSayWhyAndLeaveNothing) {
  const std::string file = tmp_.sub("f.txt");
  write_file(file);
  const std::string dir = tmp_.mkdir("d");
  struct Case {
    const char* what;
    std::string path;
    WatchKinds kinds;
    std::string says;
  };
  const Case cases[] = {
      {"missing", tmp_.sub("missing"), kWrites, std::strerror(ENOENT)},
      {"no file handles", "/proc/self/status", kReads, std::strerror(EOPNOTSUPP)},
      {"writes on a file", file, kWrites, std::strerror(ENOTDIR)},
      {"subdirectories of a file", file, kSubdirs, std::strerror(ENOTDIR)},
      {"nothing asked", dir, {}, std::strerror(EINVAL)},
      {"relative", "relative/path", kWrites, std::strerror(EINVAL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    EXPECT_FALSE(source_->watch(c.path, c.kinds, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_NE(error.find(c.path), std::string::npos) << error;
  }
  EXPECT_TRUE(source_->watched().empty());
  const auto marks = marked_inodes();
  ASSERT_TRUE(marks.has_value());
  EXPECT_TRUE(marks->empty());
}

// --- the queue --------------------------------------------------------------

// How many events the kernel queues per group, or 0 when it cannot be read.
std::size_t max_queued_events() {
  std::ifstream in("/proc/sys/fs/fanotify/max_queued_events");
  std::size_t n = 0;
  in >> n;
  return n;
}

// Creates `count` files named PREFIX0, PREFIX1... (each opened for writing
// and closed). False, with errno, on the first failure.
bool create_files(const std::string& prefix, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    int fd = ::open((prefix + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
  }
  return true;
}

// More writes than the queue holds, none read meanwhile: the overflow is
// counted, and records come again afterwards.
TEST_F(FanotifyFileEventsTest, QueueOverflowIsCounted) {
  const std::size_t limit = max_queued_events();
  if (limit == 0 || limit > 200'000) GTEST_SKIP() << "queue limit " << limit;
  const std::string dir = tmp_.mkdir("watched");
  watch(dir, kWrites);
  ASSERT_TRUE(create_files(dir + "/f", limit + 2000)) << std::strerror(errno);

  ASSERT_TRUE(read_until([&] { return source_->overflows() >= 1; })) << "no overflow counted";
  EXPECT_LE(records_.size(), limit);
  const std::string after = dir + "/after";
  write_file(after);
  ASSERT_TRUE(read_until_path(after)) << "no record after the overflow";
}

// The same flood in a directory that is not watched costs nothing: not a
// record, not an overflow.
TEST_F(FanotifyFileEventsTest, FloodInUnwatchedDirectoryDeliversNothing) {
  const std::size_t limit = max_queued_events();
  if (limit == 0 || limit > 200'000) GTEST_SKIP() << "queue limit " << limit;
  const std::string dir = tmp_.mkdir("watched");
  const std::string sibling = tmp_.mkdir("sibling");
  watch(dir, kWrites);
  ASSERT_TRUE(create_files(sibling + "/f", limit + 2000)) << std::strerror(errno);
  const std::string marker = dir + "/marker";
  write_file(marker);
  ASSERT_TRUE(read_until_path(marker)) << "no record of the marker";
  EXPECT_EQ(seen(), (std::vector<Seen>{{FileAccess::kWrite, marker}}));
  EXPECT_EQ(source_->overflows(), 0u);
}

// A writer that keeps the queue busy: reads gather what comes for a moment
// instead of waking for each file, hold no read near its limit, lose
// nothing, and a wake() still ends the wait of a busy reader.
TEST_F(FanotifyFileEventsTest, ReadsDuringAWriteStormGatherBrieflyAndLoseNothing) {
  constexpr int kFiles = 3000;
  const std::string dir = tmp_.mkdir("storm");
  watch(dir, kWrites);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kFiles; ++i) {
      Fd fd(::open((dir + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (i % 64 == 0) std::this_thread::sleep_for(1ms);
    }
    done = true;
    source_->wake();  // the reader may wait for events that no longer come
  });
  std::chrono::steady_clock::duration longest{};
  int reads = 0;
  while (!done) {
    const auto t0 = std::chrono::steady_clock::now();
    source_->read(10s, [&](const FileRecord& r) { records_.push_back(r); });
    longest = std::max(longest, std::chrono::steady_clock::now() - t0);
    ++reads;
  }
  writer.join();
  EXPECT_LT(longest, 5s) << reads << " reads";
  const std::string last = dir + "/f" + std::to_string(kFiles - 1);
  ASSERT_TRUE(read_until_path(last));
  std::set<std::string> paths;
  for (const FileRecord& r : records_) paths.insert(r.path);
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(source_->overflows(), 0u);

  std::thread waker([this] {
    std::this_thread::sleep_for(100ms);
    source_->wake();
  });
  const auto start = std::chrono::steady_clock::now();
  source_->read(10s, [](const FileRecord&) {});
  const auto took = std::chrono::steady_clock::now() - start;
  waker.join();
  EXPECT_LT(took, 2s);
}

TEST_F(FanotifyFileEventsTest, WakeEndsAWaitingRead) {
  watch(tmp_.mkdir("quiet"), kWrites);
  std::thread waker([this] {
    std::this_thread::sleep_for(100ms);
    source_->wake();
  });
  const auto start = std::chrono::steady_clock::now();
  const std::size_t handed = source_->read(10s, [](const FileRecord&) {});
  const auto took = std::chrono::steady_clock::now() - start;
  waker.join();
  EXPECT_EQ(handed, 0u);
  EXPECT_LT(took, 2s);
}

}  // namespace
}  // namespace bastrel::platform::linux_impl
