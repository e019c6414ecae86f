/*
 * Answers questions about the host and the running process through system calls and /proc; where
 * such a call can fail, the caller gets an empty result or a fallback.
 */
#include "platform/host.h"

#include <limits.h>
#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <system_error>

namespace bastrel::platform {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is left out, so even a name cut to fit ends in a zero.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

OsKind this_os() { return OsKind::kLinux; }

std::string os_name() {
  struct utsname u {};
  if (uname(&u) != 0) return "Linux";
  return u.sysname;
}

bool running_as_root() { return ::geteuid() == 0; }

int current_process_id() { return static_cast<int>(::getpid()); }

std::string os_version() {
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return u.version;
}

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p;
}

std::filesystem::path program_directory() {
  auto exe = executable_path();
  if (exe.empty()) {
    std::error_code ec;
    // Empty as well when this lookup fails.
    return std::filesystem::current_path(ec);
  }
  return exe.parent_path();
}

void return_free_memory() { (void)::malloc_trim(0); }

}  // namespace bastrel::platform
