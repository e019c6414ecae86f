#pragma once
// A directory under the system's temporary directory, removed with its
// contents when the object goes.

#include <filesystem>
#include <string>
#include <string_view>

namespace bastrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to `relative` (parents created) and returns its full path.
  std::filesystem::path write(std::string_view relative, std::string_view content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace bastrel::testing
