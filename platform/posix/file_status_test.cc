/*
 * Runs the path queries against real files, links and modes in a temporary directory. The first
 * two tests are tables: one builds an entry of each kind and compares the link-following and
 * non-following answers, the other sets a mode and looks for a fragment of the resulting message.
 * Ownership cases come last in their test because they need root. The PATH test swaps the
 * environment variable for two directories of its own.
 */
#include "platform/file_status.h"

#include <sys/stat.h>
#include <unistd.h>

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
  // The two columns differ only for links. "loop" points to itself, so following it fails with
  // ELOOP, which is neither ENOENT nor ENOTDIR and gives kUnknown, while "dangling" ends in ENOENT
  // and gives kMissing. "file/below-a-file" uses a regular file as a directory, so both calls fail
  // with ENOTDIR.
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
    // An unknown kind counts as not existing, so "loop" is expected to be reported absent although
    // the link itself is there.
    EXPECT_EQ(path_exists(path),
              c.followed != FileKind::kMissing && c.followed != FileKind::kUnknown);
    EXPECT_EQ(is_directory(path), c.followed == FileKind::kDirectory);
    EXPECT_EQ(is_regular_file(path), c.followed == FileKind::kRegular);
    EXPECT_EQ(is_real_directory(path), c.itself == FileKind::kDirectory);
  }
}

TEST(FileStatusTest, NamesWhoElseCanWriteAFileAndTheFix) {
  testing::TempDir dir;
  const fs::path root = dir.path();
  struct Case {
    const char* name;
    mode_t mode;
    const char* want;  // empty: nobody else can write it
  };
  const Case cases[] = {
      {"private", 0600, ""},
      {"readable", 0644, ""},
      {"read-only", 0400, ""},
      {"group", 0660, "writable by its group (mode 0660); fix it with: chmod go-w '"},
      {"others", 0602, "writable by every user (mode 0602); fix it with: chmod go-w '"},
      {"both", 0666, "writable by its group and by every user (mode 0666)"},
      {"it's quoted", 0620, "chmod go-w '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root / c.name;
    dir.write(c.name, "{}");
    // The mode is set explicitly after the write, since the umask would otherwise strip bits such
    // as group write from a newly created file.
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    const std::string got = foreign_write_access(file.string());
    // Finding an empty string succeeds in any text, so the cases without a finding need an exact
    // comparison.
    if (*c.want == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.want), std::string::npos) << got;
    }
  }
  EXPECT_NE(foreign_write_access((root / "it's quoted").string()).find("it'\\''s quoted'"),
            std::string::npos);

  // Through a link the fix names the file the link leads to.
  fs::create_symlink(root / "group", root / "link");
  EXPECT_NE(
      foreign_write_access((root / "link").string()).find("'" + (root / "group").string() + "'"),
      std::string::npos);
  EXPECT_EQ(foreign_write_access((root / "absent").string()), "");

  // Everything below runs with effective uid 0, which is why the expected fix is "chown 0". The
  // files made above belong to the test's own user, so no earlier message has an ownership part.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  ASSERT_EQ(::chown((root / "private").c_str(), 65534, 65534), 0);
  EXPECT_NE(foreign_write_access((root / "private").string())
                .find("belongs to another user (uid 65534); fix it with: chown 0 '"),
            std::string::npos);
  // Mode 0660 and a foreign owner together produce both reasons, joined by "and", with the chown
  // placed before the chmod.
  ASSERT_EQ(::chown((root / "group").c_str(), 65534, 65534), 0);
  EXPECT_NE(foreign_write_access((root / "group").string())
                .find("(uid 65534) and it is writable by its group (mode 0660); fix it with: "
                      "chown 0 '"),
            std::string::npos);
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

  // The directory holding the tool comes second, so finding it proves that the search goes on
  // after an entry without a match.
  const std::string search = other.string() + ":" + bin.string();
  testing::ScopedEnv env("PATH", search);
  EXPECT_TRUE(executable_on_search_path("tool"));  // in the second entry
  EXPECT_FALSE(executable_on_search_path("plain"));
  EXPECT_FALSE(executable_on_search_path("subdir"));  // a directory, though searchable
  EXPECT_FALSE(executable_on_search_path("absent"));
}

}  // namespace
}  // namespace bastrel::platform
