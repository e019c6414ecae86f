#pragma once
// Facts about the machine and the running program. Thread-safe.

#include <filesystem>
#include <string>

namespace bastrel::platform {

// The machine's host name as the system reports it now (gethostname).
std::string host_name();

// The operating system's name as uname reports it ("Linux", "Darwin").
std::string os_name();

// The operating system's version text (the version field of uname).
std::string os_version();

// The running program's executable, resolved from the system (not from argv
// or the working directory). Empty when the system cannot tell.
std::filesystem::path executable_path();

// The directory holding the running program's executable; the working
// directory when the executable cannot be resolved.
std::filesystem::path program_directory();

}  // namespace bastrel::platform
