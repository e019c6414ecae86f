#pragma once
// Runs a program as a child process with its output captured and a time
// limit. The child is killed (SIGKILL to its process group) and reaped at the
// limit; it is never left behind. Thread-safe.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace bastrel::platform {

struct ChildResult {
  bool started = false;    // false: the program could not be run (see error)
  bool timed_out = false;  // killed at the time limit
  int exit_code = -1;      // exit status when it exited normally, else -1
  int term_signal = 0;     // signal that ended it, else 0
  std::string out;         // standard output
  std::string err;         // standard error
  std::string error;       // why it could not be run, e.g. "No such file or directory"

  bool succeeded() const { return started && !timed_out && exit_code == 0; }
};

struct ChildOptions {
  std::chrono::milliseconds timeout{10'000};
  bool search_path = true;                // look argv[0] up in PATH
  std::optional<std::string> stdin_data;  // written to the child's stdin, then closed
  std::size_t max_output = 64 << 20;      // bytes kept per stream; the rest is drained
};

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace bastrel::platform
