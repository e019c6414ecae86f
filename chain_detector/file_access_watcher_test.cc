// Where the file access watcher places its watches on a real kernel, and how
// it follows stores and credential directories that appear after it started.
// Skips where the host's file-event source cannot be opened.

#include "chain_detector/file_access_watcher.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace bastrel::detector {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A watcher over a temporary tree: homes under <tmp>/homes, the write
// watcher's directories given; every write and read it hands on is kept.
class Watched {
 public:
  Watched(const testing::TempDir& base, std::vector<std::string> write_dirs) {
    platform::OpenedFileEvents opened = platform::open_file_events();
    if (!opened.source) {
      why_not_ = opened.reason;
      return;
    }
    FileAccessWatcherOptions options;
    options.write_dirs = std::move(write_dirs);
    options.home_bases = {(base.path() / "homes").string()};
    options.root_home = (base.path() / "no-root-home").string();
    watcher_ = std::make_unique<FileAccessWatcher>(
        std::move(opened.source),
        [this](const FileActivity& a) {
          std::lock_guard lock(mu_);
          taken_.push_back(a);
        },
        std::move(options));
  }

  const std::string& why_not() const { return why_not_; }
  FileAccessWatcher& watcher() { return *watcher_; }

  std::set<std::string> watched() {
    std::vector<std::string> list = watcher_->watched();
    return {list.begin(), list.end()};
  }
  bool wait_watching(const std::string& path, bool want = true) {
    return testing::wait_until([&] { return watched().contains(path) == want; }, 10s, 5ms);
  }
  std::vector<FileActivity> taken_at(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<FileActivity> out;
    for (const FileActivity& a : taken_) {
      if (a.record.path == path) out.push_back(a);
    }
    return out;
  }
  bool wait_taken(const std::string& path) {
    return testing::wait_until([&] { return !taken_at(path).empty(); }, 10s, 5ms);
  }

 private:
  std::string why_not_;
  std::mutex mu_;
  std::vector<FileActivity> taken_;
  std::unique_ptr<FileAccessWatcher> watcher_;
};

TEST(FileAccessWatcherTest, WatchesTheWriteDirectoriesStoresAndCredentialsOfEveryHome) {
  testing::TempDir base;
  const fs::path home = base.path() / "homes" / "dev";
  const fs::path drop = base.path() / "drop";
  fs::create_directories(drop);
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / ".gnupg");
  base.write("homes/dev/.npmrc", "//registry/:_authToken=x\n");
  base.write("homes/dev/.config/gh/hosts.yml", "github.com:\n");
  fs::create_directories(home / ".claude" / "skills" / "review" / "refs");
  fs::create_directories(home / ".claude" / "skills" / "review" / ".git" / "objects");
  fs::create_directories(home / ".config" / "tool" / "skills" / "one");
  fs::create_directories(home / ".config" / "other");
  fs::create_symlink(base.path() / "drop", home / ".claude" / "skills" / "linked");

  Watched w(base, {drop.string(), (base.path() / "missing").string()});
  if (!w.why_not().empty()) GTEST_SKIP() << w.why_not();
  w.watcher().start();
  const std::set<std::string> watched = w.watched();
  w.watcher().stop();

  struct Case {
    fs::path path;
    bool want;
  };
  const Case cases[] = {
      {drop, true},                                   // a write directory
      {base.path() / "missing", false},               // not there: skipped
      {home / ".ssh", true},                          // credential reads
      {home / ".gnupg", false},                       // nothing a credential pattern names
      {home / ".npmrc", true},                        // a credential file
      {home / ".config" / "gh" / "hosts.yml", true},  // one further down
      {home / ".claude", true},                       // leads to a store
      {home / ".claude" / "skills", true},            // a store root
      {home / ".claude" / "skills" / "review" / "refs", true},   // its tree
      {home / ".claude" / "skills" / "review" / ".git", false},  // a repository inside
      {home / ".claude" / "skills" / "linked", false},           // a link is not followed
      {home / ".config" / "tool" / "skills" / "one", true},      // a store under any app folder
      {home / ".config" / "other", true},                        // may get a store later
      {home / ".cache", false},                                  // absent: its home watches for it
      {home, true},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(watched.contains(k.path.string()), k.want) << k.path;
  }
  // The stop took every watch away.
  EXPECT_TRUE(w.watched().empty());
}

TEST(FileAccessWatcherTest, FollowsStoresAndCredentialDirectoriesThatAppearAndGo) {
  testing::TempDir base;
  const fs::path home = base.path() / "homes" / "dev";
  fs::create_directories(home);
  const fs::path drop = base.path() / "drop";
  fs::create_directories(drop);
  Watched w(base, {drop.string()});
  if (!w.why_not().empty()) GTEST_SKIP() << w.why_not();
  w.watcher().start();

  // A store made in steps, as an assistant makes it on first use.
  const fs::path app = home / ".local" / "share" / "assistant";
  fs::create_directories(app);
  ASSERT_TRUE(w.wait_watching(app.string()));
  fs::create_directories(app / "skills" / "first");
  ASSERT_TRUE(w.wait_watching((app / "skills" / "first").string()));
  const std::string skill = (app / "skills" / "first" / "SKILL.md").string();
  base.write(fs::relative(skill, base.path()).string(), "# skill\n");
  ASSERT_TRUE(w.wait_taken(skill));
  const FileActivity write = w.taken_at(skill).front();
  EXPECT_EQ(write.record.access, platform::FileAccess::kWrite);
  EXPECT_EQ(write.record.pid, ::getpid());
  EXPECT_TRUE(write.in_skill_store);

  // A credential directory made later is watched for reads.
  const std::string creds = base.write("homes/dev/.aws/credentials", "[default]\n").string();
  ASSERT_TRUE(w.wait_watching((home / ".aws").string()));
  // Written (and seen as written) before the watch: read it once more now.
  { std::ifstream(creds).get(); }
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const FileActivity& a : w.taken_at(creds)) {
          if (a.record.access == platform::FileAccess::kRead) return true;
        }
        return false;
      },
      10s, 5ms));

  // The skip rules of the write watcher hold outside the stores only: of
  // two writes in a row, the first is passed over when it is an editor's.
  const std::string store_swap = (app / "skills" / "first" / "notes.swp").string();
  base.write(fs::relative(store_swap, base.path()).string(), "x");
  ASSERT_TRUE(w.wait_taken(store_swap));
  base.write("drop/notes.swp", "x");
  base.write("drop/payload", "x");
  ASSERT_TRUE(w.wait_taken((drop / "payload").string()));
  EXPECT_TRUE(w.taken_at((drop / "notes.swp").string()).empty());

  // A removed store takes its watches with it.
  fs::remove_all(app / "skills");
  EXPECT_TRUE(w.wait_watching((app / "skills" / "first").string(), false));
  EXPECT_TRUE(w.wait_watching((app / "skills").string(), false));
  EXPECT_TRUE(w.watched().contains(app.string()));
  w.watcher().stop();
}

}  // namespace
}  // namespace bastrel::detector
