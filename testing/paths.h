#pragma once
// Where the tests find the source tree and the built programs: the
// environment variables BASTREL_SOURCE_DIR / BASTREL_BINARY_DIR when set,
// else the directories of the build that compiled the test.

#include <cstdlib>
#include <filesystem>

namespace bastrel::testing {

inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("BASTREL_SOURCE_DIR");
  return (dir && *dir) ? std::filesystem::path(dir)
                       : std::filesystem::path(BASTREL_TEST_SOURCE_DIR);
}

inline std::filesystem::path binary_dir() {
  const char* dir = std::getenv("BASTREL_BINARY_DIR");
  return (dir && *dir) ? std::filesystem::path(dir)
                       : std::filesystem::path(BASTREL_TEST_BINARY_DIR);
}

}  // namespace bastrel::testing
