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
//
// StopSignals, at the end, is the receiving side: SIGINT and SIGTERM made
// into a stop request that sleeping threads see at once.

#include <csignal>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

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

// Turns SIGINT and SIGTERM into a request on a std::stop_source, so that a
// sleep waiting on one of its tokens (base::Clock::sleep_for) ends at once.
//
// The handler stays async-signal-safe: it calls `on_signal` (which must be
// async-signal-safe itself, such as an atomic store) and writes one byte to a
// non-blocking self-pipe. A watcher thread waits on the pipe with poll() and
// requests the stop from ordinary code. Handlers are installed with
// SA_RESTART, so other threads' system calls go on. At most one instance may
// exist at a time. The pipe's ends are closed across exec.
class StopSignals {
 public:
  using SignalHook = void (*)(int signo) noexcept;

  // Makes the pipe, starts the watcher, then installs the handlers. Throws
  // std::system_error when the pipe, the thread or a handler cannot be made,
  // std::logic_error when another instance exists.
  explicit StopSignals(std::stop_source stop, SignalHook on_signal = nullptr);
  // Puts back the handlers found at construction, ends the watcher and
  // closes the pipe.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::stop_token token() const { return stop_.get_token(); }

 private:
  void watch();
  // The destructor's work; the constructor's too when it fails late.
  void shut_down(bool restore_handlers);

  std::stop_source stop_;
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread watcher_;
};

}  // namespace bastrel::platform
