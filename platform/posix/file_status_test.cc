#include "platform/file_status.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace bastrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileStatusTest, KindsWithAndWithoutFollowingLinks) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  dir.write("file", "x");
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "dir", root / "link-to-dir");
  fs::create_symlink(root / "file", root / "link-to-file");
  fs::create_symlink(root / "nowhere", root / "dangling");
  fs::create_symlink(root / "loop", root / "loop");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    FileKind followed;  // file_kind()
    FileKind itself;    // entry_kind()
  };
  const Case cases[] = {
      {"file", FileKind::kRegular, FileKind::kRegular},
      {"dir", FileKind::kDirectory, FileKind::kDirectory},
      {"link-to-dir", FileKind::kDirectory, FileKind::kSymlink},
      {"link-to-file", FileKind::kRegular, FileKind::kSymlink},
      {"dangling", FileKind::kMissing, FileKind::kSymlink},
      {"loop", FileKind::kUnknown, FileKind::kSymlink},
      {"fifo", FileKind::kOther, FileKind::kOther},
      {"absent", FileKind::kMissing, FileKind::kMissing},
      {"file/below-a-file", FileKind::kMissing, FileKind::kMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (root / c.name).string();
    EXPECT_EQ(file_kind(path), c.followed);
    EXPECT_EQ(entry_kind(path), c.itself);
    EXPECT_EQ(path_exists(path),
              c.followed != FileKind::kMissing && c.followed != FileKind::kUnknown);
    EXPECT_EQ(is_directory(path), c.followed == FileKind::kDirectory);
    EXPECT_EQ(is_regular_file(path), c.followed == FileKind::kRegular);
    EXPECT_EQ(is_real_directory(path), c.itself == FileKind::kDirectory);
  }
}

TEST(FileStatusTest, FindsOnlyExecutableFilesOnTheSearchPath) {
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path other = dir.path() / "other";
  dir.write("bin/tool", "#!/bin/sh\n");
  fs::permissions(bin / "tool", fs::perms::owner_all);
  dir.write("bin/plain", "not executable");
  fs::permissions(bin / "plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(other / "subdir");
  fs::permissions(other / "subdir", fs::perms::owner_all);

  const std::string search = other.string() + ":" + bin.string();
  testing::ScopedEnv env("PATH", search);
  EXPECT_TRUE(executable_on_search_path("tool"));  // in the second entry
  EXPECT_FALSE(executable_on_search_path("plain"));
  EXPECT_FALSE(executable_on_search_path("subdir"));  // a directory, though searchable
  EXPECT_FALSE(executable_on_search_path("absent"));
}

}  // namespace
}  // namespace bastrel::platform
