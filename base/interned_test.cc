/*
 * Checks that equal strings and pid lists share one pooled copy, that null and empty stay distinct
 * where they should, and that the pool drops unheld values. Sharing is shown by comparing
 * addresses, since equal contents alone would not prove it. The pool is process-wide and outlives
 * each test, so its size is checked against a loose bound, not an exact count.
 */
#include "base/interned.h"

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace bastrel::base {
namespace {

TEST(SharedTextTest, EqualTextsShareOneCopyAndReadAsStrings) {
  const std::string built = std::string("/usr/bin/") + "python3";
  SharedText a("/usr/bin/python3");
  SharedText b(built);
  SharedText c("/usr/bin/python");
  EXPECT_EQ(a.data(), b.data());  // one copy
  EXPECT_NE(a.data(), c.data());
  EXPECT_EQ(a, b);
  EXPECT_FALSE(a == c);
  EXPECT_EQ(a, "/usr/bin/python3");
  EXPECT_EQ(static_cast<const std::string&>(a), built);
  EXPECT_TRUE(a.ends_with("python3"));
  // Ordering compares the characters, not the shared pointers: "python" is a prefix of "python3"
  // and so sorts first.
  EXPECT_LT(c, a);

  SharedText empty;
  SharedText made_empty("");
  EXPECT_TRUE(empty.empty());
  // Without keep_empty, an empty key takes no pool entry, so both hold a null pointer and compare
  // equal.
  EXPECT_EQ(empty, made_empty);
  EXPECT_EQ(empty.str(), "");

  // Copies and moves keep the text; the moved-from one reads as empty.
  SharedText copy = a;
  SharedText moved = std::move(b);
  EXPECT_EQ(copy, "/usr/bin/python3");
  EXPECT_EQ(moved, "/usr/bin/python3");
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(copy, "/usr/bin/python3");
}

TEST(SharedTextTest, OptionalTextTellsNothingFromTheEmptyText) {
  OptionalText none;
  OptionalText none_too(std::nullopt);
  OptionalText empty("");
  OptionalText path(std::string("/tmp/x"));
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(none, none_too);
  EXPECT_EQ(none, std::nullopt);
  EXPECT_TRUE(empty.has_value());
  EXPECT_FALSE(empty == none);
  EXPECT_EQ(empty, "");
  // Dereferencing none would read as "", so the comparison has to check has_value() first.
  EXPECT_FALSE(none == "");
  EXPECT_EQ(path, "/tmp/x");
  EXPECT_EQ(path->size(), 6u);
  EXPECT_EQ(none.value_or("-"), "-");
  EXPECT_EQ(path.copy(), std::optional<std::string>("/tmp/x"));
  EXPECT_EQ(none.copy(), std::nullopt);
  EXPECT_EQ(OptionalText(std::optional<std::string>("")), empty);
  path.reset();
  EXPECT_EQ(path, none);
}

TEST(SharedTextTest, PidListsAreSharedAndGrowIntoNewLists) {
  SharedPids a{100, 10, 1};
  SharedPids b(std::vector<std::int64_t>{100, 10, 1});
  EXPECT_EQ(a, b);
  EXPECT_EQ(&a.vector(), &b.vector());
  SharedPids longer = a;
  // push_back copies the list and points longer at a new entry; a still holds the old one.
  longer.push_back(0);
  EXPECT_EQ(a, (std::vector<std::int64_t>{100, 10, 1}));
  EXPECT_EQ(longer, (std::vector<std::int64_t>{100, 10, 1, 0}));
  EXPECT_EQ(longer.front(), 100);
  EXPECT_EQ(longer[3], 0);
  EXPECT_TRUE(SharedPids().empty());
  EXPECT_EQ(SharedPids(), SharedPids(std::vector<std::int64_t>{}));
}

TEST(SharedTextTest, ThePoolForgetsWhatNobodyHoldsAndKeepsTheRest) {
  std::vector<SharedText> kept;
  for (int i = 0; i < 100; ++i) kept.emplace_back("kept-" + std::to_string(i));
  // Far more texts than the pool's first sweep mark, each dropped at once.
  for (int i = 0; i < 50000; ++i) SharedText passing("passing-" + std::to_string(i));
  // A sweep runs once 4096 entries are reached and leaves roughly the 100 kept texts, so the size
  // stays far below this bound.
  EXPECT_LT(SharedText::pool_size(), 20000u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(kept[i], "kept-" + std::to_string(i));
  // A text made again after it was forgotten reads as it should.
  EXPECT_EQ(SharedText("passing-7"), "passing-7");
}

TEST(SharedTextTest, ThreadsMakeCopyAndDropTheSameTexts) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the slots are read after the joins, so the counts
  // need no lock.
  std::vector<int> wrong(kThreads, 0);
  SharedText shared("shared by every thread");
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<SharedText> held;
      for (int i = 0; i < kRounds; ++i) {
        const std::string text = "text-" + std::to_string(i % 3000);
        SharedText made(text);
        SharedText copy = shared;
        if (made != text || copy != "shared by every thread") ++wrong[t];
        if (i % 7 == 0) held.push_back(made);
        // On reaching 65 texts the oldest 32 go, leaving 33, so references are released while
        // other threads take up the same texts.
        if (held.size() > 64) held.erase(held.begin(), held.begin() + 32);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace bastrel::base
