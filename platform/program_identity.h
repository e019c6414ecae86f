#pragma once
// Which program file a process runs, told by the file's identity (its device
// and inode) rather than by a name: a process may call itself anything, but
// it cannot make the kernel say it runs a file it does not run.
//
// Thread-safe: the functions keep no state.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace bastrel::platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  friend auto operator<=>(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file `path` leads to (links followed); nullopt when
// there is none or it cannot be looked at.
std::optional<FileIdentity> file_identity(const std::string& path);

// The identity of the executable file the live process `pid` runs; nullopt
// when the process is gone, has no executable (a kernel thread) or cannot be
// looked at.
std::optional<FileIdentity> process_program(int pid);

}  // namespace bastrel::platform
