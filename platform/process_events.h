#pragma once
// Live process records from the kernel: every fork, exec and exit, and every
// outbound connect, as they happen, so that a process living a millisecond is
// seen with its command line and its parent.
//
// A ProcessEventSource is opened (programs loaded, nothing attached yet),
// started (attached: records begin to queue in the kernel), then read from
// one thread. Records carry what the kernel knew at that moment; nothing in
// them has to be looked up in /proc afterwards, where the process may be gone.
//
// Queues are fixed in size. A record the kernel side had no room for is
// counted (per program, see losses()), never silently dropped.
//
// Thread-safety: read() and stop() from one reader thread; wake() and
// losses() from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/process_table.h"

namespace bastrel::platform {

// What every record says about the acting process.
struct RecordProcess {
  int pid = 0;   // the process (thread-group) id
  int ppid = 0;  // its parent's process id at the time of the record; 0 unknown
  // Start time in clock ticks since boot, the unit of /proc/PID/stat's 22nd
  // field: with the pid it names one process for its whole life.
  std::uint64_t start_ticks = 0;
  std::uint32_t uid = 0;  // real user id
  std::string comm;       // the kernel's short name (at most 15 bytes)
};

// A new process by fork (threads are not reported). It runs its parent's
// program until it calls exec.
struct ForkRecord {
  RecordProcess process;
};

// A process replaced its program.
struct ExecRecord {
  RecordProcess process;
  // The new program's path as the process table shows it; empty when the
  // kernel side could not name it.
  std::string exe;
  // Whether that file was already unlinked, or lives only in memory, when the
  // program started (run through a descriptor: fexecve, execveat).
  ExeState exe_state = ExeState::kOnDisk;
  // The argument vector read at exec time. argv_truncated marks a vector cut
  // at the source's bound (the last argument may then be cut too).
  std::vector<std::string> argv;
  bool argv_truncated = false;
};

// The last thread of a process ended.
struct ExitRecord {
  RecordProcess process;
};

// A connect() by a process on an internet socket.
struct ConnectRecord {
  RecordProcess process;
  SocketType type = SocketType::kUnknown;
  // Remote address in text form; an IPv4-mapped IPv6 address is written as
  // IPv4 ("::ffff:192.0.2.1" becomes "192.0.2.1").
  std::string remote_ip;
  int remote_port = 0;
  // 0 on success, else the negative errno of the call (-EINPROGRESS for a
  // non-blocking connect under way).
  int result = 0;
};

// A signal sent by one process to one of the processes named to
// watch_signals_to(). Only signals a process sent on purpose (kill, tgkill,
// sigqueue, pidfd_send_signal) are reported, and none a process sent to itself.
struct SignalRecord {
  RecordProcess process;  // the sender
  int signal = 0;
  std::string signal_name;  // "SIGKILL", "SIGRTMIN+3", ...
  int target_pid = 0;       // the receiving process (thread-group id)
  std::string target_comm;  // its kernel name
};

using ProcessRecord = std::variant<ForkRecord, ExecRecord, ExitRecord, ConnectRecord, SignalRecord>;
using RecordSink = std::function<void(const ProcessRecord&)>;

// Records lost by one kernel-side program, counted since the source started.
struct RecordLoss {
  std::string program;  // "exec", "fork", "exit", "connect", "signal", ...
  std::uint64_t lost = 0;
};

class ProcessEventSource {
 public:
  virtual ~ProcessEventSource() = default;

  // "ebpf" or "proc_connector".
  virtual std::string kind() const = 0;
  // Which record kinds this source delivers, for the start-up line:
  // "exec, connect" or "exec, fork, exit". Forks and exits are delivered by
  // both kinds; the text names what callers do not otherwise have.
  virtual std::string coverage() const = 0;
  virtual bool delivers_connects() const = 0;

  // Reports signals aimed at the processes `pids` (replacing an earlier
  // list) as SignalRecords. False when this source cannot (the signals then
  // go unseen). Call after start().
  virtual bool watch_signals_to(const std::vector<int>& pids) {
    (void)pids;
    return false;
  }

  // Attaches to the kernel; records queue from here on. Throws
  // std::runtime_error with the reason when it cannot.
  virtual void start() = 0;
  // Detaches and frees the kernel side. Safe to call twice; read() returns 0
  // at once afterwards.
  virtual void stop() = 0;

  // Waits up to `timeout` for records (or for wake()), then hands every
  // record waiting to `sink`, in the order the kernel queued them. Returns
  // the number handed. A zero timeout only takes what is already there.
  virtual std::size_t read(std::chrono::milliseconds timeout, const RecordSink& sink) = 0;
  // Ends a read()'s wait at once. Any thread.
  virtual void wake() = 0;

  // Records lost so far, per kernel-side program. Any thread.
  virtual std::vector<RecordLoss> losses() = 0;
};

enum class LiveSourceChoice {
  kAuto,           // eBPF, else the process connector
  kEbpf,           // eBPF only
  kProcConnector,  // the netlink process connector only
};

struct OpenedProcessEvents {
  std::unique_ptr<ProcessEventSource> source;  // null when none could be opened
  std::string reason;                          // why not, when null
};

// Opens the best live source the choice allows on this host (loaded, not
// started). On a platform without one, returns null with the reason.
OpenedProcessEvents open_process_events(LiveSourceChoice choice = LiveSourceChoice::kAuto);

}  // namespace bastrel::platform
