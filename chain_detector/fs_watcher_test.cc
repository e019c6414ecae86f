/*
 * Checks the watcher in three stages: the path rules and default directories as plain functions,
 * the handler with hand-made notifications, and a running watcher on temporary directories. The
 * live tests wait on a PathRecorder that the callback fills while files are being written, so a
 * result must be waited for before it is checked. To show that something was not reported, they
 * write another file later, wait for that one, and then look at what was recorded.
 */
#include "chain_detector/fs_watcher.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/path_recorder.h"
#include "testing/temp_dir.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;
using platform::DirChangeEvent;
using testing::PathRecorder;
using Kind = DirChangeEvent::Kind;
using platform::OsKind;

// The stream is a temporary, so the file is closed before this returns. Writing a new file
// therefore gives three notifications: created, modified and closed after writing.
void write_file(const fs::path& p, const std::string& content = "x") {
  std::ofstream(p) << content;
}

TEST(FsWatcherRulesTest, SkipsEditorDownloadLockAndCacheChurn) {
  struct Case {
    std::string path;
    bool skip;
  };
  // The directory rules look for a name with a slash on both sides, so "/home/dev/.gitconfig" does
  // not match "/.git/"; the name rules look at the part after the last slash.
  const Case cases[] = {
      {"", true},
      {"/tmp/payload", false},
      {"/tmp/notes.swp", true},
      {"/tmp/notes.swx", true},
      {"/tmp/.DS_Store", true},
      {"/tmp/Thumbs.db", true},
      {"/tmp/desktop.ini", true},
      {"/tmp/report~", true},
      {"/tmp/archive.part", true},
      {"/tmp/x.tmp", true},
      {"/tmp/file.crdownload", true},
      {"/tmp/x.lock", true},
      {"/tmp/.DS_Store.bak", false},  // names match whole, suffixes at the end only
      {"/tmp/x.swp.sh", false},
      {"/tmp/X.SWP", false},  // case-sensitive
      {"/tmp/.ds_store", false},
      {"/home/dev/repo/.git/config", true},
      {"/home/dev/app/node_modules/x/index.js", true},
      {"/home/dev/app/__pycache__/m.pyc", true},
      {"/home/dev/.cache/pip/x", true},
      {"/home/dev/.gitconfig", false},
      {"/home/dev/.git", false},  // the directory name itself, without a slash after it
      {"Thumbs.db", true},        // no directory part at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_skippable(c.path), c.skip);
  }
}

TEST(FsWatcherRulesTest, NormalizesPrivatePrefixesOnMacOnly) {
  struct Case {
    OsKind os;
    std::string path, want;
  };
  // Just three subtrees are rewritten, so /private/var/folders stays as it is although
  // /private/var/tmp beside it is shortened.
  const Case cases[] = {
      {OsKind::kMacos, "/private/tmp/payload", "/tmp/payload"},
      {OsKind::kMacos, "/private/var/tmp/x", "/var/tmp/x"},
      {OsKind::kMacos, "/private/etc/hosts", "/etc/hosts"},
      {OsKind::kMacos, "/private/var/folders/x", "/private/var/folders/x"},
      {OsKind::kMacos, "/private/tmp",
       "/private/tmp"},  // the directory itself has no trailing slash
      {OsKind::kMacos, "/tmp/payload", "/tmp/payload"},
      {OsKind::kLinux, "/private/tmp/payload", "/private/tmp/payload"},
      {OsKind::kWindows, "/private/etc/hosts", "/private/etc/hosts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(platform::os_kind_name(c.os)) + " " + c.path);
    EXPECT_EQ(normalize_path(c.path, c.os), c.want);
  }
  EXPECT_EQ(normalize_path("/private/tmp/payload"), "/private/tmp/payload");  // this host is Linux
}

TEST(FsWatcherRulesTest, FormatsPathListsAsTheLogLinesShowThem) {
  EXPECT_EQ(format_path_list({}), "[]");
  EXPECT_EQ(format_path_list({"/tmp"}), "['/tmp']");
  EXPECT_EQ(format_path_list({"/tmp", "/var/tmp"}), "['/tmp', '/var/tmp']");
}

TEST(FsWatcherDefaultsTest, WatchesExistingCredentialDirsThenTheHomeItself) {
  testing::TempDir base;
  fs::create_directories(base.path() / "dev" / ".ssh");
  fs::create_directories(base.path() / "dev" / ".config" / "gh");
  fs::create_directories(base.path() / "dev" / "Library" / "LaunchAgents");
  // A plain file beside the homes must add no entry, and the base that does not exist must be
  // passed over without an error.
  write_file(base.path() / "not-a-home");
  const std::string dev = (base.path() / "dev").string();
  const std::vector<std::string> bases = {base.path().string(), (base.path() / "missing").string()};

  auto linux_paths = default_watch_paths(OsKind::kLinux, bases);
  std::vector<std::string> fixed;
  // Which system directories exist depends on the host, so the expected head of the list is worked
  // out from the same constants, in the same order: drop directories first, then system ones.
  for (const auto* list : {&DEFAULT_WATCH_PATHS_LINUX, &IMPOSSIBLE_STATES_WATCH_LINUX}) {
    for (const auto& p : *list) {
      std::error_code ec;
      if (fs::is_directory(p, ec)) fixed.push_back(p);
    }
  }
  std::vector<std::string> want = fixed;
  // Credential directories follow the order of CREDENTIAL_WATCH_SUBDIRS, so .ssh comes before
  // .config/gh. dev/Library/LaunchAgents exists too but is not expected for Linux.
  want.insert(want.end(), {dev + "/.ssh", dev + "/.config/gh", dev});
  EXPECT_EQ(linux_paths, want);

  auto mac_paths = default_watch_paths(OsKind::kMacos, bases);
  // Taking the last four entries needs at least four, so a shorter list must end the test here.
  ASSERT_GE(mac_paths.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(mac_paths.end() - 4, mac_paths.end()),
            (std::vector<std::string>{dev + "/.ssh", dev + "/.config/gh",
                                      dev + "/Library/LaunchAgents", dev}));

  EXPECT_TRUE(default_watch_paths(OsKind::kOther, bases).empty());
}

TEST(FsWatcherDefaultsTest, ThisHostsDefaultsAreExistingDirectories) {
  auto paths = default_watch_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "/tmp");
  for (const auto& p : paths) {
    std::error_code ec;
    EXPECT_TRUE(fs::is_directory(p, ec)) << p;
  }
}

TEST(FsWatcherHandlerTest, PassesOnFileNotificationsOnly) {
  PathRecorder rec;
  // The macOS rules are chosen so that the /private rewriting shows on another host:
  // /private/tmp/a comes out as /tmp/a. The notifications are dispatched directly, with no
  // observer thread, so the final check needs no waiting.
  FsWatchHandler handler([&](const std::string& p) { rec.add(p); }, OsKind::kMacos);
  auto ev = [](Kind kind, std::string src, std::string dest = "", bool dir = false) {
    DirChangeEvent e;
    e.kind = kind;
    e.src_path = std::move(src);
    e.dest_path = std::move(dest);
    e.is_directory = dir;
    return e;
  };
  handler.dispatch(ev(Kind::kCreated, "/private/tmp/a"));
  handler.dispatch(ev(Kind::kModified, "/tmp/b"));
  handler.dispatch(ev(Kind::kClosed, "/tmp/c"));
  // A move reports its destination, the name the file has now; with an empty destination, as in
  // the next call, the source is reported instead.
  handler.dispatch(ev(Kind::kMoved, "/tmp/d", "/private/tmp/e"));
  handler.dispatch(ev(Kind::kMoved, "/tmp/f", ""));
  handler.dispatch(ev(Kind::kDeleted, "/tmp/g"));
  handler.dispatch(ev(Kind::kCreated, "/tmp/dir", "", true));
  handler.dispatch(ev(Kind::kMoved, "/tmp/x", "/tmp/dir2", true));
  handler.dispatch(ev(Kind::kClosed, "/tmp/h.swp"));
  // The skip rules apply to the path that is reported, here the destination: a finished download
  // renamed from .part must come through although its old name is a skipped one.
  handler.dispatch(ev(Kind::kMoved, "/tmp/download.part", "/tmp/download.bin"));
  EXPECT_EQ(rec.paths(), (std::vector<std::string>{"/tmp/a", "/tmp/b", "/tmp/c", "/tmp/e", "/tmp/f",
                                                   "/tmp/download.bin"}));
}

// The watchers are locals of the test bodies, so they are destroyed before rec_, which their
// callbacks write to. outside_ is not watched, so a file renamed from there reaches the watcher as
// a move, not as a write.
class FsWatcherLiveTest : public ::testing::Test {
 protected:
  std::string in_dir(const std::string& name) const { return (dir_.path() / name).string(); }
  testing::TempDir dir_;
  testing::TempDir outside_;
  PathRecorder rec_;
};

TEST_F(FsWatcherLiveTest, ReportsWritesAndMovesButNotSkippedNamesDirsOrSubdirs) {
  FSWatcher watcher([&](const std::string& p) { rec_.add(p); },
                    std::vector<std::string>{dir_.path().string()});
  watcher.start();

  write_file(dir_.path() / "payload");
  ASSERT_TRUE(rec_.wait_for(in_dir("payload")));

  for (const char* name : {"notes.swp", ".DS_Store", "report~", "archive.part"})
    write_file(dir_.path() / name);
  fs::create_directory(dir_.path() / "newdir");
  write_file(dir_.path() / "newdir" / "deep");
  fs::create_directory(outside_.path() / "movedir");
  fs::rename(outside_.path() / "movedir", dir_.path() / "movedir");

  write_file(outside_.path() / "incoming");
  fs::rename(outside_.path() / "incoming", dir_.path() / "incoming");
  ASSERT_TRUE(rec_.wait_for(in_dir("incoming")));
  fs::rename(dir_.path() / "payload", dir_.path() / "renamed");
  ASSERT_TRUE(rec_.wait_for(in_dir("renamed")));
  write_file(dir_.path() / "sentinel");
  ASSERT_TRUE(rec_.wait_for(in_dir("sentinel")));

  for (const std::string& p : rec_.paths()) {
    EXPECT_TRUE(p == in_dir("payload") || p == in_dir("incoming") || p == in_dir("renamed") ||
                p == in_dir("sentinel"))
        << "unexpected report " << p;
  }
  watcher.stop();
}

TEST_F(FsWatcherLiveTest, MissingPathIsSkippedWithAWarningButListed) {
  base::LogCapture logs;
  const std::string missing = in_dir("not-there");
  const std::string present = dir_.path().string();
  FSWatcher watcher([&](const std::string& p) { rec_.add(p); },
                    std::vector<std::string>{missing, present});
  // paths() keeps what was given; whether a directory exists is looked at in start(), so the
  // missing one is still listed here and in the start message.
  EXPECT_EQ(watcher.paths(), (std::vector<std::string>{missing, present}));
  watcher.start();
  EXPECT_TRUE(logs.contains("fs_watcher skipping non-dir path: " + missing));
  EXPECT_TRUE(logs.contains("fs_watcher started; backend=inotify; watching ['" + missing + "', '" +
                            present + "']"));
  write_file(dir_.path() / "f");
  EXPECT_TRUE(rec_.wait_for(in_dir("f")));
}

TEST_F(FsWatcherLiveTest, CallbackErrorsAreLoggedAndDeliveryGoesOn) {
  base::LogCapture logs;
  FSWatcher watcher(
      [&](const std::string& p) {
        rec_.add(p);
        if (p.ends_with("/bad")) throw std::runtime_error("collector broke");
      },
      std::vector<std::string>{dir_.path().string()});
  watcher.start();
  write_file(dir_.path() / "bad");
  write_file(dir_.path() / "good");
  // Waiting for the later file means that the throw for the earlier one has been dealt with, so
  // the log can be read.
  ASSERT_TRUE(rec_.wait_for(in_dir("good")));
  EXPECT_TRUE(logs.contains("fs_watcher callback raised"));
  // Level, wording and reason must sit in one record; separate contains() checks could be met by
  // different ones.
  bool with_reason = false;
  for (const auto& r : logs.records()) {
    with_reason =
        with_reason || (r.level == "ERROR" && r.message.starts_with("fs_watcher callback raised") &&
                        r.message.find("collector broke") != std::string::npos);
  }
  EXPECT_TRUE(with_reason);
}

TEST_F(FsWatcherLiveTest, StartStopAreIdempotentAndRestartable) {
  FSWatcher watcher([&](const std::string& p) { rec_.add(p); },
                    std::vector<std::string>{dir_.path().string()});
  watcher.stop();  // never started
  watcher.start();
  watcher.start();  // no second observer: one report per notification
  write_file(dir_.path() / "once");
  // created, modified and closed each reach the callback once.
  ASSERT_TRUE(rec_.wait_for_count(in_dir("once"), 3));
  watcher.stop();
  watcher.stop();
  EXPECT_FALSE(watcher.started());
  write_file(dir_.path() / "while-stopped");
  watcher.start();
  write_file(dir_.path() / "after-restart");
  ASSERT_TRUE(rec_.wait_for(in_dir("after-restart")));
  // The new observer sees changes from its own start on, so the file written between stop() and
  // start() stays unreported.
  EXPECT_EQ(rec_.count(in_dir("while-stopped")), 0);
  // A second observer from the double start() would have raised this to 6.
  EXPECT_EQ(rec_.count(in_dir("once")), 3);
}

}  // namespace
}  // namespace bastrel::detector
