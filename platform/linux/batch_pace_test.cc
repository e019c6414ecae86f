/*
 * Feeds BatchPace made-up take times and checks how long it tells a waiting read to let records
 * gather. Times are offsets from one start point, so nothing sleeps and the machine's speed does
 * not matter.
 */
#include "platform/linux/batch_pace.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bastrel::platform::linux_impl {
namespace {

using namespace std::chrono_literals;
using Clock = BatchPace::Clock;

// Takes at the given offsets (ms from a start), then the gather a read would
// do at `asked`.
struct PaceCase {
  std::string label;
  std::vector<int> takes_ms;
  int asked_ms;
  std::chrono::milliseconds gather;
};

TEST(BatchPaceTest, GathersOnlyWhileTakesKeepComing) {
  // With an 8 ms gather, a take is quick when less than 16 ms after the last. Takes at 0, 2, 4 and
  // 6 give three quick ones, so gathering lasts until 14: asked at 7, 7 ms are left. A gap of
  // exactly 16 resets the count.
  const std::vector<PaceCase> cases = {
      {"quiet host", {}, 0, 0ms},
      {"one burst", {0}, 1, 0ms},
      {"three takes in a row", {0, 2, 4}, 5, 0ms},
      {"four takes, each soon after the last", {0, 2, 4, 6}, 7, 7ms},
      {"busy, asked at the very take", {0, 2, 4, 6}, 6, 8ms},
      {"busy, asked after the gather ended", {0, 2, 4, 6}, 14, 0ms},
      {"takes two gathers apart", {0, 16, 32, 48, 64}, 65, 0ms},
      {"a pause starts the count again", {0, 2, 4, 6, 40, 42}, 43, 0ms},
      {"busy again after a pause", {0, 2, 4, 6, 40, 42, 44, 46}, 47, 7ms},
  };
  for (const PaceCase& c : cases) {
    SCOPED_TRACE(c.label);
    BatchPace pace(8ms);
    const Clock::time_point start = Clock::now();
    for (int t : c.takes_ms) pace.took(start + std::chrono::milliseconds(t));
    EXPECT_EQ(pace.gather_left(start + std::chrono::milliseconds(c.asked_ms)), c.gather);
  }
}

}  // namespace
}  // namespace bastrel::platform::linux_impl
