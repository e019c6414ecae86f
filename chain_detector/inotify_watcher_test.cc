/*
 * Runs the fallback watcher on temporary directories and compares the paths it hands to a
 * PathRecorder. Since start() returns before the watches exist, the live tests first write a probe
 * file until it is reported, and take the probes out where the full list is compared. Delivery
 * happens on one thread in order, so waiting for the last file written shows what became of the
 * earlier ones.
 */
#include "chain_detector/inotify_watcher.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/path_recorder.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;
using testing::PathRecorder;
using namespace std::chrono_literals;

void write_file(const fs::path& p, const std::string& content = "x") {
  std::ofstream(p) << content;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  return testing::wait_until(done, limit, 10ms);
}

// The watches are added on the watcher's own thread after start() returns:
// writes a probe file until one is reported.
bool wait_until_watching(const fs::path& dir, PathRecorder& rec) {
  const std::string probe = (dir / "probe").string();
  // Compared with the count so far, because after a restart the recorder still holds probes from
  // the earlier run.
  const int before = rec.count(probe);
  return eventually([&] {
    // Written again each round: a probe closed before the watch is added is lost.
    write_file(probe);
    std::this_thread::sleep_for(20ms);
    return rec.count(probe) > before;
  });
}

std::vector<std::string> without_probes(std::vector<std::string> paths) {
  // A probe report may come in after the wait has ended, so probes are removed by name wherever
  // they stand.
  std::erase_if(paths, [](const std::string& p) { return p.ends_with("/probe"); });
  return paths;
}

TEST(InotifyWatcherTest, KeepsOnlyExistingDirectoriesAndFallsBackToTheDefaults) {
  testing::TempDir dir;
  write_file(dir.path() / "file");
  const std::string d = dir.path().string();
  InotifyWatcher given([](const std::string&) {},
                       std::vector<std::string>{d + "/missing", d, d + "/file"});
  EXPECT_EQ(given.watch_paths(), std::vector<std::string>{d});

  std::vector<std::string> defaults;
  for (const auto& p : DEFAULT_WATCH_PATHS) {
    std::error_code ec;
    if (fs::is_directory(p, ec)) defaults.push_back(p);
  }
  EXPECT_EQ(InotifyWatcher([](const std::string&) {}).watch_paths(), defaults);
  EXPECT_EQ(InotifyWatcher([](const std::string&) {}, std::vector<std::string>{}).watch_paths(),
            defaults);
}

TEST(InotifyWatcherTest, WithNoDirectoryItWarnsAndStartsNoThread) {
  base::LogCapture logs;
  testing::TempDir dir;
  InotifyWatcher watcher([](const std::string&) {},
                         std::vector<std::string>{(dir.path() / "gone").string()});
  watcher.start();
  EXPECT_FALSE(watcher.running());
  EXPECT_EQ(logs.messages("WARNING"),
            std::vector<std::string>{"No drop directories present; inotify watcher disabled"});
}

TEST(InotifyWatcherTest, ReportsCompletedFilesOnceAndNeverDirectories) {
  base::LogCapture logs;
  testing::TempDir dir;
  testing::TempDir outside;
  PathRecorder rec;
  const std::string d = dir.path().string();
  InotifyWatcher watcher([&](const std::string& p) { rec.add(p); }, std::vector<std::string>{d});
  watcher.start();
  EXPECT_TRUE(logs.contains("inotify watcher started on: ['" + d + "']"));
  ASSERT_TRUE(wait_until_watching(dir.path(), rec));

  {
    // The flush makes the text reach the file in two writes, but the watch asks for
    // close-after-write, so a single report is due.
    std::ofstream f(dir.path() / "payload");
    f << "part one";
    f.flush();
    f << "part two";
  }  // reported when closed, not per write
  fs::create_directory(dir.path() / "newdir");
  fs::create_directory(outside.path() / "movedir");
  // Creating newdir gives no record under the watch mask; moving a directory in does, and
  // skip_entry() drops it by its type.
  fs::rename(outside.path() / "movedir", dir.path() / "movedir");
  write_file(dir.path() / "newdir" / "deep");
  write_file(outside.path() / "incoming");
  fs::rename(outside.path() / "incoming", dir.path() / "incoming");
  write_file(dir.path() / "notes.swp");  // no skip rules in the fallback
  write_file(dir.path() / "sentinel");
  ASSERT_TRUE(rec.wait_for(d + "/sentinel"));

  // The order can be compared exactly because each file here gives one report, at its closing or
  // its move.
  EXPECT_EQ(without_probes(rec.paths()),
            (std::vector<std::string>{d + "/payload", d + "/incoming", d + "/notes.swp",
                                      d + "/sentinel"}));
}

TEST(InotifyWatcherTest, CallbackErrorsAreLoggedAndDeliveryGoesOn) {
  base::LogCapture logs;
  testing::TempDir dir;
  PathRecorder rec;
  const std::string d = dir.path().string();
  InotifyWatcher watcher(
      [&](const std::string& p) {
        rec.add(p);
        if (p.ends_with("/bad")) throw std::runtime_error("collector broke");
      },
      std::vector<std::string>{d});
  watcher.start();
  ASSERT_TRUE(wait_until_watching(dir.path(), rec));
  write_file(dir.path() / "bad");
  write_file(dir.path() / "good");
  ASSERT_TRUE(rec.wait_for(d + "/good"));
  // The callbacks run one after another, so the failure was logged before "good" was recorded.
  EXPECT_TRUE(logs.contains("inotify callback error: collector broke"));
}

TEST(InotifyWatcherTest, StopReturnsAtOnceAndTheThreadEndsWithinAboutASecond) {
  testing::TempDir dir;
  PathRecorder rec;
  InotifyWatcher watcher([&](const std::string& p) { rec.add(p); },
                         std::vector<std::string>{dir.path().string()});
  watcher.start();
  ASSERT_TRUE(wait_until_watching(dir.path(), rec));
  auto t0 = std::chrono::steady_clock::now();
  watcher.stop();
  // Far below the 1000 ms read the thread may be in, so a stop() that waited for it would be
  // noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(eventually([&] { return !watcher.running(); }, 1500ms));
  // running_ is cleared after the inotify instance has gone, so this write falls where nothing is
  // watching.
  write_file(dir.path() / "after-stop");
  // Started again, it reports again.
  watcher.start();
  ASSERT_TRUE(wait_until_watching(dir.path(), rec));
  EXPECT_EQ(rec.count((dir.path() / "after-stop").string()), 0);
  // Started again right after a stop: the old thread is retired and a new one runs.
  watcher.stop();
  // running_ may still be true here; the requested stop is what makes start() go on, join the old
  // thread and launch another.
  watcher.start();
  EXPECT_TRUE(wait_until_watching(dir.path(), rec));
}

}  // namespace
}  // namespace bastrel::detector
