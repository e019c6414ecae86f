#pragma once
// The main of test programs whose code under test leaves threads running at
// exit, as the agent leaves its posting workers and its detector thread: the
// program ends with _Exit, as the agent does, so that no static destructor
// races a worker that is still finishing.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace bastrel::testing {

[[noreturn]] inline void run_tests_and_exit(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace bastrel::testing
