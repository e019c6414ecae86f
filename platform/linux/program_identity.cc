#include "platform/program_identity.h"

#include <sys/stat.h>

namespace bastrel::platform {

std::optional<FileIdentity> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileIdentity> process_program(int pid) {
  if (pid <= 0) return std::nullopt;
  // The link leads to the very file the process was started from, also when
  // that file has since been removed or replaced under its name.
  return file_identity("/proc/" + std::to_string(pid) + "/exe");
}

}  // namespace bastrel::platform
