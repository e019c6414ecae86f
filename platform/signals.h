#pragma once
// Signalling processes without hitting a reused pid.
//
// A ProcessHandle pins one process (a pidfd on Linux): once it is open, a
// signal sent through it reaches that process or nobody, even if the pid has
// since been given to another process. Callers that learned a pid some time
// ago compare the process's start time (clock ticks since boot) with the one
// they recorded, after opening the handle, to refuse a pid that was reused
// before the handle was opened.
//
// Failures are told apart as "no such process" (the process has ended) and
// "access denied" (it exists, but we may not signal or inspect it).
// Thread-safe: the functions keep no state; a handle is owned by one caller.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process_table.h"

namespace bastrel::platform {

// The outcome of one operation on one process (ProcessError comes from the
// process-information facility).
struct ProcessStatus {
  ProcessError error = ProcessError::kNone;
  std::string message;  // empty on success; the system's error text otherwise

  bool ok() const { return error == ProcessError::kNone; }
  bool no_such_process() const { return error == ProcessError::kNoSuchProcess; }
  bool access_denied() const { return error == ProcessError::kAccessDenied; }
};

// An open handle on one process. Move-only; closes itself.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  ~ProcessHandle();
  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;

  // Opens a handle on `pid`. With `expected_start_ticks`, the process must
  // still have that start time once the handle is open; otherwise the pid now
  // names another process and the result is kNoSuchProcess (the process the
  // caller meant is gone). pid <= 0 is kNoSuchProcess.
  static ProcessHandle open(int pid, ProcessStatus* status,
                            std::optional<std::uint64_t> expected_start_ticks = std::nullopt);

  bool valid() const { return fd_ >= 0; }
  int pid() const { return pid_; }
  int fd() const { return fd_; }

  // Sends `signo` to the pinned process.
  ProcessStatus send_signal(int signo) const;

 private:
  ProcessHandle(int pid, int fd) : pid_(pid), fd_(fd) {}
  void reset();

  int pid_ = 0;
  int fd_ = -1;
};

// The start time of the live process `pid`, in clock ticks after boot
// (the 22nd field of /proc/PID/stat on Linux).
std::optional<std::uint64_t> process_start_ticks(int pid, ProcessStatus* status);

// Opens a handle on `pid` and sends `signo` through it. The outcome tells
// "no such process" and "access denied" apart.
ProcessStatus signal_process(int pid, int signo,
                             std::optional<std::uint64_t> expected_start_ticks = std::nullopt);

}  // namespace bastrel::platform
