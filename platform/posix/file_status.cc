#include "platform/file_status.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace bastrel::platform {
namespace {

FileKind kind_of(int rc, const struct stat& st) {
  if (rc != 0) return errno == ENOENT || errno == ENOTDIR ? FileKind::kMissing : FileKind::kUnknown;
  if (S_ISREG(st.st_mode)) return FileKind::kRegular;
  if (S_ISDIR(st.st_mode)) return FileKind::kDirectory;
  if (S_ISLNK(st.st_mode)) return FileKind::kSymlink;
  return FileKind::kOther;
}

}  // namespace

FileKind file_kind(const std::string& path) {
  struct stat st {};
  const int rc = ::stat(path.c_str(), &st);
  return kind_of(rc, st);
}

FileKind entry_kind(const std::string& path) {
  struct stat st {};
  const int rc = ::lstat(path.c_str(), &st);
  return kind_of(rc, st);
}

bool executable_on_search_path(std::string_view name) {
  const char* env = std::getenv("PATH");
  const std::string_view search = env != nullptr ? env : "/bin:/usr/bin";
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string_view::npos) end = search.size();
    std::string_view dir = search.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate;
    candidate.append(dir).append("/").append(name);
    if (is_regular_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace bastrel::platform
