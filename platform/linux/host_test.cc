#include "platform/host.h"

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/wait.h"

namespace bastrel::platform {
namespace {

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      long kb = 0;
      status >> kb;
      return kb;
    }
  }
  return -1;
}

// A burst of small allocations made and freed by a worker thread, with the
// last one still held: the freed memory sits below it, so the allocator
// cannot give it back by itself. Returning free memory does.
TEST(ReturnFreeMemoryTest, MemoryFreedAfterABurstGoesBackToTheSystem) {
  if (testing::kAddressSanitizerBuild || testing::kThreadSanitizerBuild) {
    GTEST_SKIP() << "the sanitizer's allocator replaces the system's here";
  }
  constexpr std::size_t kBlocks = 200'000;
  constexpr std::size_t kBlockBytes = 200;
  void* held = nullptr;
  long before_free = 0;
  long after_free = 0;
  std::thread burst([&] {
    std::vector<void*> blocks(kBlocks);
    for (void*& b : blocks) {
      b = std::malloc(kBlockBytes);
      static_cast<char*>(b)[0] = 1;  // touched, so it counts as resident
    }
    before_free = rss_kb();
    held = blocks.back();
    blocks.pop_back();
    for (void* b : blocks) std::free(b);
    after_free = rss_kb();
  });
  burst.join();
  const long burst_kb = static_cast<long>(kBlocks * kBlockBytes / 1024);
  ASSERT_GT(before_free, burst_kb);
  return_free_memory();
  const long trimmed = rss_kb();
  std::free(held);
  EXPECT_LT(trimmed, after_free - burst_kb / 2)
      << "resident before the frees " << before_free << " kB, after them " << after_free
      << " kB, after returning free memory " << trimmed << " kB";
}

}  // namespace
}  // namespace bastrel::platform
