#pragma once
// Facts about the machine and the running program. Thread-safe.

#include <filesystem>
#include <string>
#include <string_view>

namespace bastrel::platform {

// The operating systems whose conventions the code knows (where drop and
// start-up directories are, how paths are spelled).
enum class OsKind { kLinux, kMacos, kWindows, kOther };

// The system this program was built for: decided by the build, not asked at
// run time.
OsKind this_os();

// The name the system reports for itself ("Linux", "Darwin", "Windows");
// empty for kOther.
constexpr std::string_view os_kind_name(OsKind os) {
  switch (os) {
    case OsKind::kLinux:
      return "Linux";
    case OsKind::kMacos:
      return "Darwin";
    case OsKind::kWindows:
      return "Windows";
    case OsKind::kOther:
      break;
  }
  return "";
}

// The machine's host name as the system reports it now (gethostname).
std::string host_name();

// The operating system's name as uname reports it ("Linux", "Darwin").
std::string os_name();

// True when the program runs with the super-user's rights (effective user 0).
bool running_as_root();

// This process's id.
int current_process_id();

// The operating system's version text (the version field of uname).
std::string os_version();

// The running program's executable, resolved from the system (not from argv
// or the working directory). Empty when the system cannot tell.
std::filesystem::path executable_path();

// The directory holding the running program's executable; the working
// directory when the executable cannot be resolved.
std::filesystem::path program_directory();

// Hands the memory the allocator holds free back to the system. A burst of
// work (a flood of file events) leaves the heap as large as it was at its
// peak, mostly unused, until this is called; a long-running service calls it
// now and then.
void return_free_memory();

}  // namespace bastrel::platform
