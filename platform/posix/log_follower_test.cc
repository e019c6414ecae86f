#include "platform/log_follower.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace bastrel::platform {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Change = LogFollower::Change;

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

class LogFollowerTest : public ::testing::Test {
 protected:
  // What an idle pass of a tailer sees: new lines, then a look for a
  // replacement, then what that brought.
  Lines pump(LogFollower& f) {
    Lines got;
    auto on_line = [&](std::string_view l) { got.emplace_back(l); };
    f.read_lines(on_line);
    f.follow_replacement(on_line);
    f.read_lines(on_line);
    return got;
  }

  testing::TempDir dir;
  std::string path = (dir.path() / "app.log").string();
};

TEST_F(LogFollowerTest, OpensAtTheEndOrAtTheStart) {
  struct Case {
    LogFollower::OpenAt where;
    Lines want;
  };
  const Case cases[] = {
      {LogFollower::OpenAt::kEnd, {"new"}},
      {LogFollower::OpenAt::kStart, {"old 1", "old 2", "new"}},
  };
  append(path, "old 1\nold 2\n");
  for (const Case& c : cases) {
    LogFollower f(path);
    f.open(c.where);
    Lines got = pump(f);
    append(path, "new\n");
    for (std::string& line : pump(f)) got.push_back(line);
    EXPECT_EQ(got, c.want);
    fs::resize_file(path, 12);  // back to the two old lines
  }
}

// How appended bytes become lines, with a cap of 8 bytes. Each write is
// followed by a read; an overlong line goes out in pieces of the cap and the
// line after it arrives whole.
TEST_F(LogFollowerTest, SplitsWritesIntoLinesAndCutsOverlongOnes) {
  constexpr std::size_t kCap = 8;
  struct Case {
    const char* name;
    Lines writes;
    Lines want;
    std::size_t held_at_end = 0;  // bytes still waiting for their newline
  };
  const Case cases[] = {
      {"whole lines in one write", {"a\nbb\n"}, {"a", "bb"}},
      {"a line split across two writes", {"abc", "def\n"}, {"abcdef"}},
      {"split just before the newline", {"abc", "\n", "d\n"}, {"abc", "d"}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"an unfinished line waits", {"ab\ncd"}, {"ab"}, 2},
      {"a line of exactly the cap", {"12345678\n"}, {"12345678"}},
      {"the cap reached, newline later", {"12345678", "\nok\n"}, {"12345678", "ok"}},
      {"longer than the cap in one write",
       {"123456789abcdefghij\nok\n"},
       {"12345678", "9abcdefg", "hij", "ok"}},
      {"longer than the cap over several writes",
       {"12345", "6789a", "bcdefghij", "\nok\n"},
       {"12345678", "9abcdefg", "hij", "ok"}},
      {"exactly twice the cap: no empty last piece",
       {"1234567812345678\nok\n"},
       {"12345678", "12345678", "ok"}},
      {"overlong and still unfinished", {"123456789abc"}, {"12345678"}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    append(path, "");
    LogFollower f(path, kCap);
    f.open(LogFollower::OpenAt::kEnd);
    Lines got;
    std::size_t counted = 0;
    for (const std::string& w : c.writes) {
      append(path, w);
      counted += f.read_lines([&](std::string_view l) { got.emplace_back(l); });
      EXPECT_LE(f.buffered(), kCap);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(counted, c.want.size());
    EXPECT_EQ(f.buffered(), c.held_at_end);
  }
}

// The cap the tailers use: a writer that never ends its line does not make
// the follower hold more than the cap, and the line after it is intact.
TEST_F(LogFollowerTest, AnEndlessLineStaysWithinTheCap) {
  append(path, "");
  LogFollower f(path);
  f.open(LogFollower::OpenAt::kEnd);
  std::size_t pieces = 0;
  std::size_t delivered = 0;
  Lines after;
  auto on_line = [&](std::string_view l) {
    if (l.find_first_not_of('x') == std::string_view::npos) {
      EXPECT_LE(l.size(), kMaxLogLine);
      ++pieces;
      delivered += l.size();
    } else {
      after.emplace_back(l);
    }
  };
  const std::string block(256 * 1024, 'x');
  constexpr int kBlocks = 20;  // 5 MiB
  for (int i = 0; i < kBlocks; ++i) {
    append(path, block);
    do {
      f.read_lines(on_line);
      ASSERT_LE(f.buffered(), kMaxLogLine);
    } while (!f.at_end());
  }
  append(path, "\nnext line\n");
  f.read_lines(on_line);
  EXPECT_EQ(pieces, 5u);
  EXPECT_EQ(delivered, block.size() * kBlocks);
  EXPECT_EQ(after, Lines{"next line"});
  EXPECT_EQ(f.buffered(), 0u);
}

TEST_F(LogFollowerTest, TruncatedLogIsReadFromItsStart) {
  append(path, "a\nb\nc\nunfinish");
  LogFollower f(path);
  f.open(LogFollower::OpenAt::kStart);
  EXPECT_EQ(pump(f), (Lines{"a", "b", "c"}));
  fs::resize_file(path, 0);
  append(path, "ed?\nd\n");
  Lines got;
  auto on_line = [&](std::string_view l) { got.emplace_back(l); };
  EXPECT_EQ(f.read_lines(on_line), 0u);  // nothing past the old position
  EXPECT_EQ(f.follow_replacement(on_line), Change::kTruncated);
  f.read_lines(on_line);
  // The unfinished line went with the truncation; no piece of it is glued to
  // the new first line.
  EXPECT_EQ(got, (Lines{"ed?", "d"}));
  EXPECT_EQ(f.follow_replacement(on_line), Change::kNone);
}

TEST_F(LogFollowerTest, RotationDeliversTheRestOfTheOldFileThenTheNewOne) {
  const std::string old_path = path + ".1";
  append(path, "one\n");
  LogFollower f(path);
  f.open(LogFollower::OpenAt::kStart);
  EXPECT_EQ(pump(f), Lines{"one"});

  Lines got;
  auto on_line = [&](std::string_view l) { got.emplace_back(l); };
  append(path, "two\nthr");
  f.read_lines(on_line);
  // The writer adds to the old file, renames it away and starts a new one
  // that is already longer than the position in the old one: only the
  // file's identity shows the change. Lines are left unread in the old file,
  // the last one unfinished.
  append(path, "ee\nfour\nfi");
  fs::rename(path, old_path);
  append(path, "six\nseven seven seven seven seven\n");
  EXPECT_EQ(f.follow_replacement(on_line), Change::kRotated);
  f.read_lines(on_line);
  EXPECT_EQ(got, (Lines{"two", "three", "four", "fi", "six", "seven seven seven seven seven"}));

  // The old file is not read again; the new one is followed.
  append(old_path, "stale\n");
  append(path, "eight\n");
  EXPECT_EQ(pump(f), Lines{"eight"});
  EXPECT_TRUE(pump(f).empty());
}

TEST_F(LogFollowerTest, AMissingFileFailsToOpenAndAGapBetweenFilesIsBridged) {
  LogFollower absent(path);
  EXPECT_THROW(absent.open(LogFollower::OpenAt::kEnd), std::system_error);
  EXPECT_EQ(pump(absent), Lines{});  // never opened: nothing, no error

  append(path, "");
  LogFollower f(path);
  f.open(LogFollower::OpenAt::kEnd);
  Lines got;
  auto on_line = [&](std::string_view l) { got.emplace_back(l); };
  // Renamed away and not yet re-created: the old file is still followed.
  fs::rename(path, path + ".1");
  append(path + ".1", "late\n");
  EXPECT_EQ(f.follow_replacement(on_line), Change::kNone);
  f.read_lines(on_line);
  EXPECT_EQ(got, Lines{"late"});
  // Removed outright: nothing to switch to either.
  fs::remove(path + ".1");
  EXPECT_EQ(f.follow_replacement(on_line), Change::kNone);
  // The new file appears: read from its start.
  append(path, "first\n");
  EXPECT_EQ(f.follow_replacement(on_line), Change::kRotated);
  f.read_lines(on_line);
  EXPECT_EQ(got, (Lines{"late", "first"}));
}

}  // namespace
}  // namespace bastrel::platform
