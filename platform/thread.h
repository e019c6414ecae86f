#pragma once
// Naming threads, so that they can be told apart in the system's process and
// thread listings and in debuggers.

#include <string_view>

namespace bastrel::platform {

// Names the calling thread. The system keeps only so many bytes of a name
// (15 on Linux, 63 on macOS); a longer one is cut to that. Failures are
// ignored: the name is a help, not a need.
void set_current_thread_name(std::string_view name);

}  // namespace bastrel::platform
