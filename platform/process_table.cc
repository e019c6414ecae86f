/*
 * Restores a process name cut at 15 bytes from the last path component of argv[0].
 */
#include "platform/process_table.h"

namespace bastrel::platform {

std::string process_name(std::string_view comm, const std::vector<std::string>& argv) {
  if (comm.size() >= 15 && !argv.empty()) {
    std::string_view arg0 = argv.front();
    std::size_t slash = arg0.rfind('/');
    std::string_view base = slash == std::string_view::npos ? arg0 : arg0.substr(slash + 1);
    // A base no longer than comm adds nothing, so comm is kept.
    if (base.size() > comm.size() && base.substr(0, comm.size()) == comm) return std::string(base);
  }
  return std::string(comm);
}

}  // namespace bastrel::platform
