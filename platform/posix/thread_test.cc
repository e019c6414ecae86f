#include "platform/thread.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace bastrel::platform {
namespace {

// The name as the system reports it for a thread that named itself.
std::string name_taken(const std::string& wanted) {
  std::string got;
  std::thread([&] {
    set_current_thread_name(wanted);
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) got = buf;
  }).join();
  return got;
}

TEST(ThreadNameTest, NamesTheCallingThreadCuttingWhatTheSystemCannotKeep) {
  EXPECT_EQ(name_taken("dns-log-tailer"), "dns-log-tailer");
#if defined(__APPLE__)
  EXPECT_EQ(name_taken(std::string(80, 'n')), std::string(63, 'n'));
#else
  // A name past the 15 bytes Linux keeps is cut rather than refused.
  EXPECT_EQ(name_taken("a-thread-name-too-long"), "a-thread-name-t");
#endif
}

}  // namespace
}  // namespace bastrel::platform
