/*
 * Exercises the observer and the raw inotify instance against real temporary directories. Observer
 * tests make a change and wait until a recording handler, called on the dispatch thread, has seen
 * the notification, so they need no fixed sleeps. Where something must not be reported, a later
 * sentinel file marks the point by which it would have shown up. The raw test reads records
 * directly, without a thread.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dir_watch.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = DirChangeEvent::Kind;

// Records every notification; tests wait on it with a deadline.
class Recorder : public DirChangeHandler {
 public:
  void on_created(const DirChangeEvent& e) override { add(e); }
  void on_modified(const DirChangeEvent& e) override { add(e); }
  void on_closed(const DirChangeEvent& e) override { add(e); }
  void on_moved(const DirChangeEvent& e) override { add(e); }
  void on_deleted(const DirChangeEvent& e) override { add(e); }

  // Waits until a notification of `kind` for `path` (source or destination)
  // arrives; returns everything recorded so far.
  bool wait_for(Kind kind, const std::string& path, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (const auto& e : events_) {
        if (e.kind == kind && (e.src_path == path || e.dest_path == path)) return true;
      }
      return false;
    });
  }
  // Hands out a copy, as the dispatch thread may still be appending.
  std::vector<DirChangeEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Runs on the dispatch thread; the lock is released before notifying so that the woken test can
  // take it at once.
  void add(const DirChangeEvent& e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<DirChangeEvent> events_;
};

// The temporary stream closes at the end of the statement, and that close is what produces the
// kClosed notification.
void write_file(const fs::path& p, const std::string& content) { std::ofstream(p) << content; }

// Compares the source path and the directory flag exactly, so a directory is found only with
// is_dir set.
bool has(const std::vector<DirChangeEvent>& events, Kind kind, const std::string& src,
         bool is_dir = false) {
  for (const auto& e : events) {
    if (e.kind == kind && e.src_path == src && e.is_directory == is_dir) return true;
  }
  return false;
}

// Each step waits for its notification before the next change, so renames and removals act on
// files whose earlier events have already been delivered.
TEST(InotifyObserverTest, ReportsEachKindOfChangeInAWatchedDirectory) {
  testing::TempDir dir;
  testing::TempDir outside;
  const std::string d = dir.path().string();
  auto rec = std::make_shared<Recorder>();
  auto observer = make_dir_observer();
  EXPECT_EQ(observer->backend(), "inotify");
  observer->schedule(rec, d);
  observer->start();

  write_file(dir.path() / "a", "x");
  ASSERT_TRUE(rec->wait_for(Kind::kClosed, d + "/a"));
  fs::create_directory(dir.path() / "sub");
  ASSERT_TRUE(rec->wait_for(Kind::kCreated, d + "/sub"));
  fs::rename(dir.path() / "a", dir.path() / "b");
  ASSERT_TRUE(rec->wait_for(Kind::kMoved, d + "/b"));
  // Created where nobody watches, so the rename that follows has no known source and must arrive
  // as a creation.
  write_file(outside.path() / "c", "x");
  fs::rename(outside.path() / "c", dir.path() / "c");
  ASSERT_TRUE(rec->wait_for(Kind::kCreated, d + "/c"));
  // The destination is not watched, so the deletion comes only after the 250 ms wait for a second
  // half has run out.
  fs::rename(dir.path() / "b", outside.path() / "b");
  ASSERT_TRUE(rec->wait_for(Kind::kDeleted, d + "/b"));
  fs::remove(dir.path() / "c");
  ASSERT_TRUE(rec->wait_for(Kind::kDeleted, d + "/c"));
  // Writes below a watched directory are not seen.
  write_file(dir.path() / "sub" / "deep", "x");
  // Written after "deep", so once its close has arrived, a report about the deeper file would
  // already be recorded.
  write_file(dir.path() / "sentinel", "x");
  ASSERT_TRUE(rec->wait_for(Kind::kClosed, d + "/sentinel"));

  // Ends delivery before the snapshot is taken, so the checks below see the complete list.
  observer->stop();
  EXPECT_TRUE(observer->join(2s));

  auto events = rec->events();
  EXPECT_TRUE(has(events, Kind::kCreated, d + "/a"));
  EXPECT_TRUE(has(events, Kind::kModified, d + "/a"));
  EXPECT_TRUE(has(events, Kind::kCreated, d + "/sub", /*is_dir=*/true));
  for (const auto& e : events) {
    EXPECT_EQ(e.src_path.find("/sub/"), std::string::npos) << e.src_path;
    // Only the rename inside the directory may appear as a move; those crossing its border were a
    // creation and a deletion, with no destination path.
    if (e.kind == Kind::kMoved) {
      EXPECT_EQ(e.src_path, d + "/a");
      EXPECT_EQ(e.dest_path, d + "/b");
    } else {
      EXPECT_TRUE(e.dest_path.empty());
    }
  }
}

TEST(InotifyObserverTest, MoveBetweenTwoWatchedDirectoriesReachesAHandlerOnce) {
  testing::TempDir a;
  testing::TempDir b;
  auto rec = std::make_shared<Recorder>();
  auto observer = make_dir_observer();
  observer->schedule(rec, a.path().string());
  observer->schedule(rec, b.path().string());
  observer->schedule(rec, b.path().string());  // the same pair twice counts once
  observer->start();
  write_file(a.path() / "f", "x");
  ASSERT_TRUE(rec->wait_for(Kind::kClosed, (a.path() / "f").string()));
  fs::rename(a.path() / "f", b.path() / "f");
  const std::string dest = (b.path() / "f").string();
  ASSERT_TRUE(rec->wait_for(Kind::kMoved, dest));
  // A second move notification would be recorded before this file's close, so counting after the
  // wait is conclusive.
  write_file(b.path() / "sentinel", "x");
  ASSERT_TRUE(rec->wait_for(Kind::kClosed, (b.path() / "sentinel").string()));
  int moves = 0;
  int closes = 0;
  for (const auto& e : rec->events()) {
    // Each comparison adds 0 or 1.
    moves += e.kind == Kind::kMoved;
    closes += e.kind == Kind::kClosed && e.src_path == (b.path() / "sentinel").string();
  }
  // The handler is listed under both directories, yet must hear of the rename once.
  EXPECT_EQ(moves, 1);
  // A duplicate entry for the second directory would have delivered this close twice.
  EXPECT_EQ(closes, 1);
}

TEST(InotifyObserverTest, ScheduleFailsOnAMissingDirectoryAndStopIsPrompt) {
  testing::TempDir dir;
  auto observer = make_dir_observer();
  // The path does not exist, so the kernel refuses the watch.
  EXPECT_THROW(observer->schedule(std::make_shared<Recorder>(), (dir.path() / "nope").string()),
               std::system_error);
  // An existing plain file must be refused as well, which comes from IN_ONLYDIR in the observer's
  // mask.
  write_file(dir.path() / "file", "x");
  EXPECT_THROW(observer->schedule(std::make_shared<Recorder>(), (dir.path() / "file").string()),
               std::system_error);
  EXPECT_TRUE(observer->join(1s));  // never started
  observer->start();
  EXPECT_THROW(observer->start(), std::logic_error);
  // With no watches the thread sleeps without a time limit, so ending within a second shows that
  // stop() itself wakes it.
  auto t0 = std::chrono::steady_clock::now();
  observer->stop();
  // A second stop() must do no harm.
  observer->stop();
  EXPECT_TRUE(observer->join(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(InotifyObserverTest, AHandlerThatThrowsLosesOnlyThatNotification) {
  // Records first and throws afterwards, so the test can still see what was delivered.
  struct Thrower : Recorder {
    void on_created(const DirChangeEvent& e) override {
      Recorder::on_created(e);
      throw std::runtime_error("boom");
    }
  };
  testing::TempDir dir;
  auto rec = std::make_shared<Thrower>();
  // Declared after the directory and so destroyed before it; its destructor stops and joins the
  // thread, as the test makes no such calls.
  auto observer = make_dir_observer();
  observer->schedule(rec, dir.path().string());
  observer->start();
  write_file(dir.path() / "one", "x");
  write_file(dir.path() / "two", "x");
  // By now the creations of both files have thrown, so this arriving shows that the thread
  // survived and the handler stayed registered.
  EXPECT_TRUE(rec->wait_for(Kind::kClosed, (dir.path() / "two").string()));
}

TEST(RawInotifyTest, ReadsCloseWriteAndMovedToWithTheirNames) {
  ASSERT_TRUE(inotify_available());
  testing::TempDir dir;
  testing::TempDir outside;
  auto in = make_inotify_instance();
  // Creation and modification are not asked for, so each change below yields one record.
  int wd = in->add_watch(dir.path().string(), INOTIFY_CLOSE_WRITE | INOTIFY_MOVED_TO);
  EXPECT_THROW(in->add_watch((dir.path() / "missing").string(), INOTIFY_CLOSE_WRITE),
               std::system_error);
  // A timeout of 0 returns at once; nothing has changed yet, and the failed add_watch left no
  // record behind.
  EXPECT_TRUE(in->read_events(0).empty());

  write_file(dir.path() / "written", "x");
  // Written outside the watched directory, so only its rename into it is seen.
  write_file(outside.path() / "moved", "x");
  fs::rename(outside.path() / "moved", dir.path() / "moved");
  fs::create_directory(outside.path() / "d");
  fs::rename(outside.path() / "d", dir.path() / "d");

  std::vector<InotifyRecord> got;
  // The records may be spread over several reads, so they are collected until three are there.
  testing::wait_until(
      [&] {
        auto batch = in->read_events(100);
        got.insert(got.end(), batch.begin(), batch.end());
        return got.size() >= 3;
      },
      5s, 0ms);
  // Checks for exactly three, as the last batch could have brought more.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].name, "written");
  EXPECT_EQ(got[0].mask & INOTIFY_CLOSE_WRITE, INOTIFY_CLOSE_WRITE);
  EXPECT_EQ(got[1].name, "moved");
  EXPECT_EQ(got[1].mask & INOTIFY_MOVED_TO, INOTIFY_MOVED_TO);
  EXPECT_EQ(got[2].name, "d");
  // The directory bit was not requested; the kernel adds it when the entry is a directory.
  EXPECT_EQ(got[2].mask & INOTIFY_ISDIR, INOTIFY_ISDIR);
  for (const auto& r : got) EXPECT_EQ(r.wd, wd);
}

}  // namespace
}  // namespace bastrel::platform
