/*
 * Checks how RecentKeys forgets by age and by count; times are passed in as plain numbers, so no
 * clock is involved.
 */
#include "chain_detector/dedup.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace bastrel::detector {
namespace {

constexpr double kAge = 60.0;

TEST(RecentKeysTest, RemembersAKeyForItsAgeFromItsLastAddition) {
  struct Case {
    const char* name;
    std::vector<double> added_at;
    std::vector<std::pair<double, bool>> asked;  // at, still remembered
    std::size_t entries;                         // additions held after the last one
  };
  // 60.2 tells the two dates apart: counted from 0.5 the key would last until 60.5. In the last
  // case the entry from 0 expires by 60.1, but the key stays because its time is now 30.
  const Case cases[] = {
      {"one addition", {0.0}, {{59.9, true}, {60.1, false}}, 1},
      // A fork and then the exec of the same start: one entry, dated by the fork.
      {"added again a moment later", {0.0, 0.5}, {{59.9, true}, {60.2, false}}, 1},
      {"added again later", {0.0, 30.0}, {{60.1, true}, {89.9, true}, {90.1, false}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecentKeys<ProcessStart, ProcessStartHash> keys(kAge);
    for (double at : c.added_at) keys.add(ProcessStart{4242, 777}, at);
    // Counted before the later questions, since contains() also drops expired entries.
    EXPECT_EQ(keys.entries(), c.entries);
    EXPECT_FALSE(keys.contains(ProcessStart{4242, 778}, c.added_at.back()));
    // Times must ascend within a case: an entry expired by one question is gone for the next.
    for (const auto& [at, remembered] : c.asked) {
      EXPECT_EQ(keys.contains(ProcessStart{4242, 777}, at), remembered) << "asked at " << at;
    }
  }
}

TEST(RecentKeysTest, ForgetsTheOldestBeyondItsBound) {
  RecentKeys<std::string> keys(kAge);
  const std::size_t extra = 10;
  // One shared time, so only the count bound can drop keys: 0 to 9 go, 10 is the oldest left.
  for (std::size_t i = 0; i < RECENT_KEYS_MAX + extra; ++i) keys.add(std::to_string(i), 1.0);
  EXPECT_EQ(keys.entries(), RECENT_KEYS_MAX);
  for (std::size_t i = 0; i < extra; ++i) EXPECT_FALSE(keys.contains(std::to_string(i), 1.0));
  EXPECT_TRUE(keys.contains(std::to_string(extra), 1.0));
  EXPECT_TRUE(keys.contains(std::to_string(RECENT_KEYS_MAX + extra - 1), 1.0));
}

}  // namespace
}  // namespace bastrel::detector
